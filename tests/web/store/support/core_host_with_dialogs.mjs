// The native core host with scripted save dialogs, for tests of what the page stages in the
// native file cache: the host, the dialog script, and a list of the staged files left behind.

import { readdir, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { afterEach, beforeEach } from 'node:test';

import { startDialogScript } from '../../../support/dialog_script.mjs';
import { startCoreHost } from './core_host.mjs';

export async function startHostWithDialogs() {
  const dialogs = await startDialogScript();
  const host = await startCoreHost({ env: { TARNWICK_TEST_DIALOGS: dialogs.socketPath } });
  const media = join(host.dataHome, 'app.tarnwick.notes', 'native-media');
  const nativeCall = (command, request) => host.invoke(command, { request });
  return {
    dialogs,
    host,
    media,
    nativeCall,
    staged: async () => (await readdir(media)).filter((name) => /^[0-9a-f-]{36}\./.test(name)),
    /**
     * A nativeCall that gives every file it stages a relay pin, so that its discard fails;
     * `unpin()` takes the pins away again.
     */
    pinningCall: () => {
      const pins = [];
      return {
        nativeCall: async (command, request) => {
          const answer = await nativeCall(command, request);
          if (command === 'native_file_create') {
            const pin = join(media, `${answer.handle}.upload-pin.json`);
            await writeFile(pin, '{}');
            pins.push(pin);
          }
          return answer;
        },
        unpin: () => Promise.all(pins.splice(0).map((pin) => rm(pin))),
      };
    },
    close: async () => {
      await host.close();
      await dialogs.close();
    },
  };
}

/** A fresh host for each test of the calling suite; the answer's fields are the current one's. */
export function hostWithDialogsPerTest() {
  const current = {};
  beforeEach(async () => Object.assign(current, await startHostWithDialogs()));
  afterEach(() => current.close());
  return current;
}
