// Deleting relay files and recordings against the loopback relay, over the IndexedDB store: what
// the relay is asked in which order, the states a record passes, the retry rule, and the texts of
// a card under deletion and the render hold.

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { IDBFactory } from '../../../web/node_modules/fake-indexeddb/build/esm/index.js';

import { TransferError } from '../../../web/src/native/transfer_error.js';
import { createTransferClient, transferBaseUrl } from '../../../web/src/relay/transfer_client.js';
import { createTransferDatabase } from '../../../web/src/relay/transfer_database.js';
import {
  createRenderHold,
  createTransferDeletion,
  deleteErrorCode,
  deleteStatusText,
  deletionStatusText,
} from '../../../web/src/relay/transfer_deletion.js';
import { createIdbTransferStore } from '../../../web/src/relay/transfer_store.js';
import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { KEY, patternBytes, sealFile, startRelay, uploadSealed } from './support/relay_fixture.mjs';

const NOW = 1_800_000_000_000;
const DEDUP_TOKEN = `twrd1.${'A'.repeat(43)}`;

let relay;
let config;
before(async () => {
  relay = await startRelay();
  config = relay.config;
});
after(() => relay.server.close());

/** A record as the store holds it once its file reached the relay. */
async function relayRecord(sealed, fields = {}) {
  return {
    ...sealed.descriptor,
    destination: transferBaseUrl(config),
    vaultId: await vaultIdForKey(KEY),
    metadata: sealed.metadata,
    localState: 'uploaded',
    status: 'ready',
    ...fields,
  };
}

/** A deletion over a fresh store, with hooks that log what they were asked. */
function setup({ online = true, stopped = true, options = {} } = {}) {
  const store = createIdbTransferStore({
    database: createTransferDatabase(() => new IDBFactory()),
  });
  const hooks = [];
  const states = [];
  const net = { online };
  const clock = { t: NOW };
  const deletion = createTransferDeletion({
    store,
    getConfig: () => config,
    assertScope: (given) => {
      if (given !== config) throw new TransferError('换了', 'transfer_scope_changed');
      return config;
    },
    stop: async (record) => {
      hooks.push(['stop', record.id]);
      return { transportStopped: stopped };
    },
    cleanup: async (record) => {
      hooks.push(['cleanup', record.id, record.localDeleteState]);
    },
    now: () => clock.t,
    isOnline: () => net.online,
    onChange: async () => {},
    ...options,
  });
  const watch = async (id) => {
    const seen = [];
    const original = store.patchTransfer;
    store.patchTransfer = async (...args) => {
      await original(...args);
      if (args[0] === id) {
        const state = (await store.getTransfer(id)).localDeleteState;
        if (seen[seen.length - 1] !== state) seen.push(state);
      }
    };
    return seen;
  };
  return { store, deletion, hooks, states, net, clock, watch };
}

const relayCalls = (id) =>
  relay.server.log
    .filter(
      (entry) =>
        entry.path.startsWith(`/api/transfers/${id}`) ||
        (entry.path === '/api/transfers' && entry.method === 'POST' && entry.text.includes(id)),
    )
    .map(
      (entry) => `${entry.method} ${entry.path.replace(`/api/transfers`, '').replace(id, 'ID')}`,
    );

async function onRelay(kind = 'transfer', extra = {}) {
  const sealed = await sealFile(patternBytes(1000, 7), { kind });
  if (extra.dedupToken) sealed.descriptor.dedupToken = extra.dedupToken;
  await uploadSealed(createTransferClient({ config }).request, sealed);
  return sealed;
}

