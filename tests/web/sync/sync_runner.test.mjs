// The save chain and the runner: timing under a fake clock, against a real store and the
// loopback server.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { startTestServer } from '../../server/test_server.mjs';
import { decryptNoteBody } from '../../../web/src/vault/note_envelope.js';
import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { OTHER_VAULT_KEY, VAULT_KEY, createDevice, syncRequests } from './support/devices.mjs';
import { createRunnerHarness, flush } from './support/runner_harness.mjs';

const TOKEN = 'runner-token';
let server;

beforeEach(async () => {
  server = await startTestServer({ tokens: [TOKEN] });
});
afterEach(() => server.close());

const harness = (options = {}) =>
  createRunnerHarness({ serverUrl: server.url, token: TOKEN, ...options });
const blankNote = (id, fields = {}) => ({
  id,
  body: '',
  createdAt: 1,
  updatedAt: 1,
  deletedAt: null,
  pinned: false,
  ...fields,
});

async function serverBody(id) {
  const stored = server.vault(await vaultIdForKey(VAULT_KEY)).notes.get(id);
  return stored === undefined ? undefined : decryptNoteBody(stored.body, id, VAULT_KEY);
}

describe('save chain', () => {
  test('typing saves 260 ms after the last keystroke, and syncs only 2.2 s after it', async () => {
    const saves = [];
    const h = await harness({
      wrapStore: (store) => ({
        ...store,
        saveQueuedNote: (note) => (saves.push(note.body), store.saveQueuedNote(note)),
      }),
    });
    h.open(blankNote('n'));
    for (let key = 1; key <= 20; key += 1) {
      h.type('x'.repeat(key));
      h.clock.advance(200);
    }
    assert.deepEqual(saves, [], 'no save while typing');
    h.clock.advance(60);
    await h.state.savePromise;
    await flush();
    assert.deepEqual(saves, ['x'.repeat(20)]);
    // The save armed the sync timer; it honours the quiet time after the last keystroke.
    assert.deepEqual(h.clock.pending(), [2200]);
    h.clock.advance(2199);
    assert.equal(h.state.syncPromise, null);
    h.clock.advance(1);
    await h.settled();
    assert.equal(syncRequests(server).length, 1);
    assert.equal(await serverBody('n'), 'x'.repeat(20));
  });

  test('saves land in call order, one at a time; a failed one does not stop the rest', async () => {
    const order = [];
    const h = await harness({
      wrapStore: (store) => ({
        ...store,
        async saveQueuedNote(note) {
          order.push(`start ${note.body}`);
          await flush();
          order.push(`end ${note.body}`);
          if (note.body === 'bad')
            throw Object.assign(new Error('这篇笔记已彻底删除，不能恢复或编辑'), {
              code: 'note_purged',
            });
          return store.saveQueuedNote(note);
        },
      }),
    });
    const note = blankNote('n', { body: 'one' });
    const first = h.runner.queueLocalSave(note);
    note.body = 'changed after queueing';
    const failing = h.runner.queueLocalSave({ ...note, body: 'bad' });
    const third = h.runner.queueLocalSave({ ...note, body: 'three' });
    assert.equal(h.state.localSaves, 3);
    await first;
    await assert.rejects(failing, { code: 'note_purged' });
    assert.ok(h.state.failedLocalSaves.has('n'));
    await third;
    assert.deepEqual(order, [
      'start one',
      'end one',
      'start bad',
      'end bad',
      'start three',
      'end three',
    ]);
    assert.equal(h.state.localSaves, 0);
    assert.equal(h.state.failedLocalSaves.size, 0, 'a later save of the note clears the failure');
  });

  test('quietTimeRemaining counts from now when the clock was set back', async () => {
    const h = await harness();
    assert.equal(h.runner.quietTimeRemaining(), 0);
    h.state.lastInputAt = h.clock.now();
    h.clock.advance(1000);
    assert.equal(h.runner.quietTimeRemaining(), 1200);
    h.clock.set(h.clock.now() - 3_600_000);
    assert.equal(h.runner.quietTimeRemaining(), 2200);
  });
});

