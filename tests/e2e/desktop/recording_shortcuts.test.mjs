// In the desktop shell (the import-only edition) the recording shortcut bridge is unsupported:
// while the page runs its recording poll, no shortcut command ever reaches the native side, and
// no recording dock is built.

import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchApp } from './support/app.mjs';
import { waitFor } from './support/webdriver.mjs';

let app;
let dir;
before(async () => {
  dir = await mkdtemp(join(tmpdir(), 'tarnwick-shortcuts-'));
  app = await launchApp({ env: { TARNWICK_TEST_COMMAND_TRACE: join(dir, 'commands.txt') } });
});
after(async () => {
  await app?.close();
  await rm(dir, { recursive: true, force: true });
});

const commands = async () =>
  (await readFile(join(dir, 'commands.txt'), 'utf8').catch(() => '')).split('\n');

test('no shortcut command is sent while the page polls the recorder', async () => {
  // Three polls of the recorder are two seconds of the page's one-second tick; a supported
  // bridge peeks at once when started and every 500 ms after.
  const seen = await waitFor(
    async () => {
      const names = await commands();
      return names.filter((name) => name === 'native_recording_status').length >= 3 && names;
    },
    { timeoutMs: 60_000, what: 'three recorder polls' },
  );
  assert.deepEqual(
    seen.filter((name) => name.startsWith('native_recording_shortcut')),
    [],
  );
  assert.equal(
    await app.session.executeScript("return document.querySelector('.recording-dock') === null;"),
    true,
  );
});