describe('deleting a relay file', () => {
  test('a draft that never reached the relay is cleaned offline without any request', async () => {
    const { store, deletion, hooks, watch } = setup({ online: false });
    const id = randomUUID();
    const draft = { id, kind: 'transfer', localState: 'staging_failed', byteLength: 3 };
    const seen = await watch(id);
    const before = relay.server.log.length;
    assert.deepEqual(await deletion.request(draft), { complete: true, canonicalSkipped: false });
    assert.equal(relay.server.log.length, before);
    assert.deepEqual(hooks, [
      ['stop', id],
      ['cleanup', id, 'cleaning'],
    ]);
    const stored = await store.getTransfer(id);
    assert.equal(stored.status, 'deleted');
    assert.equal(stored.localDeleteOriginalState, 'staging_failed');
    assert.deepEqual(seen, ['stopping', 'cleaning', 'complete']);
  });

  test('offline it waits 4 s for the network; online it deletes and cleans', async () => {
    const { store, deletion, hooks, net, clock, watch } = setup({ online: false });
    const sealed = await onRelay();
    const record = await relayRecord(sealed);
    await store.putTransfer(record);
    const seen = await watch(record.id);
    assert.deepEqual(await deletion.request(record), {
      pending: true,
      waitingNetwork: true,
      transportStopped: true,
    });
    let stored = await store.getTransfer(record.id);
    assert.equal(stored.localDeleteState, 'waiting_network');
    assert.equal(stored.localDeleteNextAt, NOW + 4000);
    assert.equal(stored.localState, 'cancelled');
    assert.equal(stored.userPaused, true);
    assert.deepEqual(relayCalls(record.id), ['POST ', 'PUT /ID/chunks/0', 'POST /ID/complete']);

    net.online = true;
    assert.deepEqual(await deletion.resume(record.id), { deferred: true }, 'not due before 4 s');
    clock.t += 4000;
    assert.deepEqual(await deletion.resume(record.id), { complete: true, canonicalSkipped: false });
    assert.deepEqual(relayCalls(record.id).slice(3), ['GET /ID', 'DELETE /ID', 'GET /ID']);
    stored = await store.getTransfer(record.id);
    assert.equal(stored.status, 'deleted');
    assert.equal(stored.localDeleteState, 'complete');
    assert.equal(stored.localCleanedAt, NOW + 4000);
    assert.equal(stored.downloadState, 'cancelled');
    assert.deepEqual(seen, [
      'stopping',
      'waiting_network',
      'stopping',
      'requesting_server',
      'cleaning',
      'complete',
    ]);
    assert.deepEqual(hooks.at(-1), ['cleanup', record.id, 'cleaning']);
    assert.deepEqual(await deletion.resume(record.id), { complete: true });
  });

  test('a relay that does not know the id: created with the descriptor, then deleted', async () => {
    const { store, deletion } = setup();
    const sealed = await sealFile(patternBytes(500, 3));
    const record = await relayRecord(sealed, { localState: 'background_uploading', status: null });
    await store.putTransfer(record);
    assert.deepEqual(await deletion.request(record), { complete: true, canonicalSkipped: false });
    assert.deepEqual(relayCalls(record.id), ['GET /ID', 'POST ', 'DELETE /ID', 'GET /ID']);
    const created = JSON.parse(relay.server.requestsTo('/api/transfers', 'POST').at(-1).text);
    assert.deepEqual(created, sealed.descriptor);
  });

  test('without a descriptor a 404 blocks; three failures wait for a forced pass', async () => {
    const { store, deletion, clock } = setup();
    const id = randomUUID();
    const record = {
      id,
      kind: 'transfer',
      destination: transferBaseUrl(config),
      vaultId: await vaultIdForKey(KEY),
      remoteInitializationAttempted: true,
      localState: 'pending',
    };
    await store.putTransfer(record);
    await assert.rejects(deletion.request(record), { code: 'transfer_delete_descriptor_missing' });
    let stored = await store.getTransfer(id);
    assert.equal(stored.localDeleteState, 'blocked');
    assert.equal(stored.localDeleteLastError, 'transfer_delete_descriptor_missing');
    assert.deepEqual([stored.localDeleteAttempts, stored.localDeleteNextAt], [1, NOW + 5000]);
    clock.t += 5000;
    await assert.rejects(deletion.resume(id), { code: 'transfer_delete_descriptor_missing' });
    stored = await store.getTransfer(id);
    assert.deepEqual([stored.localDeleteAttempts, stored.localDeleteNextAt], [2, clock.t + 30_000]);
    clock.t += 30_000;
    await assert.rejects(deletion.resume(id));
    stored = await store.getTransfer(id);
    assert.deepEqual([stored.localDeleteAttempts, stored.localDeleteNextAt], [3, null]);

    const gets = () => relay.server.requestsTo(`/api/transfers/${id}`, 'GET').length;
    const before = gets();
    clock.t += 3_600_000;
    await deletion.resumeDue();
    assert.equal(deletion.size, 0, 'resumeDue starts nothing for it');
    assert.deepEqual(await deletion.resume(id), { deferred: true });
    assert.equal(gets(), before);
    await assert.rejects(deletion.resume(id, { force: true }));
    stored = await store.getTransfer(id);
    assert.equal(stored.localDeleteAttempts, 1, 'a forced pass starts the count again');
    assert.equal(gets(), before + 1);
  });

  test('a DELETE answered but not applied waits for the relay; the next pass sends it again', async () => {
    const { store, deletion, clock } = setup();
    const sealed = await onRelay();
    const record = await relayRecord(sealed);
    await store.putTransfer(record);
    relay.server.fault({
      method: 'DELETE',
      path: `/api/transfers/${record.id}`,
      status: 204,
      body: '',
    });
    assert.deepEqual(await deletion.request(record), {
      pending: true,
      waitingServer: true,
      transportStopped: true,
    });
    const stored = await store.getTransfer(record.id);
    assert.equal(stored.localDeleteState, 'waiting_server');
    assert.equal(stored.localDeleteNextAt, NOW + 4000);
    clock.t += 4000;
    const started = [];
    await deletion.resumeDue();
    started.push(deletion.has(record.id));
    const pass = deletion.resume(record.id);
    assert.equal(pass, deletion.resume(record.id), 'two resumes share the running pass');
    assert.deepEqual(await pass, { complete: true, canonicalSkipped: false });
    assert.deepEqual(started, [true]);
    assert.equal(relay.server.requestsTo(`/api/transfers/${record.id}`, 'DELETE').length, 2);
  });

  test('a transport still stopping keeps the record waiting, nothing cleaned', async () => {
    const { store, deletion, hooks } = setup({ stopped: false });
    const sealed = await onRelay();
    const record = await relayRecord(sealed);
    await store.putTransfer(record);
    const result = await deletion.request(record);
    assert.deepEqual(result, { pending: true, waitingServer: false, transportStopped: false });
    assert.equal((await store.getTransfer(record.id)).localDeleteState, 'stopping');
    assert.ok(!hooks.some(([hook]) => hook === 'cleanup'));
  });

  test('a record of another sync space is refused and blocks', async () => {
    const { store, deletion } = setup();
    const sealed = await onRelay();
    const record = await relayRecord(sealed, { vaultId: 'twv1.BBBBBBBBBBBBBBBBBBBBBBBB' });
    await store.putTransfer(record);
    await assert.rejects(deletion.request(record), {
      code: 'transfer_scope_changed',
      message: '这份材料属于原同步空间。请回到原空间后继续删除，未改动原文件。',
    });
    assert.equal((await store.getTransfer(record.id)).localDeleteRequested, undefined);
    await store.patchTransfer(record.id, {
      localDeleteRequested: true,
      localDeleteState: 'stopping',
    });
    await assert.rejects(deletion.resume(record.id), { code: 'transfer_scope_changed' });
    const stored = await store.getTransfer(record.id);
    assert.equal(stored.localDeleteState, 'blocked');
    assert.equal(stored.localDeleteLastError, 'transfer_scope_changed');
  });

  test('only files and recordings, of the allowed kinds', async () => {
    const { deletion } = setup({ options: { kinds: ['recording'] } });
    for (const kind of ['transfer', 'note']) {
      await assert.rejects(deletion.request({ id: randomUUID(), kind }), {
        code: 'recording_delete_invalid',
        message: '此材料不能通过这个入口删除。',
      });
    }
    await assert.rejects(deletion.request({ id: 'NOT-AN-ID', kind: 'recording' }), {
      code: 'invalid_transfer_id',
    });
  });
});