describe('runs', () => {
  test('the sync button during typing runs at once and sends the latest edit', async () => {
    const h = await harness();
    h.open(blankNote('n'));
    h.type('draft');
    h.clock.advance(100);
    h.type('draft, final');
    await h.runner.requestSync({ force: true });
    assert.equal(await serverBody('n'), 'draft, final');
    await flush();
    // The settled text, then the summary of the image pass that follows it.
    assert.deepEqual(h.ui.statuses.slice(-2), [
      ['synced', '文字已安全同步'],
      ['synced', '已安全同步'],
    ]);
    assert.ok(h.ui.toasts.includes('文字笔记已经同步。'));
  });

  test('five requests during a running sync make exactly two exchanges', async () => {
    const h = await harness();
    await h.device.write('n', 'text');
    const held = server.hold();
    const running = h.runner.requestSync({ force: true });
    await held.arrival;
    const joined = [
      h.runner.requestSync(),
      h.runner.requestSync({ quiet: true }),
      h.runner.requestSync({ force: true }),
    ];
    joined.push(h.runner.requestSync(), h.runner.requestSync({ quiet: true }));
    assert.ok(
      joined.every((request) => request === h.state.syncPromise),
      'they join the running run',
    );
    held.release();
    await running;
    assert.deepEqual(h.clock.pending(), [180], 'one follow-up');
    h.clock.advance(180);
    await h.settled();
    h.clock.advance(60_000);
    await h.settled();
    assert.equal(syncRequests(server).length, 2);
  });

  test('an edit while a pass is in its exchange pauses the loop and is saved on top of the new revision', async () => {
    const h = await harness();
    const note = h.open({ ...(await h.device.write('n', 'before')), pinned: true });
    const held = server.hold();
    const running = h.runner.requestSync({ force: true });
    await held.arrival;
    h.type('typed during the exchange');
    held.release();
    await running;

    assert.deepEqual(h.ui.lastStatus(), ['local', '本机已保存']);
    assert.equal(syncRequests(server).length, 1, 'the loop paused after that pass');
    // The editor's save timer, and the next run no sooner than the quiet time after the edit.
    assert.deepEqual(h.clock.pending(), [260, 2200]);
    const stored = await h.device.note('n');
    assert.deepEqual(
      [stored.body, stored.serverRevision, stored.pinned],
      ['typed during the exchange', 1, true],
    );
    const [pending] = await h.device.pending();
    assert.deepEqual(
      [pending.body, pending.baseRevision, pending.baseBody],
      ['typed during the exchange', 1, 'before'],
    );
    assert.notEqual(
      h.state.notes.find((candidate) => candidate.id === 'n'),
      note,
      'memory holds the stored state',
    );
  });

  test('an edit during a pass that brought a deletion stays deleted and unpinned', async () => {
    const other = await createDevice({ deviceId: 'device-b', serverUrl: server.url, token: TOKEN });
    const h = await harness();
    await other.write('n', 'shared');
    await other.sync();
    await h.runner.requestSync({ force: true });
    await other.store.saveQueuedNote({
      ...(await other.note('n')),
      deletedAt: 7_000,
      updatedAt: 7_000,
    });
    await other.sync();

    h.open({ ...(await h.device.note('n')), pinned: true });
    h.clock.advance(10_000);
    const held = server.hold();
    const running = h.runner.requestSync({ force: true });
    await held.arrival;
    h.type('shared, edited');
    held.release();
    await running;
    const stored = await h.device.note('n');
    assert.deepEqual(
      [stored.body, stored.deletedAt, stored.pinned],
      ['shared, edited', 7_000, false],
    );
  });

  test('offline: the status says so, no failure counts and no timer is armed', async () => {
    const h = await harness();
    h.setOnline(false);
    await h.runner.requestSync({ force: true });
    assert.deepEqual(h.ui.lastStatus(), ['offline', '离线，已保存本机']);
    assert.deepEqual(h.ui.toasts, ['当前离线；修改已经安全保存在本机。 ']);
    assert.equal(h.scheduler.state.failures, 0);
    h.runner.scheduleSync(200);
    assert.deepEqual(h.clock.pending(), []);
    assert.equal(server.log.length, 0);
  });

  test('a save failure followed by a sync reports the save and does not contact the server', async () => {
    const h = await harness({
      wrapStore: (store) => ({
        ...store,
        saveQueuedNote: async () => Promise.reject(new Error('local_save_conflict')),
      }),
    });
    h.open(blankNote('n'));
    h.type('will not save');
    await h.runner.requestSync({ force: true });
    assert.deepEqual(h.ui.lastStatus(), ['error', '本机保存尚未完成，请重试']);
    assert.ok(
      h.ui.toasts.includes('本机保存暂时失败，当前编辑仍在窗口中。请勿关闭应用，稍后重试。'),
    );
    assert.equal(server.log.length, 0);
  });

  test('a local commit that keeps losing its race is retried by timer, after the back-off', async () => {
    const other = await createDevice({ deviceId: 'device-b', serverUrl: server.url, token: TOKEN });
    await other.write('n', 'from b');
    await other.sync();
    const h = await harness({
      wrapStore: (store) => ({ ...store, commitNoteSync: async () => false }),
    });
    await h.runner.requestSync({ force: true });
    assert.deepEqual(h.ui.lastStatus(), ['local', '本机内容正在变化，同步确认稍后重试']);
    assert.deepEqual(h.ui.toasts, ['当前内容和待同步队列已保留，稍后继续同步。']);
    // scheduleSync(2000) still waits for the 5 s back-off of the failure just counted.
    assert.deepEqual(h.clock.pending(), [5000]);
    assert.equal(await h.device.cursor(), 0);
    h.clock.advance(5000);
    await h.settled();
    assert.equal(
      syncRequests(server).filter((request) => request.deviceId === 'device-a').length,
      2,
    );
  });

  test('two oversized notes and nothing else: the status names them, and no follow-up is armed', async () => {
    const h = await harness();
    await h.device.write('big-1', 'x'.repeat(1_200_000));
    await h.device.write('big-2', 'y'.repeat(1_200_000));
    await h.runner.requestSync({ force: true });
    assert.deepEqual(h.ui.lastStatus(), ['error', '2 篇笔记过大，请拆分；其他笔记可正常同步']);
    assert.ok(h.ui.toasts.includes('过大的笔记完整保存在本机，未被截断。拆分内容后即可继续同步。'));
    assert.deepEqual(h.clock.pending(), []);
  });

  test('after a run, memory holds every note it wrote as stored: echoes, pulls, merges and conflict copies', async () => {
    const other = await createDevice({ deviceId: 'device-b', serverUrl: server.url, token: TOKEN });
    const h = await harness();
    for (const id of ['merged', 'conflicted']) {
      await h.device.write(id, 'one\ntwo\nthree');
      h.open(await h.device.note(id));
    }
    await h.runner.requestSync({ force: true });
    await other.sync();
    await other.write('merged', 'one\ntwo\nthree, far');
    await other.write('conflicted', 'one\ntheirs\nthree');
    await other.write('pulled', 'from the other device');
    await other.sync();
    await h.device.write('merged', 'near, one\ntwo\nthree');
    await h.device.write('conflicted', 'one\nours\nthree');
    await h.device.write('pushed', 'only here');
    h.clock.advance(10_000);
    await h.runner.requestSync({ force: true });

    const byId = (notes) => [...notes].sort((left, right) => left.id.localeCompare(right.id));
    const stored = byId(await h.device.store.getAllNotes());
    assert.equal(stored.length, 5, 'four notes and one conflict copy');
    assert.deepEqual(byId(h.state.notes), stored);
    assert.equal((await h.device.note('merged')).body, 'near, one\ntwo\nthree, far');
  });

  test('a conflict copy made in a quiet run still shows its toast', async () => {
    const other = await createDevice({ deviceId: 'device-b', serverUrl: server.url, token: TOKEN });
    const h = await harness();
    await h.device.write('n', 'the cat');
    await h.runner.requestSync({ force: true });
    await other.sync();
    await other.write('n', 'the white cat');
    await other.sync();
    await h.device.write('n', 'the black cat');
    h.ui.toasts.length = 0;
    await h.runner.requestSync({ quiet: true });
    assert.deepEqual(h.ui.toasts, [
      '另一台设备同时修改了同一段文字；当前内容未打断，另一个版本已保留。',
    ]);
  });
});

