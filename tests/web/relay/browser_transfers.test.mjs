// Browser uploads and downloads against the loopback relay, over the IndexedDB store. Waits are
// recorded instead of slept: the retry schedule is what the run asks for, not the time it took.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import { IDBFactory } from '../../../web/node_modules/fake-indexeddb/build/esm/index.js';

import { TransferError } from '../../../web/src/native/transfer_error.js';
import { downloadTransfer } from '../../../web/src/relay/browser_download.js';
import {
  isRetryableTransferError,
  retryDelayMs,
  runBrowserUpload,
  waitOrAbort,
} from '../../../web/src/relay/browser_upload.js';
import { RELAY_CHUNK_SIZE } from '../../../web/src/relay/relay_shape.js';
import { stageTransfer } from '../../../web/src/relay/staging.js';
import { transferBaseUrl } from '../../../web/src/relay/transfer_client.js';
import { createTransferDatabase } from '../../../web/src/relay/transfer_database.js';
import { createIdbTransferStore } from '../../../web/src/relay/transfer_store.js';
import { KEY, patternBytes, startRelay } from './support/relay_fixture.mjs';

const ZERO_ID = '00000000-0000-0000-0000-000000000000';

const fails = (code) => (error) => {
  assert.ok(error instanceof TransferError, `${error?.name}: ${error?.message}`);
  assert.equal(error.code, code);
  return true;
};

const source = (bytes) => ({
  name: 'upload.bin',
  mime: 'application/octet-stream',
  byteLength: bytes.length,
  read: async (start, end) => bytes.slice(start, end),
});

test('the retry schedule: 1 s doubling plus a fixed jitter, at most 30 s', () => {
  assert.deepEqual(
    [1, 2, 3].map((n) => retryDelayMs(ZERO_ID, n)),
    [1221, 2222, 4223],
  );
  const id = '6f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0';
  const delays = [1, 2, 3, 4, 5, 6, 7].map((n) => retryDelayMs(id, n));
  for (const [i, base] of [1000, 2000, 4000, 8000, 16000].entries()) {
    assert.ok(delays[i] >= base && delays[i] <= base + 250, `${delays[i]}`);
  }
  assert.deepEqual(delays.slice(5), [30000, 30000]);
  assert.equal(retryDelayMs(id, 3), retryDelayMs(id, 3));
});

test('which failures are retried', () => {
  const cases = [
    [new TransferError('', 'transfer_network_error'), true],
    [new TransferError('', 'transfer_interrupted'), true],
    [new TransferError('', 'transfer_http_408', 408), true],
    [new TransferError('', 'transfer_http_429', 429), true],
    [new TransferError('', 'transfer_unavailable', 503), true],
    [new TransferError('', 'transfer_http_599', 599), true],
    [new TransferError('', 'transfer_http_404', 404), false],
    [new TransferError('', 'transfer_expired', 410), false],
    [new Error('x'), false],
  ];
  for (const [error, retried] of cases)
    assert.equal(isRetryableTransferError(error), retried, error.code);
});

test('waitOrAbort ends with an abort, also one signalled before', async () => {
  await assert.rejects(waitOrAbort(10, AbortSignal.abort()), fails('transfer_interrupted'));
  const controller = new AbortController();
  const waiting = waitOrAbort(600_000, controller.signal);
  controller.abort();
  await assert.rejects(waiting, (error) => error.message === '上传已暂停');
});

