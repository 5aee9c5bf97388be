// The native upload reconciler over the real native queue, file cache and SQL store (the core
// host), against the loopback relay. Where the native upload worker would move a record, the
// stand-in of support/native_relay.mjs does (or the real worker, once it is built).

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { createNativeUploadReconciler } from '../../../web/src/relay/native_upload_reconciler.js';
import { sealTransferMetadata } from '../../../web/src/relay/relay_envelope.js';
import { transferBaseUrl } from '../../../web/src/relay/transfer_client.js';
import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { coreHostUnavailable } from '../store/support/core_host.mjs';
import {
  finishNativeTransfer,
  openNativeRelay,
  relayPlaintext,
  stageNativeFile,
} from './support/native_relay.mjs';
import { KEY, patternBytes, startRelay } from './support/relay_fixture.mjs';

const MiB = 1_048_576;

const chunkRows = async (native, id) =>
  (
    await native.sql('select', 'SELECT COUNT(*) AS n FROM transfer_chunks WHERE transfer_id = $1', [
      id,
    ])
  )[0].n;

const unavailable = coreHostUnavailable();
// These cases hold a task still in the queue; a built native worker moves it on by itself.
describe('native upload reconciler', { skip: unavailable ?? false }, () => {
  let relay;
  let config;
  let native;
  let uploads;
  before(async () => {
    relay = await startRelay();
    config = relay.config;
  });
  after(() => relay?.server.close());
  beforeEach(async () => {
    native = await openNativeRelay();
    uploads = createNativeUploadReconciler({ store: native.store, call: native.call });
  });
  afterEach(() => native.close());

  const taskOf = async (id) => (await native.call('native_upload_list')).find((t) => t.id === id);
  const queueFile = (id) => join(native.media, 'upload-queue', `${id}.json`);
  const editQueueRecord = async (id, edit) => {
    const record = JSON.parse(await readFile(queueFile(id), 'utf8'));
    await writeFile(queueFile(id), JSON.stringify(edit(record)), { mode: 0o600 });
  };

  test('a staged 20 MiB file goes to the native queue and ends uploaded, cleaned up once', async () => {
    const bytes = patternBytes(20 * MiB, 11);
    const staged = await stageNativeFile(native, config, bytes);
    assert.equal(await chunkRows(native, staged.id), 3);
    const queued = await uploads.enqueue(staged.id, config);
    assert.equal(queued.localState, 'background_uploading');
    assert.equal(queued.nativeOwned, true);
    assert.equal(queued.nativeState, 'queued');
    assert.equal(queued.remoteInitializationAttempted, true);

    await finishNativeTransfer(native, 'upload', staged.id, { config });
    assert.deepEqual(await uploads.synchronize(config), { checked: 1, failures: [] });
    const done = await native.store.getTransfer(staged.id);
    assert.equal(done.localState, 'uploaded');
    assert.equal(done.status, 'ready');
    assert.equal(done.nativeLoaded, bytes.length);
    assert.equal(done.sourceNativeHandle, null);
    assert.equal(await chunkRows(native, staged.id), 0);
    await assert.rejects(native.call('native_file_stat', { handle: staged.sourceNativeHandle }));
    assert.equal(await taskOf(staged.id), undefined);
    assert.ok((await relayPlaintext(relay, staged)).equals(bytes));
    assert.equal(native.sentOf('native_upload_ack').length, 1);
    // An idle queue: nothing more to do, nothing written.
    assert.deepEqual(await uploads.synchronize(config), { checked: 0, failures: [] });
  });

  test('the scope: one native call per change; none without a full configuration, and no list', async () => {
    assert.deepEqual(await uploads.setScope(config), {
      destination: transferBaseUrl(config),
      vaultId: await vaultIdForKey(KEY),
    });
    await uploads.setScope({ ...config });
    assert.equal(native.sentOf('native_upload_set_scope').length, 1);

    const fresh = createNativeUploadReconciler({ store: native.store, call: native.call });
    const empty = { serverUrl: '', serverToken: 'x', vaultKey: KEY };
    assert.deepEqual(await fresh.synchronize(empty), { checked: 0, failures: [] });
    assert.deepEqual(await fresh.synchronize(empty), { checked: 0, failures: [] });
    assert.deepEqual(native.sentOf('native_upload_set_scope').slice(1), [
      { destination: null, vaultId: null },
    ]);
    assert.equal(native.sentOf('native_upload_list').length, 0);
    await assert.rejects(fresh.enqueue(randomUUID(), config), { code: 'upload_scope_mismatch' });
  });

  test('after a failed setScope every method fails with its error until one succeeds', async () => {
    const staged = await stageNativeFile(native, config, patternBytes(1000, 2));
    let failing = true;
    native.hooks.before.push((command) => {
      if (command === 'native_upload_set_scope' && failing) throw 'upload_invalid_request';
    });
    await assert.rejects(uploads.setScope(config), { code: 'upload_invalid_request' });
    for (const attempt of [
      () => uploads.enqueue(staged.id, config),
      () => uploads.synchronize(config),
      () => uploads.pause(staged.id, config),
      () => uploads.cancel(staged.id, config),
    ]) {
      await assert.rejects(attempt(), { code: 'upload_invalid_request' });
    }
    failing = false;
    await uploads.setScope(config);
    assert.equal((await uploads.enqueue(staged.id, config)).localState, 'background_uploading');
  });

  test('missing or disordered chunk rows refuse before any native call', async () => {
    const staged = await stageNativeFile(native, config, patternBytes(9 * MiB, 3));
    await native.sql(
      'execute',
      'DELETE FROM transfer_chunks WHERE transfer_id = $1 AND chunk_index = 0',
      [staged.id],
    );
    await assert.rejects(uploads.enqueue(staged.id, config), {
      code: 'transfer_local_chunk_missing',
      message: '本机密文分块缺失，未启动后台上传',
    });
    assert.deepEqual(native.sentOf('native_upload_enqueue'), []);
    assert.equal((await native.store.getTransfer(staged.id)).remoteInitializationAttempted, false);
  });

  test('an uploaded task whose item has other metadata deletes nothing and stays listed', async () => {
    const staged = await stageNativeFile(native, config, patternBytes(2000, 4));
    await uploads.enqueue(staged.id, config);
    await finishNativeTransfer(native, 'upload', staged.id, { config });
    const other = await sealTransferMetadata({ ...staged.metadata, name: 'other' }, staged, KEY);
    native.hooks.after.push((command, request, answer) => {
      if (command !== 'native_upload_list') return undefined;
      return answer.map((task) =>
        task.id === staged.id
          ? {
              ...task,
              response: {
                ...task.response,
                item: { ...task.response.item, encryptedMetadata: other },
              },
            }
          : task,
      );
    });
    assert.deepEqual(await uploads.synchronize(config), {
      checked: 1,
      failures: [{ id: staged.id, code: 'invalid_transfer_response' }],
    });
    const record = await native.store.getTransfer(staged.id);
    assert.equal(record.localState, 'background_uploading');
    assert.equal(await chunkRows(native, staged.id), 1);
    assert.deepEqual(native.sentOf('native_upload_ack'), []);
    assert.deepEqual(native.sentOf('native_file_discard'), []);
    assert.equal((await taskOf(staged.id)).state, 'uploaded');
  });

  test(
    'pause, then an enqueue mirrors the paused task; only a resume restarts it',
    async () => {
      // The task stays where the test puts it: no worker of this host moves it.
      await native.holdWorkers();
      const staged = await stageNativeFile(native, config, patternBytes(3000, 5));
      await uploads.enqueue(staged.id, config);
      await uploads.pause(staged.id, config);
      let record = await native.store.getTransfer(staged.id);
      assert.deepEqual(
        [record.userPaused, record.nativeState, record.nativePauseReason],
        [true, 'paused', 'user'],
      );
      record = await uploads.enqueue(staged.id, config);
      assert.equal(record.nativeState, 'paused');
      assert.deepEqual(native.sentOf('native_upload_resume'), []);
      record = await uploads.enqueue(staged.id, config, { resume: true });
      assert.equal(native.sentOf('native_upload_resume').length, 1);
      assert.equal(native.sentOf('native_upload_resume')[0].serverToken, config.serverToken);
      assert.deepEqual([record.nativeState, record.userPaused], ['queued', false]);
    },
  );

  test(
    'live task fields: errors by pattern, stale progress, attempts',
    async () => {
      // The task stays where the test puts it: no worker of this host moves it.
      await native.holdWorkers();
      const staged = await stageNativeFile(native, config, patternBytes(5000, 6));
      await uploads.enqueue(staged.id, config);
      const cases = [
        [{ lastError: 'transfer_http_503' }, { lastError: 'transfer_http_503' }],
        [{ lastError: 'Transfer_http_503' }, { lastError: null }],
        [{ lastError: 'transfer:http' }, { lastError: null }],
        [{ lastError: 'a'.repeat(65) }, { lastError: null }],
        [
          { loaded: 1000, transferredLoaded: 3000, progressUpdatedAt: Date.now() - 12_000 },
          { nativeLoaded: 1000, nativeTransferredLoaded: 1000 },
        ],
        [
          { loaded: 1000, transferredLoaded: 3000, progressUpdatedAt: Date.now() },
          { nativeLoaded: 1000, nativeTransferredLoaded: 3000 },
        ],
        [
          { loaded: 1000, transferredLoaded: 6000, progressUpdatedAt: Date.now() },
          { nativeTransferredLoaded: 1000 },
        ],
        [{ loaded: 9000 }, { nativeLoaded: 0 }],
        [
          { state: 'paused', pauseReason: 'scope' },
          { userPaused: false, nativePauseReason: 'scope' },
        ],
        [
          { state: 'waiting_network', attempts: 3 },
          { nativeAttempts: 3, nativeState: 'waiting_network' },
        ],
      ];
      let fields = {};
      native.hooks.after.push((command, request, answer) =>
        command === 'native_upload_list'
          ? answer.map((task) => (task.id === staged.id ? { ...task, ...fields } : task))
          : undefined,
      );
      for (const [given, expected] of cases) {
        fields = given;
        assert.deepEqual(await uploads.synchronize(config), { checked: 1, failures: [] });
        const record = await native.store.getTransfer(staged.id);
        for (const [key, value] of Object.entries(expected)) {
          assert.equal(record[key], value, `${JSON.stringify(given)}: ${key}`);
        }
      }
    },
  );

  test(
    'a task the queue cancelled by itself cancels the record and is acknowledged once stopped',
    async () => {
      // The task stays where the test puts it: no worker of this host moves it.
      await native.holdWorkers();
      const staged = await stageNativeFile(native, config, patternBytes(100, 7));
      await uploads.enqueue(staged.id, config);
      await editQueueRecord(staged.id, (record) => ({
        ...record,
        state: 'cancelled',
        epoch: record.epoch + 1,
      }));
      let stopped = false;
      native.hooks.after.push((command, request, answer) =>
        command === 'native_upload_list'
          ? answer.map((task) =>
              task.id === staged.id ? { ...task, transportStopped: stopped } : task,
            )
          : undefined,
      );
      await uploads.synchronize(config);
      let record = await native.store.getTransfer(staged.id);
      assert.deepEqual(
        [record.localState, record.lastError, record.userPaused, record.nativeTransportStopped],
        ['cancelled', 'recording_cancelled', true, false],
      );
      assert.deepEqual(native.sentOf('native_upload_ack'), []);
      stopped = true;
      await uploads.synchronize(config);
      record = await native.store.getTransfer(staged.id);
      assert.equal(record.nativeTransportStopped, true);
      assert.equal(native.sentOf('native_upload_ack').length, 1);
      assert.equal(await taskOf(staged.id), undefined);
    },
  );

  test('a cancel after the upload finished acknowledges it and leaves chunks and source alone', async () => {
    const staged = await stageNativeFile(native, config, patternBytes(100, 8));
    await uploads.enqueue(staged.id, config);
    await finishNativeTransfer(native, 'upload', staged.id, { config });
    const answer = await uploads.cancel(staged.id, config);
    assert.equal(answer.state, 'uploaded');
    const record = await native.store.getTransfer(staged.id);
    assert.equal(record.localState, 'cancelled');
    assert.equal(record.nativeState, 'uploaded');
    assert.equal(await chunkRows(native, staged.id), 1);
    await native.call('native_file_stat', { handle: staged.sourceNativeHandle });
    assert.equal(native.sentOf('native_upload_ack').length, 1);
    assert.equal(await taskOf(staged.id), undefined);
  });

  test(
    'a cancel during an enqueue waits for it, then cancels what it left',
    async () => {
      // The task stays where the test puts it: no worker of this host moves it.
      await native.holdWorkers();
      const cases = [
        // Held on the queue's answer to the enqueue: the task exists and is cancelled.
        ['native_upload_enqueue', 'after', null],
        // Held before the list: the enqueue finds the record being cancelled and submits nothing.
        ['native_upload_list', 'before', '任务正在取消，未重新提交'],
      ];
      for (const [command, side, refusal] of cases) {
        const staged = await stageNativeFile(native, config, patternBytes(100, 9));
        await uploads.setScope(config);
        const enqueues = native.sentOf('native_upload_enqueue').length;
        let release;
        let arrived;
        const arrival = new Promise((resolve) => (arrived = resolve));
        const held = new Promise((resolve) => (release = resolve));
        const hook = async (name) => {
          if (name !== command) return undefined;
          native.hooks[side].splice(native.hooks[side].indexOf(hook), 1);
          arrived();
          await held;
          return undefined;
        };
        native.hooks[side].push(hook);
        const order = [];
        const enqueued = uploads.enqueue(staged.id, config).then(
          (value) => (order.push('enqueue'), { value }),
          (error) => (order.push('enqueue'), { error }),
        );
        await arrival;
        const cancelled = uploads.cancel(staged.id, config).finally(() => order.push('cancel'));
        release();
        const outcome = await enqueued;
        const answer = await cancelled;
        assert.deepEqual(order, ['enqueue', 'cancel'], 'the cancel waited for the enqueue');
        assert.equal(answer.state, 'cancelled');
        assert.equal(answer.transportStopped, true);
        if (refusal) {
          assert.equal(outcome.error?.message, refusal);
          assert.equal(answer.notEnqueued, true, 'a cancellation marker stands for the id');
          assert.deepEqual(native.sentOf('native_upload_enqueue').slice(enqueues), []);
        } else {
          // The enqueue itself turned to the cancel branch once the cancel had begun.
          assert.ok(outcome.value);
          assert.equal(native.sentOf('native_upload_enqueue').length, enqueues + 1);
        }
        const record = await native.store.getTransfer(staged.id);
        assert.deepEqual(
          [record.localState, record.userPaused, record.submitRequested],
          ['cancelled', true, false],
        );
        assert.equal(await taskOf(staged.id), undefined, 'acknowledged');
      }
    },
  );

  test('a task with an id that is no transfer id is reported, and the others still fold', async () => {
    const staged = await stageNativeFile(native, config, patternBytes(100, 10));
    await uploads.enqueue(staged.id, config);
    native.hooks.after.push((command, request, answer) =>
      command === 'native_upload_list' ? [{ ...answer[0], id: 'NOT-AN-ID' }, ...answer] : undefined,
    );
    assert.deepEqual(await uploads.synchronize(config), {
      checked: 2,
      failures: [{ id: null, code: 'native_upload_reconciliation_failed' }],
    });
  });
});
