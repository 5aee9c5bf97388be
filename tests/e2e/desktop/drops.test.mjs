// Files and folders dragged onto the main window from another program, with real pointer
// events, as a new user would: the hint while the drag is over the window, the drop's ticket,
// then the drop commands copying what was dropped into the file cache.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { invoke, launchApp } from './support/app.mjs';
import { pointerClick } from './support/page_input.mjs';
import { waitFor } from './support/webdriver.mjs';
import { buildDragSource, dragOntoWindow, haveTools } from './support/x11.mjs';

const run = promisify(execFile);

// Records, in the page, the three drop events as they arrive and every change of the hint.
const RECORD_DROPS = `
  const done = arguments[arguments.length - 1];
  const shell = globalThis.__TARNWICK_SHELL__;
  globalThis.__drops = [];
  globalThis.__hint = [];
  const hint = document.getElementById('transfer-drag-hint');
  new MutationObserver(() => {
    const shown = !hint.hidden && document.documentElement.classList.contains('is-transfer-drag-target');
    if (globalThis.__hint.at(-1) !== shown) globalThis.__hint.push(shown);
  }).observe(hint, { attributes: true, attributeFilter: ['hidden'] });
  const names = ['tarnwick-transfer-drag', 'tarnwick-transfer-drop', 'tarnwick-transfer-drop-error'];
  Promise.all(names.map((name) => shell.invoke('plugin:event|listen', { event: name }).then((id) =>
    shell.events.add(name, id, (event) => globalThis.__drops.push({ event: name, payload: event.payload })),
  ))).then(() => done(null), (error) => done(String(error)));`;

describe('files dragged onto the main window', { timeout: 300_000 }, () => {
  let app;
  let session;
  let dir;
  let program;
  let skip = null;
  before(async () => {
    if (!(await haveTools([['xdotool', 'version'], ['cc', '--version'], ['unzip', '-v']]))) {
      skip = 'xdotool, cc or unzip is not installed';
      return;
    }
    dir = await mkdtemp(join(tmpdir(), 'tarnwick-drops-'));
    program = await buildDragSource(dir);
    app = await launchApp();
    session = app.session;
    // A first start opens the sync settings, which refuse drops; the user closes them first.
    const settingsShown = "return !document.getElementById('settings-overlay').hidden";
    await waitFor(() => session.executeScript(settingsShown), { what: 'the settings overlay' });
    await pointerClick(session, '#close-settings');
    await waitFor(async () => !(await session.executeScript(settingsShown)), { what: 'the settings to close' });
    assert.equal(await session.executeAsyncScript(RECORD_DROPS), null);
  });
  after(async () => {
    await app?.close();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  // Drags `uris` in and answers the page's record once `done` holds for it.
  async function dragIn(t, uris, done) {
    await session.executeScript('globalThis.__drops = []; globalThis.__hint = []; return null;');
    const source = await dragOntoWindow(session, program, uris);
    t.after(() => source.stop());
    let seen;
    try {
      return await waitFor(
        async () => {
          seen = await session.executeScript('return { drops: globalThis.__drops, hint: globalThis.__hint };');
          return done(seen.drops) ? seen : null;
        },
        { timeoutMs: 60_000, what: 'the drop events' },
      );
    } catch (error) {
      error.message += `; the page saw ${JSON.stringify(seen)}, the source printed ${JSON.stringify(source.output())}`;
      throw error;
    }
  }

  test('a file and a folder become one ticket, then a copy and a ZIP of the folder', async (t) => {
    if (skip) return t.skip(skip);
    const file = join(dir, 'f 1.txt');
    await writeFile(file, 'hello');
    const folder = join(dir, 'D');
    await mkdir(join(folder, 'sub'), { recursive: true });
    await writeFile(join(folder, 'sub', 'a.txt'), 'abc');

    const seen = await dragIn(t, [pathToFileURL(file).href, pathToFileURL(folder).href], (drops) =>
      drops.filter((d) => d.event === 'tarnwick-transfer-drop').length === 2,
    );
    // Each report (the window's and the web view's) ends the drag; both name one ticket.
    const drags = seen.drops.filter((d) => d.event === 'tarnwick-transfer-drag');
    assert.deepEqual(drags.slice(0, 2).map((d) => d.payload), [{ active: true }, { active: true }]);
    const afterEnter = seen.drops.slice(2);
    assert.deepEqual(afterEnter.map((d) => d.event), [
      'tarnwick-transfer-drag',
      'tarnwick-transfer-drop',
      'tarnwick-transfer-drag',
      'tarnwick-transfer-drop',
    ]);
    assert.deepEqual(afterEnter[0].payload, { active: false });
    const dropId = afterEnter[1].payload.dropId;
    assert.match(dropId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual(afterEnter[3].payload, { dropId });
    assert.deepEqual(seen.hint, [true, false], 'the hint shows while the drag is over the window');

    const peek = await invoke(session, 'native_drop_peek', {});
    assert.ok(peek.ok, JSON.stringify(peek));
    assert.equal(peek.value.length, 1);
    assert.deepEqual(
      { dropId: peek.value[0].dropId, itemCount: peek.value[0].itemCount },
      { dropId, itemCount: 2 },
    );
    assert.equal(peek.value[0].expiresAt - peek.value[0].createdAt, 120000);

    const imported = await invoke(session, 'native_drop_import', { request: { dropId } });
    assert.ok(imported.ok, JSON.stringify(imported));
    const [copy, zip] = imported.value.files;
    assert.deepEqual([copy.name, copy.byteLength, copy.folder], ['f 1.txt', 5, undefined]);
    assert.equal(zip.name, 'D.zip');
    assert.deepEqual(zip.folder, { directoryCount: 2, entryCount: 3, fileCount: 1, name: 'D', version: 1 });
    const zipFile = join(app.data.dataDir, 'native-media', `${zip.handle}.bin`);
    const { stdout } = await run('unzip', ['-t', zipFile]);
    assert.match(stdout, /No errors detected/);
    const again = await invoke(session, 'native_drop_import', { request: { dropId } });
    assert.deepEqual(again, { ok: false, error: 'drop_ticket_expired', type: 'string' });
  });

  test('an address that is not a local file beside a file refuses the drop once per report', async (t) => {
    if (skip) return t.skip(skip);
    const file = join(dir, 'g.txt');
    await writeFile(file, 'g');
    const seen = await dragIn(t, [pathToFileURL(file).href, 'http://example.com/g.txt'], (drops) =>
      drops.filter((d) => d.event === 'tarnwick-transfer-drop-error').length === 2,
    );
    assert.deepEqual(
      seen.drops.filter((d) => d.event !== 'tarnwick-transfer-drag').map((d) => d.payload),
      [{ code: 'drop_selection_limit' }, { code: 'drop_selection_limit' }],
    );
    const peek = await invoke(session, 'native_drop_peek', {});
    assert.deepEqual(peek.value, []);
  });
});
