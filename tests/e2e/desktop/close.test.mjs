// Closing the window waits, for a bounded time, for the page's pending saves.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { promisify } from 'node:util';

import { invoke, launchApp } from './support/app.mjs';
import { waitFor } from './support/webdriver.mjs';
import { armWindowClose, windowsTitled } from './support/window_closer.mjs';
import { closeWindow } from './support/x11.mjs';

const run = promisify(execFile);
const database = 'sqlite:tarnwick-client.db';

const mainWindows = () => windowsTitled('Tarnwick');

async function readMeta(dataDir, key) {
  const script =
    'import sqlite3, sys\n' +
    'row = sqlite3.connect(sys.argv[1]).execute("SELECT value_json FROM meta WHERE key = ?", (sys.argv[2],)).fetchone()\n' +
    'print(row[0] if row else "")';
  const { stdout } = await run('python3', ['-c', script, join(dataDir, 'tarnwick-client.db'), key]);
  return stdout.trim();
}

// Replaces the page's flush with one that saves `value` after `delayMs` (or never, for null).
function installSlowFlush(session, delayMs, value) {
  return session.executeScript(
    `const [db, delayMs, value] = arguments;
     globalThis.__tarnwickFlushBeforeClose = async () => {
       // Held from a global: an unreachable promise could be collected and end the wait early.
       if (delayMs === null) return new Promise((resolve) => (globalThis.heldFlush = resolve));
       await new Promise((resolve) => setTimeout(resolve, delayMs));
       await globalThis.__TARNWICK_SHELL__.invoke('plugin:sql|execute', {
         db, query: 'INSERT OR REPLACE INTO meta (key, value_json) VALUES ($1, $2)',
         values: ['closeProbe', JSON.stringify(value)] });
       return true;
     };
     return true;`,
    [database, delayMs, value],
  );
}

describe('closing the window', { timeout: 360_000 }, () => {
  test('waits for a pending save to land before the window goes', async (t) => {
    const app = await launchApp();
    t.after(() => app.close());
    assert.equal((await invoke(app.session, 'plugin:sql|load', { db: database })).ok, true);
    await installSlowFlush(app.session, 800, 'kept');

    const [window] = await waitFor(async () => ((await mainWindows()).length ? mainWindows() : null), {
      what: 'the window',
    });
    await closeWindow(window);
    await waitFor(async () => (await mainWindows()).length === 0, { what: 'the window to close' });
    assert.equal(await readMeta(app.data.dataDir, 'closeProbe'), '"kept"');
  });

  test('closes after its bounded wait when the page never answers', async (t) => {
    const app = await launchApp();
    t.after(() => app.close());
    // Once the page's own start-up has loaded the database, nothing replaces our flush.
    assert.equal((await invoke(app.session, 'plugin:sql|load', { db: database })).ok, true);
    await installSlowFlush(app.session, null, null);

    const [window] = await waitFor(async () => ((await mainWindows()).length ? mainWindows() : null), {
      what: 'the window',
    });
    const closer = await armWindowClose(window);
    t.after(() => closer.dispose());
    const started = Date.now();
    await closer.close();
    assert.equal((await mainWindows()).length, 1, 'the window stays while the page saves');
    await waitFor(async () => (await mainWindows()).length === 0, {
      what: 'the window to close',
      timeoutMs: 15_000,
    });
    const waited = Date.now() - started;
    assert.ok(waited >= 2_500, `it waited for the page first (closed after ${waited} ms)`);
  });
});