describe('against the loopback relay', () => {
  let relay;
  let store;
  let waits;
  const wait = async (ms) => {
    waits.push(ms);
  };
  before(async () => {
    relay = await startRelay();
  });
  after(() => relay.server.close());
  beforeEach(() => {
    store = createIdbTransferStore({ database: createTransferDatabase(() => new IDBFactory()) });
    waits = [];
  });

  const stage = (bytes, fields = {}) =>
    stageTransfer({
      source: source(bytes),
      vaultKey: KEY,
      store,
      destination: transferBaseUrl(relay.config),
      ...fields,
    });
  const upload = (id, fields = {}) =>
    runBrowserUpload({ id, config: relay.config, store, wait, maxFailures: 8, ...fields });
  const puts = (id, index) =>
    relay.server.requestsTo(`/api/transfers/${id}/chunks/${index}`, 'PUT');

  test('a two-chunk upload goes through one 503 on chunk 1 and the file comes back whole', async () => {
    const bytes = patternBytes(RELAY_CHUNK_SIZE + 1000, 3);
    const { id } = await stage(bytes);
    relay.server.fault({ path: `/api/transfers/${id}/chunks/1`, method: 'PUT', status: 503 });
    const events = [];
    const record = await upload(id, { onProgress: (event) => events.push(event.phase) });
    assert.deepEqual(
      [
        record.localState,
        record.status,
        record.uploadRetryAttempts,
        record.uploadLoaded,
        record.lastError,
      ],
      ['uploaded', 'ready', 0, bytes.length, null],
    );
    assert.deepEqual(await store.getTransfer(id), record);
    assert.deepEqual(waits, [retryDelayMs(id, 1)]);
    assert.deepEqual([puts(id, 0).length, puts(id, 1).length], [1, 2]);
    assert.ok(events.includes('waiting_network') && events.at(-1) === 'ready');

    const pieces = [];
    const item = await downloadTransfer({
      id,
      config: relay.config,
      writeChunk: (plain) => pieces.push(plain),
    });
    assert.equal(item.status, 'ready');
    assert.ok(Buffer.concat(pieces).equals(Buffer.from(bytes)), 'the file is byte-identical');
  });

  test('a chunk the relay stored without answering is not sent again', async () => {
    const { id } = await stage(patternBytes(100, 4));
    relay.server.fault({ path: `/api/transfers/${id}/chunks/0`, method: 'PUT', drop: true });
    const record = await upload(id);
    assert.equal(record.localState, 'uploaded');
    assert.equal(puts(id, 0).length, 1);
    assert.equal(relay.server.requestsTo(`/api/transfers/${id}`, 'GET').length, 1);
  });

  test('a server wait of 45 s ends the run deferred; the next run waits for it', async () => {
    const { id } = await stage(patternBytes(100, 5));
    relay.server.fault({
      path: '/api/transfers',
      method: 'POST',
      status: 429,
      headers: { 'Retry-After': '45' },
    });
    const before = Date.now();
    await assert.rejects(upload(id), fails('transfer_retry_deferred'));
    const record = await store.getTransfer(id);
    assert.ok(
      record.serverRetryAt >= before + 45_000 && record.serverRetryAt <= Date.now() + 45_000,
    );
    assert.deepEqual(
      [
        record.localState,
        record.uploadRetryable,
        record.nextAttemptAt,
        record.lastError,
        record.uploadPhase,
      ],
      ['pending', true, record.serverRetryAt, 'transfer_http_429', null],
    );
    assert.deepEqual(waits, []);
    const creates = relay.server.requestsTo('/api/transfers', 'POST').length;
    await assert.rejects(
      upload(id, { resume: false }),
      (error) =>
        error.code === 'transfer_retry_deferred' &&
        error.message === '服务器要求稍后再试，已保留上传进度',
    );
    assert.equal(relay.server.requestsTo('/api/transfers', 'POST').length, creates);
  });

  test('a server wait over a day blocks automatic runs', async () => {
    const { id } = await stage(patternBytes(100, 6));
    relay.server.fault({
      path: '/api/transfers',
      method: 'POST',
      status: 503,
      headers: { 'Retry-After': String(25 * 3600) },
    });
    await assert.rejects(upload(id), fails('transfer_unavailable'));
    const record = await store.getTransfer(id);
    assert.deepEqual(
      [record.localState, record.uploadRetryable, record.nextAttemptAt],
      ['pending', false, null],
    );
    assert.ok(record.serverRetryAt > Date.now() + 24 * 3600_000);
  });

  test('eight failures in a row stop automatic runs; only a resume runs the file again', async () => {
    const id = ZERO_ID;
    await stage(patternBytes(100, 7), { id });
    for (let i = 0; i < 8; i += 1) {
      relay.server.fault({ path: `/api/transfers/${id}/chunks/0`, method: 'PUT', status: 500 });
    }
    await assert.rejects(upload(id), fails('transfer_http_500'));
    assert.deepEqual(waits.slice(0, 3), [1221, 2222, 4223]);
    assert.equal(waits.length, 7);
    const blocked = await store.getTransfer(id);
    assert.deepEqual(
      [blocked.localState, blocked.uploadRetryable, blocked.uploadRetryAttempts, blocked.lastError],
      ['pending', false, 8, 'transfer_http_500'],
    );
    await assert.rejects(upload(id, { resume: false }), fails('transfer_retry_exhausted'));
    assert.equal(puts(id, 0).length, 8);
    const record = await upload(id, { resume: true });
    assert.equal(record.localState, 'uploaded');
  });

  test('a failure that is not retried ends the run; an expired file is recorded so', async () => {
    const { id } = await stage(patternBytes(100, 8));
    relay.server.fault({
      path: '/api/transfers',
      method: 'POST',
      status: 410,
      body: { code: 'transfer_expired' },
    });
    await assert.rejects(upload(id), fails('transfer_expired'));
    assert.equal((await store.getTransfer(id)).localState, 'expired');
    await assert.rejects(upload(id), fails('transfer_upload_changed'));
  });

  test('the checks before a run', async () => {
    const missing = '6f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f9';
    await assert.rejects(upload(missing), fails('transfer_staging_incomplete'));
    const { id } = await stage(patternBytes(10, 9));
    await assert.rejects(
      upload(id, { config: { ...relay.config, vaultKey: 'twk1.' + 'B'.repeat(43) } }),
      fails('transfer_vault_changed'),
    );
    await assert.rejects(
      upload(id, { config: { ...relay.config, serverUrl: 'https://elsewhere.example' } }),
      fails('transfer_destination_changed'),
    );
    for (const fields of [{ maxFailures: 9 }, { maxFailures: 0 }, { runDeadlineMs: 1_500_001 }]) {
      await assert.rejects(upload(id, fields), fails('invalid_transfer_retry'));
    }
    await store.patchTransfer(id, { localDeleteRequested: true, localDeleteState: 'stopping' });
    await assert.rejects(upload(id), fails('transfer_delete_pending'));
  });

  test('a recording the relay already holds ends as a duplicate', async () => {
    const token = 'twrd1.' + 'd'.repeat(43);
    const first = await stage(patternBytes(50, 10), {
      kind: 'recording',
      endedAt: 9,
      dedupToken: token,
    });
    assert.equal((await upload(first.id)).localState, 'uploaded');
    const second = await stage(patternBytes(50, 10), {
      kind: 'recording',
      endedAt: 9,
      dedupToken: token,
    });
    const events = [];
    const record = await upload(second.id, { onProgress: (event) => events.push(event) });
    assert.deepEqual(
      [record.localState, record.canonicalId, record.duplicateReceipt.id],
      ['duplicate', first.id, first.id],
    );
    assert.deepEqual(events.at(-1), { id: second.id, phase: 'duplicate', canonicalId: first.id });
    assert.equal(relay.server.requestsTo(`/api/transfers/${second.id}/chunks/0`, 'PUT').length, 0);
  });

  test('a run that reaches its deadline stops as interrupted and is due again soon', async () => {
    const { id } = await stage(patternBytes(100, 11));
    // The chunk's answer never comes; on a loaded machine the deadline may even come first.
    const held = relay.server.hold({ path: `/api/transfers/${id}/chunks/0`, method: 'PUT' });
    const running = upload(id, { runDeadlineMs: 200 });
    await assert.rejects(
      running,
      (error) =>
        error.code === 'transfer_interrupted' &&
        error.message === '传输已暂停或网络超时，可继续重试',
    );
    held.release();
    const record = await store.getTransfer(id);
    assert.deepEqual(
      [record.localState, record.uploadRetryable, record.lastError],
      ['pending', true, 'transfer_interrupted'],
    );
    assert.ok(record.nextAttemptAt > Date.now() - 60_000);
  });

  test('a damaged cached envelope is removed and fetched again', async () => {
    const bytes = patternBytes(RELAY_CHUNK_SIZE + 7, 12);
    const { id } = await stage(bytes);
    await upload(id);
    const cache = store.downloadCache(relay.config);
    const fetched = () => relay.server.requestsTo(`/api/transfers/${id}/chunks/1`, 'GET').length;
    const chunks = [];
    await downloadTransfer({
      id,
      config: relay.config,
      cache,
      writeChunk: (plain) => chunks.push(plain),
    });
    assert.equal(fetched(), 1);
    const events = [];
    await downloadTransfer({
      id,
      config: relay.config,
      cache,
      writeChunk: () => {},
      onProgress: (event) => events.push(event),
    });
    assert.equal(fetched(), 1, 'the second download reads the cache');
    assert.equal(events.at(-1).cached, true);

    const item = { id, ...(await store.getTransfer(id)) };
    const damaged = await cache.getChunk(item, 1);
    damaged[20] ^= 1;
    await cache.putChunk(item, 1, damaged);
    await assert.rejects(
      downloadTransfer({ id, config: relay.config, cache, writeChunk: () => {} }),
      fails('transfer_decryption_failed'),
    );
    assert.equal(await cache.getChunk(item, 1), null);
    const again = [];
    await downloadTransfer({
      id,
      config: relay.config,
      cache,
      writeChunk: (plain) => again.push(plain),
    });
    assert.equal(fetched(), 2);
    assert.ok(Buffer.concat(again).equals(Buffer.from(bytes)));
  });

  test('a download of a file still uploading is refused', async () => {
    const { id } = await stage(patternBytes(10, 13));
    relay.server.fault({ path: `/api/transfers/${id}/complete`, status: 503 });
    relay.server.fault({ path: `/api/transfers/${id}/complete`, status: 400 });
    await assert.rejects(upload(id), fails('transfer_http_400'));
    await assert.rejects(
      downloadTransfer({ id, config: relay.config, writeChunk: () => {} }),
      fails('transfer_not_ready'),
    );
    await assert.rejects(downloadTransfer({ id, config: relay.config }), fails('invalid_transfer'));
  });
});