describe('deleting a recording', () => {
  test('the processing delete control, with its request id stored', async () => {
    const ids = [randomUUID()];
    const { store, deletion } = setup({ options: { uuid: () => ids[0] } });
    const sealed = await onRelay('recording');
    const record = await relayRecord(sealed);
    await store.putTransfer(record);
    assert.deepEqual(await deletion.request(record), { complete: true, canonicalSkipped: false });
    assert.deepEqual(relayCalls(record.id).slice(3), [
      'GET /ID',
      'POST /ID/processing/delete',
      'GET /ID',
    ]);
    const control = JSON.parse(
      relay.server.requestsTo(`/api/transfers/${record.id}/processing/delete`)[0].text,
    );
    assert.deepEqual(control, { requestId: ids[0], controlRevision: 0 });
    assert.deepEqual((await store.getTransfer(record.id)).localDeleteRequest, control);
  });

  test('a gone answer to the delete control fails the pass; nothing is cleaned', async () => {
    const { store, deletion, hooks } = setup();
    const sealed = await onRelay('recording');
    const record = await relayRecord(sealed);
    await store.putTransfer(record);
    relay.server.fault({
      method: 'POST',
      path: `/api/transfers/${record.id}/processing/delete`,
      status: 410,
      body: { error: '文件已到期或已删除', code: 'transfer_expired' },
    });
    await assert.rejects(deletion.request(record), { code: 'transfer_expired', status: 410 });
    assert.deepEqual(relayCalls(record.id).slice(3), ['GET /ID', 'POST /ID/processing/delete']);
    const stored = await store.getTransfer(record.id);
    assert.equal(stored.localDeleteState, 'blocked');
    assert.equal(stored.localDeleteLastError, 'transfer_expired');
    assert.equal(stored.localDeleteAttempts, 1);
    assert.ok(!hooks.some(([hook]) => hook === 'cleanup'));
  });

  test('a duplicate of another recording completes as skipped with the canonical id', async () => {
    const { store, deletion } = setup();
    const canonical = await onRelay('recording', { dedupToken: DEDUP_TOKEN });
    const sealed = await sealFile(patternBytes(800, 9), { kind: 'recording' });
    sealed.descriptor.dedupToken = DEDUP_TOKEN;
    const record = await relayRecord(sealed, { dedupToken: DEDUP_TOKEN, localState: 'pending' });
    await store.putTransfer(record);
    assert.deepEqual(await deletion.request(record), { complete: true, canonicalSkipped: true });
    const stored = await store.getTransfer(record.id);
    assert.equal(stored.localDeleteCanonicalSkipped, true);
    assert.equal(stored.canonicalId, canonical.shape.id);
    assert.equal(
      relay.server.requestsTo(`/api/transfers/${canonical.shape.id}`, 'DELETE').length,
      0,
    );
  });
});