describe('permanent failures hold automatic sync until a manual run', () => {
  const cases = [
    [
      'a vault key the server does not know',
      async () => {
        const owner = await createDevice({
          deviceId: 'owner',
          serverUrl: server.url,
          token: TOKEN,
        });
        await owner.sync();
        return harness({ vaultKey: OTHER_VAULT_KEY });
      },
      ['error', '加密密钥需要确认'],
      ['同步服务记录的加密密钥与本机不一致'],
    ],
    [
      'no vault key',
      async () => {
        const h = await harness();
        await h.device.store.setMeta('vaultKey', '');
        return h;
      },
      ['error', '需要设置云端同步'],
      [],
    ],
    [
      'an address that is neither https nor loopback http',
      async () => {
        const h = await harness();
        await h.device.store.setMeta('serverUrl', 'http://sync.tarnwick.example');
        return h;
      },
      ['error', '需要设置云端同步'],
      [],
    ],
  ];
  for (const [name, setUp, status, toasts] of cases) {
    test(name, async () => {
      const h = await setUp();
      await h.device.write('n', 'pending text');
      const before = (await h.device.pending()).map((op) => op.opId);
      const requests = () => server.requestsTo('/api/sync').length;

      await h.runner.requestSync({ force: true });
      const afterFailure = requests();
      assert.deepEqual(h.ui.lastStatus(), status);
      assert.deepEqual(h.ui.toasts, toasts);
      assert.equal(h.ui.settingsOpened, 1);
      assert.deepEqual(
        (await h.device.pending()).map((op) => op.opId),
        before,
      );
      assert.equal(await h.device.cursor(), 0);

      // Neither the tick nor a timer starts an automatic run now.
      for (let second = 0; second < 120; second += 1) {
        h.clock.advance(1000);
        h.runner.syncTick();
        h.runner.scheduleSync(250);
      }
      await h.settled();
      assert.deepEqual(h.clock.pending(), []);
      assert.equal(requests(), afterFailure);

      await h.runner.requestSync({ force: true });
      assert.equal(
        h.scheduler.state.failures,
        1,
        'the manual run cleared the block before failing again',
      );
      assert.equal(h.ui.settingsOpened, 2);
    });
  }
});

describe('image status', () => {
  function deferredSummary() {
    let resolve;
    const promise = new Promise((settle) => (resolve = settle));
    return { promise, resolve, syncMissingImages: () => promise };
  }

  test('the image summary follows the settled text when nothing changed the status', async () => {
    const images = deferredSummary();
    const h = await harness({ syncMissingImages: images.syncMissingImages });
    await h.runner.requestSync({ force: true });
    assert.deepEqual(h.ui.lastStatus(), ['synced', '文字已安全同步']);
    images.resolve({ downloaded: 0, missing: 2, pending: 2, deferred: 0, errors: [] });
    await flush();
    assert.deepEqual(h.ui.lastStatus(), ['local', '文字已同步，2 张图片等待同步']);
  });

  test('a keystroke after the settled text suppresses it', async () => {
    const images = deferredSummary();
    const h = await harness({ syncMissingImages: images.syncMissingImages });
    h.open(await h.device.write('n', 'stored'));
    await h.runner.requestSync({ force: true });
    h.type('a key');
    images.resolve({ downloaded: 0, missing: 2, pending: 2, deferred: 0, errors: [] });
    await flush();
    assert.deepEqual(h.ui.lastStatus(), ['local', '正在编辑，本机自动保存']);
  });
});
