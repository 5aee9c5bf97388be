// The system's save dialog as the app shows it: GTK's own file chooser when the session bus
// offers no file-chooser portal (driven with real key presses), and the portal over D-Bus when
// a stand-in offers one on a private bus.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { invoke, launchApp } from './support/app.mjs';
import { waitFor } from './support/webdriver.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const EXPORT_TITLE = '导出文件（请选择新文件名）';
const BYTES = Buffer.from('the bytes of an exported file\n'.repeat(1000));

async function stage(session, name, bytes = BYTES) {
  const created = await invoke(session, 'native_file_create', {
    request: { name, mime: 'text/plain', byteLength: bytes.length, purpose: 'download' },
  });
  assert.ok(created.ok, JSON.stringify(created));
  const { handle } = created.value;
  const written = await invoke(session, 'native_file_write', {
    request: { handle, offset: 0, dataBase64: bytes.toString('base64') },
  });
  assert.ok(written.ok, JSON.stringify(written));
  assert.ok((await invoke(session, 'native_file_finish', { request: { handle } })).ok);
  return handle;
}

// Starts an export in the page without waiting; `result()` polls for its answer.
async function startExport(session, handle) {
  await session.executeScript(
    `const [handle] = arguments;
     globalThis.__exportAnswer = null;
     globalThis.__TARNWICK_SHELL__.invoke('native_file_export', { request: { handle } }).then(
       (value) => (globalThis.__exportAnswer = { ok: true, value }),
       (error) => (globalThis.__exportAnswer = { ok: false, error }),
     );
     return true;`,
    [handle],
  );
  return () =>
    waitFor(() => session.executeScript('return globalThis.__exportAnswer;'), {
      timeoutMs: 60_000,
      what: 'the export to answer',
    });
}

const key = (...keys) => run('xdotool', ['key', '--clearmodifiers', ...keys]);

/**
 * Puts `text` on the clipboard, held by an owner that tells each request it serves (on its
 * standard error). Answers `read()`, which waits until a paste has read the text, and `release()`.
 */
async function holdClipboard(text) {
  const owner = spawn('xclip', ['-verbose', '-quiet', '-selection', 'clipboard'], {
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  const ended = new Promise((resolve) => owner.once('exit', resolve));
  let waitingFor = 0; // the number of the next request; 1 once the clipboard is held
  createInterface({ input: owner.stderr }).on('line', (line) => {
    const number = /selection request number (\d+)/.exec(line);
    if (number) waitingFor = Number(number[1]);
  });
  const release = async () => {
    owner.kill();
    await ended;
  };
  owner.stdin.end(text);
  try {
    await waitFor(() => waitingFor >= 1, { what: 'the clipboard to be held' });
  } catch (error) {
    await release();
    throw error;
  }
  return {
    read: () => waitFor(() => waitingFor >= 2, { what: 'the paste to read the clipboard' }),
    release,
  };
}

// The visible windows titled `title`; a file chooser is a dialog, not a normal window.
async function dialogWindows(title) {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]);
    const ids = stdout.split('\n').filter(Boolean);
    return ids.length > 0 && ids;
  } catch (error) {
    if (error.code === 1) return false; // none yet
    throw error;
  }
}