test('delete error codes', () => {
  const cases = [
    ['upload_scope_mismatch', 'upload_scope_mismatch'],
    ['native_operation_failed', 'native_operation_failed'],
    ['recording_' + 'a'.repeat(65), 'recording_' + 'a'.repeat(65)],
    ['recording_' + 'a'.repeat(66), 'transfer_delete_unconfirmed'],
    ['upload_Scope', 'transfer_delete_unconfirmed'],
    ['sync_failed', 'transfer_delete_unconfirmed'],
    ['transfer_', 'transfer_delete_unconfirmed'],
    [undefined, 'transfer_delete_unconfirmed'],
  ];
  for (const [code, expected] of cases) assert.equal(deleteErrorCode({ code }), expected, code);
  assert.equal(deleteErrorCode(null), 'transfer_delete_unconfirmed');
});

test('the lines of a card under deletion', () => {
  const file = (fields) => ({ kind: 'transfer', localDeleteRequested: true, ...fields });
  const recording = (fields) => ({ ...file(fields), kind: 'recording' });
  const untouched = '原文件、成品笔记和已另存副本';
  const running = `删除请求已保存，不会继续上传。传输安全停止且云端删除确认后，才清理Tarnwick缓存；原文件和已另存副本保留。`;
  const cases = [
    [
      { kind: 'transfer' },
      { submitting: true },
      ['正在保存删除请求', `正在提交删除；${untouched}不受影响。`, false],
    ],
    [
      { kind: 'transfer' },
      { submitting: true, online: false },
      ['正在保存删除请求', '当前离线，正在保存删除请求并停止后续上传。', false],
    ],
    [
      file({ localDeleteState: 'blocked' }),
      { online: false },
      [
        '已停止上传，等待联网删除',
        `删除请求已记住，不会自动恢复上传。联网后可重试确认云端删除；确认前Tarnwick副本暂时保留，${untouched}不受影响。`,
        true,
      ],
    ],
    [
      file({ localDeleteState: 'cleaning' }),
      { online: false },
      [
        '正在清理Tarnwick副本',
        '正在清理本机临时缓存；不会删除原文件、成品笔记或已另存副本。',
        false,
      ],
    ],
    [
      recording({ localDeleteState: 'blocked', localDeleteLastError: 'transfer_scope_changed' }),
      {},
      [
        '删除尚未确认，可重试',
        `此录音属于原同步空间，请切回原空间后重试删除。不会恢复上传，${untouched}保留。`,
        true,
      ],
    ],
    [
      file({ localDeleteState: 'blocked', localDeleteLastError: 'transfer_scope_changed' }),
      { running: true },
      [
        '删除尚未完成，可重试',
        `此文件属于原同步空间，请切回原空间后重试删除。不会恢复上传，${untouched}保留。`,
        false,
      ],
    ],
    [
      file({ localDeleteState: 'blocked', localDeleteLastError: 'transfer_http_403' }),
      {},
      [
        '删除尚未完成，可重试',
        `请检查原同步空间的连接设置，再重试删除。不会恢复上传，${untouched}保留。`,
        true,
      ],
    ],
    [
      file({ localDeleteState: 'blocked', localDeleteLastError: 'transfer_http_500' }),
      {},
      [
        '删除尚未完成，可重试',
        `删除确认暂未完成，Tarnwick副本仍保留；不会恢复上传。请重试删除，${untouched}不受影响。`,
        true,
      ],
    ],
    [
      file({ localDeleteState: 'waiting_network' }),
      {},
      [
        '等待联网确认删除',
        `删除请求已记住，不会自动恢复上传。网络恢复后会继续确认，也可重试删除；确认前Tarnwick副本暂时保留，${untouched}不受影响。`,
        true,
      ],
    ],
    [file({ localDeleteState: 'stopping' }), {}, ['正在安全停止并删除文件', running, false]],
    [recording({ localDeleteState: 'stopping' }), {}, ['正在安全删除录音', running, false]],
    [
      recording({ localDeleteState: 'waiting_server' }),
      {},
      ['正在等待安全停止并删除原材料', running, false],
    ],
    [file({ localDeleteState: 'waiting_server' }), {}, ['正在确认云端删除', running, false]],
    [
      recording({ localDeleteState: 'requesting_server' }),
      {},
      ['正在确认云端删除', running, false],
    ],
  ];
  for (const [record, options, [label, detail, retry]] of cases) {
    assert.deepEqual(
      deleteStatusText(record, options),
      { label, detail, retry },
      JSON.stringify([record, options]),
    );
  }
  assert.equal(deletionStatusText, deleteStatusText);
});

