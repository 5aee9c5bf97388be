// The native core host with scripted save dialogs, for tests of what the page stages in the
// native file cache: the host, the dialog script, and a list of the staged files left behind.

import { readdir } from 'node:fs/promises';
import { join } from 'node:path';

import { startDialogScript } from '../../../support/dialog_script.mjs';
import { startCoreHost } from './core_host.mjs';

export async function startHostWithDialogs() {
  const dialogs = await startDialogScript();
  const host = await startCoreHost({ env: { TARNWICK_TEST_DIALOGS: dialogs.socketPath } });
  const media = join(host.dataHome, 'app.tarnwick.notes', 'native-media');
  return {
    dialogs,
    host,
    media,
    nativeCall: (command, request) => host.invoke(command, { request }),
    staged: async () => (await readdir(media)).filter((name) => /^[0-9a-f-]{36}\./.test(name)),
    close: async () => {
      await host.close();
      await dialogs.close();
    },
  };
}
