// One running app per data folder: a second launch raises the first's window and exits, and
// where it cannot reach the first it shows the busy panel without opening the database.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { promisify } from 'node:util';

import { binary, makeDataHome } from './support/app.mjs';
import { openNewNote, typeKeys } from './support/page_input.mjs';
import { launchAppOn } from './support/prepared_app.mjs';
import { databaseFile, readRows } from './support/sqlite_file.mjs';
import { waitFor } from './support/webdriver.mjs';
import { windowsTitled } from './support/window_closer.mjs';

const run = promisify(execFile);

/** Starts the app as a user does (no automation); answers its exit. */
function launchPlain(dataHome) {
  const child = spawn(binary, [], {
    env: { ...process.env, XDG_DATA_HOME: dataHome },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  return new Promise((resolve) =>
    child.once('exit', (code, signal) => resolve({ code, signal, stderr })),
  );
}

async function isViewable(window) {
  const { stdout } = await run('xwininfo', ['-id', window]);
  return /Map State: IsViewable/.test(stdout);
}

describe('a second launch on the same data folder', { timeout: 540_000 }, () => {
  test("raises the first's window, exits 0 and leaves the first's edits alone", async (t) => {
    const data = await makeDataHome();
    t.after(data.remove);
    const first = await launchAppOn(data);
    t.after(() => first.close());
    const { session } = first;
    await openNewNote(session);
    const text = 'first window kept';
    await typeKeys(session, text);
    await waitFor(
      async () => {
        const rows = await readRows(databaseFile(data.dataDir), 'SELECT body FROM notes');
        return rows.length === 1 && rows[0][0] === text;
      },
      { what: 'the typed note saved' },
    );
    const [window] = await waitFor(
      async () => {
        const found = await windowsTitled('Tarnwick');
        return found.length === 1 ? found : null;
      },
      { what: 'the window' },
    );
    // Put away as a window manager hides a minimised window; the hand-over must bring it back.
    await run('xdotool', ['windowunmap', '--sync', window]);
    assert.equal(await isViewable(window), false);

    const second = await launchPlain(data.home);
    assert.deepEqual({ code: second.code, signal: second.signal }, { code: 0, signal: null });
    await waitFor(() => isViewable(window), { what: 'the first window raised again' });
    assert.deepEqual(await windowsTitled('Tarnwick'), [window]);

    assert.equal(
      await session.executeScript("return document.getElementById('editor').value"),
      text,
    );
    assert.deepEqual(await readRows(databaseFile(data.dataDir), 'SELECT body FROM notes'), [
      [text],
    ]);
  });

  test('that cannot reach the first shows the busy panel and never opens the database', async (t) => {
    const data = await makeDataHome();
    t.after(data.remove);
    await mkdir(data.dataDir, { recursive: true, mode: 0o700 });
    // A holder of the folder that does not answer (hung, or an older build).
    const lock = join(data.dataDir, 'instance.lock');
    const holder = spawn('flock', ['--exclusive', lock, 'cat'], {
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    t.after(() => holder.stdin.end());
    await waitFor(
      () =>
        run('flock', ['--nonblock', '--exclusive', lock, 'true']).then(
          () => false,
          () => true,
        ),
      { what: 'the lock taken by the holder' },
    );

    const app = await launchAppOn(data);
    t.after(() => app.close());
    const code = await waitFor(
      () =>
        app.session.executeScript(
          "const panel = document.getElementById('startup-error-code'); return panel?.textContent;",
        ),
      { what: 'the start-up panel', timeoutMs: 30_000 },
    );
    assert.equal(code, 'TW-STARTUP-BUSY');
    assert.equal(existsSync(databaseFile(data.dataDir)), false);
  });
});
