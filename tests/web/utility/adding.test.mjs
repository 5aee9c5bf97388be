// Adding files and recordings to the relay dialog over the real page: the native pickers with a
// scripted native channel (its file cache kept in memory), the real staging and the real upload
// reconciler inside the shell, and the page's own upload to the loopback relay outside it. Every
// path is checked for what reaches the store, what is handed to the queue, and which native
// files are discarded.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { TransferError } from '../../../web/src/native/transfer_error.js';
import { nativeCache, openShell as openShellIn } from './support/native_cache.mjs';
import { openPage as openPageIn, startRelaySpace } from './support/utility_fixture.mjs';

const SCOPE_TEXT = '同步空间已切换，请在当前空间重新选择或拖入文件';
const JOB_SCOPE_TEXT = '同步空间已切换，此任务已暂停；回到原空间后可继续';
const LOCAL_DUPLICATE = '这份录音已经在Tarnwick中，不会重复上传或整理。';
const RELAY_DUPLICATE = '相同录音已经上传过，已关联原任务，不会再次扣费整理。';
const PAUSED_HERE = '此文件已暂停，其他文件继续整理；稍后可继续上传。';
const HANDED_OFF =
  '已交给后台传输。可切换应用或锁屏，上传状态会在列表中更新；系统强制停止时需重新打开Tarnwick。';

let relay;
let space;
before(async () => {
  ({ relay, space } = await startRelaySpace());
});
after(() => relay.server.close());

const bytesOf = (text, times = 1) => new TextEncoder().encode(text.repeat(times));
const openShell = (cache, { config = relay.config } = {}) => openShellIn(cache, { config });
const openPage = () => openPageIn(relay.config);

async function until(app, check, what) {
  for (let round = 0; round < 4000; round += 1) {
    const value = await check();
    if (value) return value;
    await app.settle();
  }
  throw new Error(`never reached: ${what}`);
}

const records = async (app) => [...(await app.store.listTransfers())];
const commands = (app, name) => app.channel.calls.filter((c) => c.command === name);
const idle = (app) => until(app, () => app.ctx.jobs.unfinishedCount === 0, 'the jobs to end');

