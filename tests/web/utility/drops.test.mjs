// Drops into the relay dialog over the real page: native drop tickets inside the shell (the
// events, the peek, which tickets are adopted, the seen ids, the files no record adopted), the
// drop errors, and page drops and pastes outside the shell against the loopback relay.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { SEEN_DROP_LIMIT } from '../../../web/src/utility/utility_drops.js';
import { nativeCache, openShell as openShellIn } from './support/native_cache.mjs';
import { openPage, useRelaySpace } from './support/utility_fixture.mjs';

const DROP_WHILE_BUSY = '请在Tarnwick就绪、关闭弹窗后重新拖入文件，以确认上传到当前同步空间。';
const ORGANIZING = '正在整理拖入的文件和文件夹，请保持应用打开；原文件不会修改。';
const SCOPE_TEXT = '同步空间已切换，此任务已暂停；回到原空间后可继续';

const shared = useRelaySpace();
const bytesOf = (text) => new TextEncoder().encode(text);
const records = (app) => app.store.listTransfers();
const commands = (app, name) => app.channel.calls.filter((c) => c.command === name);
const idle = (app) =>
  app.waitUntil(
    () => app.ctx.jobs.unfinishedCount === 0 && !app.ctx.state.peekRunning,
    'the jobs and the peek to end',
  );

/** The dialog inside the shell, initialised, its clock a second past the start. */
async function readyShell(cache = nativeCache()) {
  const app = openShellIn(cache, { config: shared.relay.config });
  await app.ctx.initialize();
  await idle(app);
  app.clock.wall += 1000;
  return { app, cache };
}

/** Three cache files as one drop would give them, the last a packed folder. */
function droppedFiles(cache) {
  return [
    cache.add('a.txt', 'application/octet-stream', bytesOf('a'.repeat(300))),
    cache.add('b.txt', 'application/octet-stream', bytesOf('b'.repeat(300))),
    {
      ...cache.add('D.zip', 'application/zip', bytesOf('zip'.repeat(300))),
      folder: { version: 1, name: 'D', entryCount: 2, fileCount: 1, directoryCount: 1 },
    },
  ];
}