describe('the GTK file chooser, without a portal', () => {
  let app;
  let out;
  before(async () => {
    out = await mkdtemp(join(tmpdir(), 'tarnwick-export-'));
    // No session bus at all: the portal cannot be offered.
    app = await launchApp({ env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent', NO_AT_BRIDGE: '1' } });
  });
  after(async () => {
    await app?.close();
    await rm(out, { recursive: true, force: true });
  });

  test('a typed path saves the file; Escape answers saved false', async () => {
    const handle = await stage(app.session, 'report?.txt');
    const answer = await startExport(app.session, handle);
    const [dialog] = await waitFor(() => dialogWindows(EXPORT_TITLE), {
      timeoutMs: 60_000,
      what: 'the save dialog',
    });
    await run('xdotool', ['windowfocus', '--sync', dialog]);
    const target = join(out, 'typed.txt');
    // One paste: the whole path reaches the entry at once, and `read()` tells when it has.
    const clipboard = await holdClipboard(target);
    try {
      await key('ctrl+a');
      await key('ctrl+v');
      // The text reached the entry before anything later from the keyboard does.
      await clipboard.read();
      await key('Return');
      assert.deepEqual(await answer(), { ok: true, value: { saved: true } });
    } finally {
      await clipboard.release();
    }
    assert.deepEqual(await readFile(target), BYTES);

    const dismissed = await startExport(app.session, handle);
    const [second] = await waitFor(() => dialogWindows(EXPORT_TITLE), {
      timeoutMs: 60_000,
      what: 'the second save dialog',
    });
    await run('xdotool', ['windowfocus', '--sync', second]);
    await key('Escape');
    assert.deepEqual(await dismissed(), { ok: true, value: { saved: false } });
  });

  // A user typing fast: the entry follows every folder on the way (its completions load for
  // each), which once crashed the app inside GTK's completion list.
  test('a path typed a key at a time saves the file', async () => {
    const handle = await stage(app.session, 'typed by hand.txt');
    const answer = await startExport(app.session, handle);
    const [dialog] = await waitFor(() => dialogWindows(EXPORT_TITLE), {
      timeoutMs: 60_000,
      what: 'the save dialog',
    });
    await run('xdotool', ['windowfocus', '--sync', dialog]);
    const target = join(out, 'sub', 'by hand.txt');
    await mkdir(dirname(target));
    await key('ctrl+a');
    await run('xdotool', ['type', '--delay', '5', target]);
    await key('Return');
    assert.deepEqual(await answer(), { ok: true, value: { saved: true } });
    assert.deepEqual(await readFile(target), BYTES);
  });
});

describe('the file-chooser portal on a private bus', () => {
  let app;
  let out;
  let portal;
  let portalEnded;
  const calls = [];
  before(async () => {
    out = await mkdtemp(join(tmpdir(), 'tarnwick-portal-'));
    await writeFile(join(out, 'answers'), `path ${join(out, '保存的.txt')}\nresponse 2\n`);
    portal = spawn('dbus-run-session', ['--', '/usr/bin/python3', join(here, 'support', 'portal_stand_in.py'), join(out, 'answers')], {
      // Its own process group: the bus daemon and what it activates (the accessibility bus)
      // hold our pipes, and must all go with it or this file never ends.
      detached: true,
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    portalEnded = new Promise((resolve) => portal.on('exit', resolve));
    const lines = createInterface({ input: portal.stdout });
    const address = await new Promise((resolve, reject) => {
      portal.on('exit', (code) => reject(new Error(`the portal stand-in ended (${code})`)));
      lines.on('line', (line) => {
        // Services the bus activates (the accessibility registry) write here too.
        if (!line.startsWith('{')) return;
        const message = JSON.parse(line);
        if (message.ready) resolve(message.ready);
        else calls.push(message);
      });
    });
    app = await launchApp({ env: { DBUS_SESSION_BUS_ADDRESS: address, NO_AT_BRIDGE: '1' } });
  });
  after(async () => {
    await app?.close();
    if (portal) {
      try {
        process.kill(-portal.pid, 'SIGKILL');
      } catch {
        // already gone
      }
      portal.stdout.destroy();
      await portalEnded;
    }
    await rm(out, { recursive: true, force: true });
  });

  test('SaveFile gets the proposed name, and only response 0 writes the returned path', async () => {
    const handle = await stage(app.session, 'con.txt');
    const saved = await startExport(app.session, handle);
    assert.deepEqual(await saved(), { ok: true, value: { saved: true } });
    assert.deepEqual(await readFile(join(out, '保存的.txt')), BYTES);
    assert.equal(calls.length, 1);
    assert.equal(calls[0].method, 'SaveFile');
    assert.equal(calls[0].parent, '');
    assert.equal(calls[0].title, EXPORT_TITLE);
    assert.equal(calls[0].options.current_name, '_con.txt');

    const ended = await startExport(app.session, handle);
    assert.deepEqual(await ended(), { ok: true, value: { saved: false } });
    assert.equal(calls.length, 2);
  });
});