describe('picking files inside the shell', () => {
  test('a picked file is sealed, handed to the native queue and keeps its cache file', async () => {
    const cache = nativeCache();
    const app = openShell(cache);
    const picked = cache.add('report.pdf', 'application/pdf', bytesOf('pdf ', 3000));
    cache.picks.push(picked);
    await app.ctx.initialize();
    app.$('#pick-transfer').click();
    await until(app, () => commands(app, 'native_upload_enqueue').length === 1, 'the hand-off');
    await idle(app);

    const [record] = await records(app);
    assert.equal(record.kind, 'transfer');
    assert.equal(record.metadata.name, 'report.pdf');
    assert.equal(record.byteLength, 12_000);
    assert.equal(record.sourceNativeHandle, picked.handle);
    assert.equal(record.vaultId, space.vaultId);
    assert.equal(record.destination, space.destination);
    assert.ok(record.encryptedMetadata);
    const [{ request }] = commands(app, 'native_upload_enqueue');
    assert.equal(request.descriptor.id, record.id);
    assert.deepEqual(request.chunks, [{ index: 0, handle: `chunk-${record.id}:0` }]);
    assert.equal(request.destination, space.destination);
    assert.deepEqual(cache.discarded, []);
    assert.equal(app.$('#utility-status').textContent, HANDED_OFF);
    assert.equal(app.ctx.state.keptSources.size, 0, 'the kept source is let go after the hand-off');
    app.close();
  });

  test('dismissing either picker changes and reports nothing', async () => {
    for (const button of ['#pick-transfer', '#pick-folder', '#import-recording']) {
      const cache = nativeCache();
      const app = openShell(cache);
      await app.ctx.initialize();
      app.$(button).click();
      await until(
        app,
        () => commands(app, 'native_file_pick').length + commands(app, 'native_folder_pick').length,
        'the picker',
      );
      await idle(app);
      assert.deepEqual(await records(app), [], button);
      assert.deepEqual(app.toasts, [], button);
      assert.deepEqual(cache.discarded, [], button);
      app.close();
    }
  });

  test('without a configuration nothing is picked and the check says why', async () => {
    const cache = nativeCache();
    const app = openShell(cache, { config: { serverUrl: '', serverToken: '', vaultKey: '' } });
    await app.ctx.initialize();
    await app.ctx.pickFiles('transfer');
    assert.equal(commands(app, 'native_file_pick').length, 0);
    assert.deepEqual(app.toasts, ['先配置同步，才能在其他设备接收文件；录音仍可保存在本机']);
    app.close();
  });

  test('a pick while an update is being prepared lets the picked copy go', async () => {
    const cache = nativeCache();
    const app = openShell(cache);
    const picked = cache.add('late.bin', 'application/octet-stream', bytesOf('late', 10));
    cache.picks.push(picked);
    await app.ctx.initialize();
    app.ctx.state.pausingForUpdate = true;
    await app.ctx.pickFiles('transfer');
    await until(app, () => app.toasts.length > 0, 'the refusal');
    assert.deepEqual(cache.discarded, [picked.handle]);
    assert.deepEqual(app.toasts, ['应用正在准备更新，请稍后再试']);
    assert.deepEqual(await records(app), []);
    app.close();
  });

  test('the recording tab takes audio by type or ending only', async () => {
    const cases = [
      { name: 'notes.txt', mime: 'text/plain', staged: false },
      { name: 'voice.M4A', mime: 'application/octet-stream', staged: true },
      { name: 'memo.Opus', mime: '', staged: true },
      { name: 'clip', mime: 'audio/ogg', staged: true },
      { name: 'voice.m4a.txt', mime: 'text/plain', staged: false },
    ];
    for (const [index, { name, mime, staged }] of cases.entries()) {
      const cache = nativeCache();
      const app = openShell(cache);
      const picked = cache.add(name, mime, bytesOf(`audio ${index} `, 100));
      cache.picks.push(picked);
      await app.ctx.initialize();
      await app.ctx.pickFiles('recording');
      await idle(app);
      const stored = await records(app);
      if (staged) {
        assert.equal(stored.length, 1, name);
        assert.equal(stored[0].kind, 'recording', name);
        assert.match(stored[0].dedupToken, /^twrd1\./, name);
        assert.deepEqual(cache.discarded, [], name);
      } else {
        assert.deepEqual(stored, [], name);
        assert.deepEqual(cache.discarded, [picked.handle], name);
        assert.deepEqual(app.toasts, ['请选择录音文件'], name);
      }
      app.close();
    }
  });

  test('a failed read leaves the record restageable, its source and file kept', async () => {
    const cache = nativeCache();
    const app = openShell(cache);
    const picked = cache.add('big.bin', 'application/octet-stream', bytesOf('x', 5000));
    cache.picks.push(picked);
    cache.failReads();
    await app.ctx.initialize();
    await app.ctx.pickFiles('transfer');
    await idle(app);
    const [record] = await records(app);
    assert.equal(record.localState, 'staging_failed');
    assert.equal(record.sourceNativeHandle, picked.handle);
    assert.deepEqual(cache.discarded, [], 'the record still names its source file');
    assert.equal(app.ctx.state.keptSources.get(record.id)?.handle, picked.handle);
    assert.equal(commands(app, 'native_upload_enqueue').length, 0);
    app.close();
  });

  test('the pause button during staging pauses that file and hands nothing over', async () => {
    const cache = nativeCache();
    const app = openShell(cache);
    cache.picks.push(cache.add('a.bin', 'application/octet-stream', bytesOf('a', 9_000_000)));
    await app.ctx.initialize();
    // The first chunk is sealed; the pause comes while the second is read.
    const release = cache.hold('secondChunk');
    await app.ctx.pickFiles('transfer');
    await until(app, () => app.ctx.state.progressId !== null, 'the first chunk sealed');
    app.$('#pause-transfer').click();
    release();
    await idle(app);
    const [record] = await records(app);
    assert.equal(record.userPaused, true);
    assert.notEqual(record.localState, 'uploaded');
    assert.equal(commands(app, 'native_upload_enqueue').length, 0);
    assert.equal(app.$('#utility-status').textContent, PAUSED_HERE);
    app.close();
  });
});