describe('native drop tickets', () => {
  test('a drop is claimed once and each of its files is staged and handed off', async () => {
    const { app, cache } = await readyShell();
    const files = droppedFiles(cache);
    const dropId = cache.drop(app.clock.wall - 10, files);
    app.emit('tarnwick-transfer-drop', { dropId });
    app.emit('tarnwick-transfer-drop', { dropId }); // the web view reports the same drop
    await app.waitUntil(
      () => commands(app, 'native_upload_enqueue').length === 3,
      'three hand-offs',
    );
    await idle(app);

    assert.deepEqual(
      commands(app, 'native_drop_import').map((c) => c.request),
      [{ dropId }],
    );
    const stored = (await records(app)).sort((a, b) => a.createdAt - b.createdAt);
    assert.deepEqual(
      stored.map((r) => [r.metadata.name, r.sourceNativeHandle, r.kind]),
      files.map((f) => [f.name, f.handle, 'transfer']),
    );
    const { vaultId, destination } = shared.space;
    assert.ok(stored.every((r) => r.vaultId === vaultId && r.destination === destination));
    assert.deepEqual(cache.discarded, []);
    assert.equal(app.ctx.isOpen(), true, 'the dialog shows where the files went');
    assert.ok(app.ctx.state.seenDropIds.includes(dropId));
    assert.ok(
      app.$('#utility-status').textContent !== ORGANIZING,
      'the status line moved on after the import',
    );
    app.close();
  });

  test('a drop the dialog cannot take now is refused and never imported later', async () => {
    const cases = [
      {
        what: 'the settings are open',
        set: (app) => (app.$('#settings-overlay').hidden = false),
        clear: (app) => (app.$('#settings-overlay').hidden = true),
      },
      {
        what: 'another dialog is open',
        set: (app) => app.$('#image-viewer').showModal(),
        clear: (app) => app.$('#image-viewer').close(),
      },
      {
        what: 'an update is counting down',
        set: (app) => app.ctx.setUpdateCountdown(true),
        clear: (app) => app.ctx.setUpdateCountdown(false),
      },
      {
        what: 'an update lock holds',
        set: (app) => (app.env.appState.updateLocked = true),
        clear: (app) => (app.env.appState.updateLocked = false),
      },
      {
        what: 'the page is hidden',
        set: (app) =>
          Object.defineProperty(app.document, 'visibilityState', {
            configurable: true,
            get: () => 'hidden',
          }),
        clear: (app) => delete app.document.visibilityState,
      },
      {
        what: 'the configuration is changing',
        set: (app) => (app.ctx.state.configChanging = true),
        clear: (app) => (app.ctx.state.configChanging = false),
      },
    ];
    for (const { what, set, clear } of cases) {
      const { app, cache } = await readyShell();
      const files = droppedFiles(cache);
      const dropId = cache.drop(app.clock.wall - 10, files);
      set(app);
      app.emit('tarnwick-transfer-drop', { dropId });
      await app.ctx.peekNativeDrops();
      assert.deepEqual(app.toasts, [DROP_WHILE_BUSY], what);
      clear(app);
      // Two further peeks, as the tick makes them once the dialog can take files again.
      await app.ctx.peekNativeDrops();
      await app.ctx.peekNativeDrops();
      await idle(app);
      assert.equal(commands(app, 'native_drop_peek').length >= 3, true, what);
      assert.deepEqual(commands(app, 'native_drop_import'), [], what);
      assert.deepEqual(await records(app), [], what);
      assert.equal(cache.tickets.length, 1, `${what}: the ticket is left to expire`);
      app.close();
    }
  });

  test('a dialog opened while the drop waits refuses it before anything is claimed', async () => {
    const cases = [
      {
        what: 'during the configuration check',
        hold: (app) => {
          const check = app.ctx.requireTransferConfig;
          app.ctx.requireTransferConfig = async () => {
            app.$('#settings-overlay').hidden = false;
            return check();
          };
          return () => {};
        },
        toast: '请关闭弹窗并回到Tarnwick后重新拖入文件。',
        waiting: (app) => app.ctx.state.peekRunning,
      },
      {
        what: 'behind a job that runs first',
        hold: (app) => {
          let release;
          app.ctx.runUtilityJob(() => new Promise((resolve) => (release = resolve)));
          return () => {
            app.$('#settings-overlay').hidden = false;
            release();
          };
        },
        toast: '请关闭弹窗并回到Tarnwick后重新拖入文件',
        // The dialog opens as the import is queued.
        waiting: (app) => app.ctx.isOpen(),
      },
    ];
    for (const { what, hold, toast, waiting } of cases) {
      const { app, cache } = await readyShell();
      const dropId = cache.drop(app.clock.wall - 10, droppedFiles(cache));
      const release = hold(app);
      app.emit('tarnwick-transfer-drop', { dropId });
      await app.waitUntil(() => waiting(app), `${what}: the drop waiting`);
      release();
      await idle(app);
      assert.deepEqual(app.toasts, [toast], what);
      assert.deepEqual(commands(app, 'native_drop_import'), [], what);
      assert.equal(cache.tickets.length, 1, what);
      app.close();
    }
  });

  test('only tickets made after the last change of space and not in the future are adopted', async () => {
    const cases = [
      { what: 'made before initialisation finished', createdAt: (boundary) => boundary - 1 },
      { what: 'made in the millisecond of initialisation', createdAt: (boundary) => boundary },
      { what: 'made in the future', createdAt: (_, now) => now + 1 },
      { what: 'a fraction', createdAt: (boundary) => boundary + 0.5 },
      { what: 'a text', createdAt: (boundary) => String(boundary + 5) },
      { what: 'made after initialisation', createdAt: (boundary) => boundary + 5, adopted: true },
    ];
    for (const { what, createdAt, adopted = false } of cases) {
      const cache = nativeCache();
      const app = openShellIn(cache, { config: shared.relay.config });
      const boundary = app.clock.wall;
      await app.ctx.initialize();
      await idle(app);
      app.clock.wall += 1000;
      const dropId = cache.drop(createdAt(boundary, app.clock.wall), [
        cache.add('x.bin', 'application/octet-stream', bytesOf('x'.repeat(10))),
      ]);
      app.emit('tarnwick-transfer-drop', { dropId });
      await idle(app);
      assert.equal(commands(app, 'native_drop_import').length, adopted ? 1 : 0, what);
      assert.equal((await records(app)).length, adopted ? 1 : 0, what);
      assert.deepEqual(app.toasts, [], `${what}: refused silently`);
      app.close();
    }
  });

  test('a file dropped before the controller was ready is never imported', async () => {
    const cache = nativeCache();
    const app = openShellIn(cache, { config: shared.relay.config });
    const dropId = cache.drop(app.clock.wall, [
      cache.add('early.bin', 'application/octet-stream', bytesOf('e'.repeat(10))),
    ]);
    await app.ctx.initialize();
    await idle(app);
    assert.equal(commands(app, 'native_drop_peek').length, 1, 'initialize peeks once');
    for (let tick = 0; tick < 2; tick += 1) {
      app.clock.wall += 3000;
      await app.ctx.refresh.utilityTick();
      await idle(app);
    }
    assert.equal(commands(app, 'native_drop_peek').length, 3, 'the tick peeks every 3 s');
    assert.deepEqual(commands(app, 'native_drop_import'), []);
    assert.ok(app.ctx.state.seenDropIds.includes(dropId));
    app.close();
  });

  test('a ticket made before a change of sync space is refused after it', async () => {
    const { app, cache } = await readyShell();
    const dropId = cache.drop(app.clock.wall - 10, [
      cache.add('old.bin', 'application/octet-stream', bytesOf('o'.repeat(10))),
    ]);
    await app.ctx.configurationChanged();
    app.clock.wall += 1000;
    app.emit('tarnwick-transfer-drop', { dropId });
    await idle(app);
    assert.deepEqual(commands(app, 'native_drop_import'), []);
    assert.deepEqual(app.toasts, []);
    app.close();
  });

  test('the last 64 drop ids are remembered, the oldest leaving first', async () => {
    const { app, cache } = await readyShell();
    // Tickets older than the controller: each is looked at and remembered, none adopted.
    const ids = Array.from({ length: SEEN_DROP_LIMIT + 1 }, () => cache.drop(1, []));
    await app.ctx.peekNativeDrops();
    assert.equal(SEEN_DROP_LIMIT, 64);
    assert.deepEqual(app.ctx.state.seenDropIds, ids.slice(1));
    // The evicted first id is new again to the next peek, and pushes out the second.
    cache.tickets.splice(1);
    await app.ctx.peekNativeDrops();
    assert.deepEqual(app.ctx.state.seenDropIds, [...ids.slice(2), ids[0]]);
    assert.deepEqual(commands(app, 'native_drop_import'), []);
    app.close();
  });

  test('a drop whose staging stops halfway discards the files no record adopted', async () => {
    const { app, cache } = await readyShell();
    const files = droppedFiles(cache);
    const dropId = cache.drop(app.clock.wall - 10, files);
    // The sync space changes once the first file is handed to the queue.
    const enqueue = cache.answers.native_upload_enqueue;
    app.channel.answers.native_upload_enqueue = async (request) => {
      app.env.config = { ...app.env.config, serverUrl: 'http://127.0.0.1:1' };
      return enqueue(request);
    };
    app.emit('tarnwick-transfer-drop', { dropId });
    await idle(app);
    const stored = await records(app);
    assert.deepEqual(
      stored.map((r) => r.sourceNativeHandle),
      [files[0].handle],
    );
    assert.deepEqual(cache.discarded.sort(), [files[1].handle, files[2].handle].sort());
    assert.deepEqual(app.toasts, [SCOPE_TEXT]);
    app.close();
  });

  test('a failed import reports its text, leaves nothing and is not retried', async () => {
    const { app, cache } = await readyShell();
    const dropId = cache.drop(app.clock.wall - 10, []);
    cache.tickets.length = 0; // claimed meanwhile: the import answers "drop_ticket_expired"
    app.channel.answers.native_drop_peek = async () => [
      { dropId, createdAt: app.clock.wall - 10, expiresAt: app.clock.wall + 100_000, itemCount: 1 },
    ];
    app.emit('tarnwick-transfer-drop', { dropId });
    await idle(app);
    await app.ctx.peekNativeDrops();
    await idle(app);
    assert.equal(commands(app, 'native_drop_import').length, 1);
    assert.deepEqual(app.toasts, ['等待时间较长，请重新拖入文件或文件夹']);
    assert.deepEqual(await records(app), []);
    assert.deepEqual(cache.discarded, []);
    app.close();
  });

  test('without a configuration a drop is not imported and the check says why', async () => {
    const cache = nativeCache();
    const app = openShellIn(cache, { config: { serverUrl: '', serverToken: '', vaultKey: '' } });
    await app.ctx.initialize();
    await idle(app);
    app.clock.wall += 1000;
    const dropId = cache.drop(app.clock.wall - 10, droppedFiles(cache));
    app.emit('tarnwick-transfer-drop', { dropId });
    await idle(app);
    assert.deepEqual(commands(app, 'native_drop_import'), []);
    assert.deepEqual(app.toasts, ['先配置同步，才能在其他设备接收文件；录音仍可保存在本机']);
    app.close();
  });

  test('drop errors are told by their code', async () => {
    const { app } = await readyShell();
    const cases = [
      ['drop_selection_limit', '一次最多拖入 128 个文件或文件夹，请分批上传'],
      ['drop_queue_full', '拖入任务较多，请等待当前整理完成后再试'],
      ['drop_duplicate_event', '这次拖入未完成，请重新拖入；原文件没有修改'],
      [undefined, '这次拖入未完成，请重新拖入；原文件没有修改'],
    ];
    for (const [code, text] of cases) {
      app.emit('tarnwick-transfer-drop-error', { code });
      assert.equal(app.toasts.at(-1), text, String(code));
      assert.equal(app.$('#utility-status').textContent, text, String(code));
    }
    app.close();
  });

  test('the shell drag report becomes the page drag state; a failed listen is ignored', async () => {
    const { app } = await readyShell();
    const seen = [];
    app.window.addEventListener('tarnwick-transfer-drag-state', (event) => seen.push(event.detail));
    app.emit('tarnwick-transfer-drag', { active: true });
    app.emit('tarnwick-transfer-drag', { active: 'yes' });
    app.emit('tarnwick-transfer-drag', { active: false });
    assert.deepEqual(seen, [{ active: true }, { active: false }, { active: false }]);
    app.close();

    const refused = openShellIn(nativeCache(), { config: shared.relay.config });
    refused.ctx.env.listen = async () => {
      throw new Error('no event channel');
    };
    await refused.ctx.initialize();
    await idle(refused);
    assert.equal(refused.ctx.state.ready, true);
    assert.equal(
      commands(refused, 'native_drop_peek').length,
      1,
      'the tick and this peek make up for it',
    );
    refused.close();
  });
});

