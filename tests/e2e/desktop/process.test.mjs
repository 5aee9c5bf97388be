// The app as a process: start-up failure, the data folder, the cache session lock, exit.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, lstat, mkdir, readFile, readdir, stat, writeFile } from 'node:fs/promises';
import { join, relative } from 'node:path';
import { test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';

import { binary, makeDataHome } from './support/app.mjs';
import { launchAppOn } from './support/prepared_app.mjs';
import { waitFor } from './support/webdriver.mjs';
import { closeWindow, visibleWindows } from './support/x11.mjs';

const limit = { timeout: 180_000 };

function startApp(dataHome, env = {}, [program, ...args] = [binary]) {
  const child = spawn(program, args, {
    env: { ...process.env, XDG_DATA_HOME: dataHome, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exit = new Promise((resolve) =>
    child.once('exit', (code, signal) => resolve({ code, signal, stderr })),
  );
  return { child, exit };
}

/** Answers flock's exit status for an exclusive, non-blocking lock on `path`. */
function tryExclusiveLock(path) {
  return new Promise((resolve) => {
    execFile('flock', ['-n', '-x', path, 'true'], (error) => resolve(error ? error.code : 0));
  });
}

test(
  'a data folder that cannot be made stops start-up with 101 and no window',
  limit,
  async (t) => {
    const data = await makeDataHome();
    t.after(data.remove);
    await writeFile(data.dataDir, 'not a folder');

    const app = startApp(data.home);
    let sawWindow = false;
    let exited = false;
    const result = app.exit.then((value) => ((exited = true), value));
    while (!exited) {
      if ((await visibleWindows(app.child.pid, 'Tarnwick')).length > 0) sawWindow = true;
      await Promise.race([result, delay(50)]);
    }
    const { code, stderr } = await result;

    assert.equal(code, 101);
    assert.match(stderr, /error while running Tarnwick/);
    assert.equal(sawWindow, false);
  },
);

test('without a display start-up stops with 101', limit, async (t) => {
  const data = await makeDataHome();
  t.after(data.remove);
  const env = { ...process.env, XDG_DATA_HOME: data.home };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const code = await new Promise((resolve) => child.once('exit', resolve));
  assert.equal(code, 101);
  assert.match(stderr, /error while running Tarnwick/);
});

test(
  'while the app runs its cache session is locked; closing the window exits 0',
  limit,
  async (t) => {
    const data = await makeDataHome();
    t.after(data.remove);
    const app = startApp(data.home);
    t.after(() => app.child.exitCode === null && app.child.kill('SIGKILL'));

    const [window] = await waitFor(
      async () => {
        const found = await visibleWindows(app.child.pid, 'Tarnwick');
        return found.length > 0 ? found : null;
      },
      { what: 'the window' },
    );
    const lock = join(data.dataDir, 'native-media', '.cache-sessions.lock');
    assert.ok(existsSync(lock), 'the cache session lock file exists');

    assert.equal((await stat(data.dataDir)).mode & 0o777, 0o700);
    assert.ok(
      (await stat(join(data.dataDir, 'webview'))).isDirectory(),
      'the web view keeps its data inside ours',
    );
    assert.notEqual(await tryExclusiveLock(lock), 0, 'an exclusive lock is refused while it runs');

    await closeWindow(window);
    const { code, signal } = await app.exit;
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.equal(await tryExclusiveLock(lock), 0, 'the lock is free once it has exited');
  },
);

test(
  'started with a soft limit of 256 open files, the app raises it to the hard limit',
  limit,
  async (t) => {
    const data = await makeDataHome();
    t.after(data.remove);
    // prlimit sets the limit on itself and then runs the app in its place, under the same pid.
    const app = startApp(data.home, {}, ['prlimit', '--nofile=256:', binary]);
    t.after(() => app.child.exitCode === null && app.child.kill('SIGKILL'));
    const [window] = await waitFor(
      async () => {
        const found = await visibleWindows(app.child.pid, 'Tarnwick');
        return found.length > 0 ? found : null;
      },
      { what: 'the window' },
    );
    const limits = await readFile(`/proc/${app.child.pid}/limits`, 'utf8');
    const [soft, hard] = limits
      .split('\n')
      .find((line) => line.startsWith('Max open files'))
      .slice('Max open files'.length)
      .trim()
      .split(/\s+/);
    assert.notEqual(soft, '256');
    assert.equal(soft, hard);

    await closeWindow(window);
    assert.equal((await app.exit).code, 0);
  },
);

test(
  "everything under the data folder is the user's alone, the folder tightened at start",
  limit,
  async (t) => {
    const data = await makeDataHome();
    t.after(data.remove);
    await mkdir(data.dataDir, { mode: 0o755 });
    await chmod(data.dataDir, 0o755);

    const app = await launchAppOn(data);
    try {
      // The page has loaded its database and the web view has written its own storage.
      await waitFor(() => existsSync(join(data.dataDir, 'tarnwick-client.db-wal')), {
        what: 'the database opened by the page',
      });
      await app.session.executeScript("localStorage.setItem('tarnwick-e2e', '1'); return null;");
    } finally {
      await app.close();
    }

    assert.equal((await stat(data.dataDir)).mode & 0o777, 0o700);
    const open = [];
    const seen = [];
    for (const entry of await readdir(data.dataDir, { recursive: true, withFileTypes: true })) {
      const path = join(entry.parentPath ?? entry.path, entry.name);
      const info = await lstat(path);
      seen.push(relative(data.dataDir, path));
      if (info.mode & 0o077) {
        open.push(`${relative(data.dataDir, path)} ${(info.mode & 0o777).toString(8)}`);
      }
    }
    for (const expected of ['native-media', 'webview', 'tarnwick-client.db']) {
      assert.ok(seen.includes(expected), `${expected} is there: ${seen.join(', ')}`);
    }
    assert.deepEqual(open, []);
  },
);