describe('recordings are deduplicated before anything is sealed', () => {
  test('the same audio twice: the second finds the first and stores nothing new', async () => {
    const cache = nativeCache();
    const app = openShell(cache);
    const audio = bytesOf('the same voice ', 2000);
    const first = cache.add('voice.M4A', 'audio/mp4', audio);
    const second = cache.add('voice copy.m4a', 'audio/mp4', audio);
    cache.picks.push(first, second);
    await app.ctx.initialize();
    await app.ctx.pickFiles('recording');
    await idle(app);
    await app.ctx.pickFiles('recording');
    await idle(app);
    const stored = await records(app);
    assert.equal(stored.length, 1);
    assert.equal(stored[0].sourceNativeHandle, first.handle);
    assert.deepEqual(cache.discarded, [second.handle]);
    assert.equal(app.$('#utility-status').textContent, LOCAL_DUPLICATE);
    assert.equal(commands(app, 'native_upload_enqueue').length, 1);
    app.close();
  });

  test('a recording the relay already holds becomes a linked duplicate, never sealed', async () => {
    const audio = bytesOf('voice known to the relay ', 3000);
    const { app: device } = openPage();
    await device.ctx.initialize();
    device.ctx.importPageFiles([new device.window.File([audio], 'memo.m4a')], 'recording');
    await until(
      device,
      async () => (await records(device))[0]?.localState === 'uploaded',
      'the first device upload',
    );
    const canonical = (await records(device))[0];
    device.close();

    const cache = nativeCache();
    const app = openShell(cache);
    const picked = cache.add('memo again.m4a', 'audio/mp4', audio);
    cache.picks.push(picked);
    await app.ctx.initialize();
    await app.ctx.pickFiles('recording');
    await idle(app);
    const [record] = await records(app);
    assert.equal(record.localState, 'duplicate');
    assert.equal(record.canonicalId, canonical.id);
    assert.equal(record.dedupToken, canonical.dedupToken);
    assert.equal(record.encryptedMetadata, undefined);
    assert.deepEqual(cache.discarded, [picked.handle]);
    assert.equal(commands(app, 'native_upload_enqueue').length, 0);
    assert.equal(app.$('#utility-status').textContent, RELAY_DUPLICATE);
    app.close();
  });

  test('a relay without deduplication stops the staging and the picked copy goes', async () => {
    relay.server.fault({ path: '/api/transfers/recording-dedup/lookup', status: 404 });
    const cache = nativeCache();
    const app = openShell(cache);
    const picked = cache.add('fresh.wav', 'audio/wav', bytesOf('fresh ', 500));
    cache.picks.push(picked);
    await app.ctx.initialize();
    await app.ctx.pickFiles('recording');
    await idle(app);
    assert.deepEqual(await records(app), []);
    assert.deepEqual(cache.discarded, [picked.handle]);
    assert.deepEqual(app.toasts, ['云端尚未支持录音去重，请先升级服务；未上传录音']);
    app.close();
  });

  test('registered folders: a recording is saved once, its copy never twice', async () => {
    const cache = nativeCache();
    const app = openShell(cache);
    const audio = bytesOf('folder voice ', 1000);
    const one = { ...cache.add('周一.m4a', 'audio/mp4', audio), itemId: 'item-1' };
    const copy = { ...cache.add('周一 副本.m4a', 'audio/mp4', audio), itemId: 'item-2' };
    cache.picks.push(one, copy);
    await app.ctx.initialize();
    const source = { sourceId: 'source-1' };
    const first = await app.ctx.hooks.importCandidate(source, { itemId: 'item-1' }, relay.config);
    const again = await app.ctx.hooks.importCandidate(source, { itemId: 'item-2' }, relay.config);
    const stored = await records(app);
    assert.equal(stored.length, 1);
    assert.deepEqual(first, { saved: true, id: stored[0].id });
    assert.deepEqual(again, { saved: true, id: stored[0].id });
    assert.deepEqual(cache.discarded, [copy.handle]);
    assert.deepEqual(
      commands(app, 'native_recording_sources_import').map((c) => c.request),
      [
        { sourceId: 'source-1', itemId: 'item-1' },
        { sourceId: 'source-1', itemId: 'item-2' },
      ],
    );
    app.close();
  });

  test('registered folders: a recording sealed but not handed over still counts as saved', async () => {
    const cache = nativeCache();
    const app = openShell(cache);
    cache.picks.push({ ...cache.add('周二.m4a', 'audio/mp4', bytesOf('周二 ', 1000)), itemId: 'i' });
    app.channel.answers.native_upload_enqueue = async () => {
      throw new TransferError('后台上传暂不可用', 'native_upload_unavailable');
    };
    await app.ctx.initialize();
    const source = { sourceId: 's' };
    const answer = await app.ctx.hooks.importCandidate(source, { itemId: 'i' }, relay.config);
    const [record] = await records(app);
    assert.ok(record.encryptedMetadata, 'sealed and stored');
    assert.equal(commands(app, 'native_upload_enqueue').length, 1);
    assert.deepEqual(answer, { saved: true, id: record.id });
    assert.deepEqual(cache.discarded, [], 'the record keeps its copy');
    app.close();
  });

  test('registered folders: an import of another space is refused before any copy', async () => {
    const cache = nativeCache();
    const app = openShell(cache);
    await app.ctx.initialize();
    const other = { ...relay.config, serverUrl: 'http://127.0.0.1:9' };
    await assert.rejects(
      app.ctx.hooks.importCandidate({ sourceId: 's' }, { itemId: 'i' }, other),
      { code: 'transfer_scope_changed' },
    );
    assert.equal(commands(app, 'native_recording_sources_import').length, 0);
    app.close();
  });
});