describe('page drops and pastes', () => {
  const fileEntry = (name, file) => ({
    isFile: true,
    isDirectory: false,
    name,
    file: (ok) => ok(file),
  });
  const directoryEntry = (name, children) => ({
    isFile: false,
    isDirectory: true,
    name,
    createReader() {
      let given = false;
      return {
        readEntries(ok) {
          ok(given ? [] : children);
          given = true;
        },
      };
    },
  });
  const item = (entry, file = null) => ({
    kind: 'file',
    webkitGetAsEntry: () => entry,
    getAsFile: () => file,
  });

  async function readyPage() {
    const { app } = openPage(shared.relay.config);
    await app.ctx.initialize();
    return app;
  }
  // The relay space is shared by these tests, so the list also brings the others' uploads.
  const uploaded = (app, names) =>
    app.waitUntil(async () => {
      const stored = await records(app);
      const found = names.map((name) => stored.find((r) => r.metadata?.name === name));
      return found.every((r) => r?.localState === 'uploaded') && found;
    }, `${names} uploaded`);

  test('a dropped file and folder are uploaded in drop order, the folder as a ZIP', async () => {
    const app = await readyPage();
    const { File } = app.window;
    const note = new File(['hello'], 'note.txt', { type: 'text/plain' });
    const folder = directoryEntry('D', [fileEntry('a.txt', new File(['abc'], 'a.txt'))]);
    await app.ctx.importDropped({ items: [item(fileEntry('note.txt', note), note), item(folder)] });
    const stored = await uploaded(app, ['note.txt', 'D.zip']);
    assert.ok(stored[0].createdAt < stored[1].createdAt, 'staged in drop order');
    assert.deepEqual(
      stored.map((r) => [r.metadata.name, r.metadata.mime, Boolean(r.metadata.folder)]),
      [
        ['note.txt', 'text/plain', false],
        ['D.zip', 'application/zip', true],
      ],
    );
    assert.equal(app.ctx.isOpen(), true);
    assert.equal(app.ctx.getUpdateSafety().importBusy, false);
    app.close();
  });

  test('a page drop the dialog cannot take is refused with its text', async () => {
    const cases = [
      {
        what: 'another dialog is open',
        set: (app) => app.$('#image-viewer').showModal(),
        text: '请先关闭当前弹窗或等待更新完成，再拖入文件',
      },
      {
        what: 'a dialog opened during the configuration check',
        set: (app) => {
          const getConfig = app.ctx.deps.getConfig;
          app.ctx.requireTransferConfig = async () => {
            app.$('#settings-overlay').hidden = false;
            return getConfig();
          };
        },
        text: '请先关闭当前弹窗，再拖入文件',
      },
      {
        what: 'more than 128 items',
        set: () => {},
        items: 129,
        text: '一次最多拖入 128 个文件或文件夹',
      },
    ];
    for (const { what, set, text, items = 1 } of cases) {
      const app = await readyPage();
      set(app);
      const file = new app.window.File(['x'], 'x.txt');
      await app.ctx.importDropped({ items: Array.from({ length: items }, () => item(null, file)) });
      await app.settle();
      assert.deepEqual(app.toasts, [text], what);
      assert.equal((await records(app)).some((r) => r.metadata?.name === 'x.txt'), false, what);
      assert.equal(app.ctx.state.importBusy, 0, what);
      app.close();
    }
  });

  test('files pasted on the transfer tab are uploaded, on the recording tab left alone', async () => {
    const app = await readyPage();
    const paste = (files) => {
      const event = new app.window.Event('paste', { bubbles: true, cancelable: true });
      Object.defineProperty(event, 'clipboardData', { value: { files } });
      app.$('#utility-dialog').dispatchEvent(event);
      return event;
    };
    app.ctx.openUtilityDialog('recording');
    const ignored = paste([new app.window.File(['r'], 'r.txt')]);
    assert.equal(ignored.defaultPrevented, false);
    app.ctx.showUtilityView('transfer');
    assert.equal(paste([]).defaultPrevented, false, 'a paste of text stays with the page');
    const taken = paste([new app.window.File(['pasted'], 'pasted.txt')]);
    assert.equal(taken.defaultPrevented, true);
    await uploaded(app, ['pasted.txt']);
    app.close();
  });

  test('the drop zone marks a drag of files and takes its drop', async () => {
    const app = await readyPage();
    const zone = app.$('#transfer-dropzone');
    const drag = (type, dataTransfer) => {
      const event = new app.window.Event(type, { bubbles: true, cancelable: true });
      Object.defineProperty(event, 'dataTransfer', { value: dataTransfer });
      zone.dispatchEvent(event);
      return event;
    };
    const file = new app.window.File(['z'], 'z.txt');
    const files = { types: ['Files'], items: [item(null, file)], files: [file] };
    const text = { types: ['text/plain'], items: [], files: [] };
    assert.equal(drag('dragenter', text).defaultPrevented, false);
    assert.equal(zone.classList.contains('is-dragging'), false, 'text is not a file drag');
    assert.equal(drag('dragover', files).defaultPrevented, true);
    assert.equal(zone.classList.contains('is-dragging'), true);
    drag('drop', files);
    assert.equal(zone.classList.contains('is-dragging'), false);
    await uploaded(app, ['z.txt']);
    app.close();
  });
});