test('the render hold defers renders between press and release', () => {
  const timers = new Map();
  let next = 0;
  let renders = 0;
  const hold = createRenderHold({
    render: () => (renders += 1),
    setTimer: (fn, ms) => {
      next += 1;
      timers.set(next, { fn, ms });
      return next;
    },
    clearTimer: (id) => timers.delete(id),
  });
  const fire = (ms) => {
    for (const [id, timer] of [...timers]) {
      if (timer.ms === ms) {
        timers.delete(id);
        timer.fn();
      }
    }
  };
  assert.equal(hold.defer(), false);
  hold.begin(0);
  assert.equal(hold.defer(), true);
  hold.end(7);
  assert.deepEqual(
    [...timers.values()].map((t) => t.ms),
    [2000],
    'another pointer ends nothing',
  );
  hold.end(0);
  assert.deepEqual([...timers.values()].map((t) => t.ms).sort(), [0, 2000]);
  fire(0);
  assert.equal(renders, 1, 'the skipped render runs right after');
  assert.equal(timers.size, 0);
  assert.equal(hold.defer(), false);
  hold.begin(1);
  fire(2000);
  assert.equal(renders, 1, 'nothing was deferred');
  hold.begin(2);
  hold.defer();
  hold.release();
  assert.equal(renders, 2);
});