describe('a change of sync space while a folder is packed', () => {
  test('ends the pick with the scope text, discards the folder and files nothing', async () => {
    const cache = nativeCache();
    const app = openShell(cache);
    cache.picks.push(cache.add('D.zip', 'application/zip', bytesOf('zip', 100)));
    const packed = cache.picks[0];
    await app.ctx.initialize();
    const release = cache.hold('folder');
    const picking = app.ctx.pickFolder();
    await until(app, () => commands(app, 'native_folder_pick').length === 1, 'the folder pick');
    assert.equal(app.ctx.getUpdateSafety().importBusy, true);
    app.env.config = { ...relay.config, serverUrl: 'http://127.0.0.1:9' };
    await app.ctx.configurationChanged();
    release();
    await picking;
    await idle(app);
    assert.deepEqual(await records(app), []);
    assert.deepEqual(cache.discarded, [packed.handle]);
    assert.deepEqual(app.toasts, [SCOPE_TEXT]);
    assert.equal(app.ctx.getUpdateSafety().importBusy, false);
    app.close();
  });

  test('a folder pick does nothing while another dialog is open', async () => {
    const cache = nativeCache();
    const app = openShell(cache);
    await app.ctx.initialize();
    const other = app.document.createElement('dialog');
    app.document.body.append(other);
    other.showModal();
    await app.ctx.pickFolder();
    assert.equal(commands(app, 'native_folder_pick').length, 0);
    app.close();
  });
});

describe('a change of sync space during a job', () => {
  const otherServer = (app) => ({ ...app.env.config, serverUrl: 'http://127.0.0.1:9' });

  /** A page directory of one file whose read waits until `release` is called. */
  function heldDirectory(app) {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const state = { release, reading: false };
    const file = new app.window.File(['alpha'], 'a.txt', { lastModified: 1 });
    file.slice = (start, end) => ({
      arrayBuffer: async () => {
        state.reading = true;
        await held;
        return new TextEncoder().encode('alpha').slice(start, end).buffer;
      },
    });
    const directory = {
      kind: 'directory',
      name: 'D',
      async *values() {
        yield { kind: 'file', name: 'a.txt', getFile: async () => file };
      },
    };
    return { directory, state };
  }

  const cases = [
    {
      name: 'a file being sealed',
      async start() {
        const cache = nativeCache();
        const app = openShell(cache);
        cache.picks.push(cache.add('a.bin', 'application/octet-stream', bytesOf('a', 9_000_000)));
        await app.ctx.initialize();
        const release = cache.hold('secondChunk');
        await app.ctx.pickFiles('transfer');
        await until(app, () => app.ctx.state.progressId !== null, 'the first chunk sealed');
        return { app, release };
      },
      async after(app) {
        const [record] = await records(app);
        assert.equal(record.localState, 'staging_failed');
        assert.equal(commands(app, 'native_upload_enqueue').length, 0);
      },
    },
    {
      name: 'a page folder being packed',
      async start() {
        const { app } = openPage();
        await app.ctx.initialize();
        const { directory, state } = heldDirectory(app);
        app.window.showDirectoryPicker = async () => directory;
        app.ctx.pickFolder();
        await until(app, () => state.reading, 'the packing to read the file');
        return { app, release: state.release };
      },
      async after(app) {
        assert.deepEqual(await records(app), []);
      },
    },
  ];
  for (const { name, start, after: check } of cases) {
    test(`${name} ends with the scope text`, async () => {
      const { app, release } = await start();
      app.env.config = otherServer(app);
      await app.ctx.configurationChanged();
      release();
      await idle(app);
      assert.deepEqual(app.toasts, [JOB_SCOPE_TEXT]);
      assert.equal(app.$('#utility-status').textContent, JOB_SCOPE_TEXT);
      await check(app);
      app.close();
    });
  }
});

describe('outside the shell', () => {
  test('a page file is sealed and uploaded by the page, its chunks then dropped', async () => {
    const { app, chunks } = openPage();
    await app.ctx.initialize();
    const bytes = bytesOf('page file ', 1000);
    const file = new app.window.File([bytes], 'page.txt', { type: 'text/plain' });
    app.ctx.importPageFiles([file], 'transfer');
    await until(app, async () => (await records(app))[0]?.localState === 'uploaded', 'the upload');
    await idle(app);
    const [record] = await records(app);
    assert.equal(record.metadata.name, 'page.txt');
    assert.equal(chunks.size, 0);
    assert.equal(
      app.$('#utility-status').textContent,
      '上传成功，其他在线设备几秒内可见。24 小时倒计时已开始。',
    );
    app.close();
  });

  test('a folder from the directory picker is packed in the page and uploaded', async () => {
    const { app } = openPage();
    await app.ctx.initialize();
    const fileHandle = (name, text) => ({
      kind: 'file',
      name,
      getFile: async () => new app.window.File([text], name, { lastModified: 1 }),
    });
    const directory = {
      kind: 'directory',
      name: 'D',
      async *values() {
        yield fileHandle('a.txt', 'alpha');
        yield fileHandle('b.txt', 'beta');
      },
    };
    const asked = [];
    app.window.showDirectoryPicker = async (options) => {
      asked.push(options);
      return directory;
    };
    await app.ctx.pickFolder();
    await until(app, async () => (await records(app))[0]?.localState === 'uploaded', 'the upload');
    const [record] = await records(app);
    assert.deepEqual(asked, [{ mode: 'read' }]);
    assert.equal(record.metadata.name, 'D.zip');
    assert.equal(record.metadata.mime, 'application/zip');
    assert.ok(record.metadata.folder);
    assert.equal(app.ctx.getUpdateSafety().importBusy, false);
    app.close();
  });

  test('the folder input stages its folder packed and empties itself', async () => {
    const { app } = openPage();
    await app.ctx.initialize();
    const inFolder = (path, text) => {
      const file = new app.window.File([text], path.split('/').pop(), { lastModified: 1 });
      Object.defineProperty(file, 'webkitRelativePath', { value: path });
      return file;
    };
    const input = app.$('#transfer-folder-input');
    Object.defineProperty(input, 'files', {
      configurable: true,
      value: [inFolder('D/a.txt', 'alpha'), inFolder('D/sub/b.txt', 'beta')],
    });
    input.dispatchEvent(new app.window.Event('change'));
    await until(app, async () => (await records(app))[0]?.localState === 'uploaded', 'the upload');
    const all = await records(app);
    assert.equal(all.length, 1);
    assert.equal(all[0].metadata.name, 'D.zip');
    assert.equal(all[0].metadata.mime, 'application/zip');
    assert.ok(all[0].metadata.folder);
    assert.equal(input.value, '');
    await until(app, () => !app.ctx.getUpdateSafety().importBusy, 'the import to end');
    app.close();
  });

  test('without a directory picker the folder input is opened with its hint', async () => {
    const { app } = openPage();
    await app.ctx.initialize();
    delete app.window.showDirectoryPicker;
    let clicked = 0;
    app.$('#transfer-folder-input').addEventListener('click', () => (clicked += 1));
    await app.ctx.pickFolder();
    assert.equal(clicked, 1);
    assert.equal(
      app.$('#utility-status').textContent,
      '此浏览器通过文件夹选择上传；空文件夹如无法选择，请使用Tarnwick客户端。',
    );
    app.close();
  });

  test('the pick buttons open the hidden inputs; the recording input refuses text', async () => {
    const { app } = openPage();
    await app.ctx.initialize();
    const clicked = [];
    for (const id of ['transfer-file-input', 'recording-file-input']) {
      app.$(`#${id}`).addEventListener('click', () => clicked.push(id));
    }
    app.$('#pick-transfer').click();
    app.$('#import-recording').click();
    assert.deepEqual(clicked, ['transfer-file-input', 'recording-file-input']);
    app.ctx.importPageFiles([new app.window.File(['x'], 'notes.txt')], 'recording');
    await until(app, () => app.toasts.length > 0, 'the refusal');
    assert.deepEqual(app.toasts, ['请选择录音文件']);
    assert.deepEqual(await records(app), []);
    app.close();
  });
});
