// The clean-up of records whose relay item expired, against the loopback relay over the IndexedDB
// store, with the dialog's hooks logging what they were asked.

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, test } from 'node:test';

import { IDBFactory } from '../../../web/node_modules/fake-indexeddb/build/esm/index.js';

import { TransferError } from '../../../web/src/native/transfer_error.js';
import {
  createExpiryCleaner,
  expiryErrorCode,
  hasDownloadActivity,
  hasDownloadLeftovers,
  isExpiryCleanupPending,
} from '../../../web/src/relay/expiry_cleanup.js';
import { createTransferClient, transferBaseUrl } from '../../../web/src/relay/transfer_client.js';
import { createTransferDatabase } from '../../../web/src/relay/transfer_database.js';
import { createIdbTransferStore } from '../../../web/src/relay/transfer_store.js';
import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { KEY, patternBytes, sealFile, startRelay, uploadSealed } from './support/relay_fixture.mjs';

const NOW = 1_800_000_000_000;

let relay;
let config;
before(async () => {
  relay = await startRelay();
  config = relay.config;
});
after(() => relay.server.close());

function setup({ downloadManager = null } = {}) {
  const store = createIdbTransferStore({
    database: createTransferDatabase(() => new IDBFactory()),
  });
  const hooks = [];
  const clock = { t: NOW };
  const cleaner = createExpiryCleaner({
    store,
    downloadManager,
    assertScope: (given) => {
      if (given !== config) throw new TransferError('换了', 'transfer_scope_changed');
    },
    stopBrowserDownload: (id) => hooks.push(['stopBrowserDownload', id]),
    discardRecording: (id) => hooks.push(['discardRecording', id]),
    discardSource: (handle) => hooks.push(['discardSource', handle]),
    forgetSource: (id) => hooks.push(['forgetSource', id]),
    now: () => clock.t,
  });
  return { store, cleaner, hooks, clock };
}

/** A file on the relay and its local record; `expire` makes the relay answer 410 for it. */
async function uploaded(store, fields = {}) {
  const sealed = await sealFile(patternBytes(900, 5));
  const { request } = createTransferClient({ config });
  await uploadSealed(request, sealed);
  const record = {
    ...sealed.descriptor,
    destination: transferBaseUrl(config),
    vaultId: await vaultIdForKey(KEY),
    metadata: sealed.metadata,
    localState: 'uploaded',
    status: 'ready',
    sourceNativeHandle: randomUUID(),
    ...fields,
  };
  await store.putTransfer(record);
  await store.putTransferChunk(record.id, 0, sealed.envelopes[0]);
  return { record, expire: () => request('DELETE', `/${record.id}`) };
}

const gets = (id) => relay.server.requestsTo(`/api/transfers/${id}`, 'GET').length;

test('an item the relay still holds, or a GET that fails, changes nothing', async () => {
  const { store, cleaner, hooks } = setup();
  const { record } = await uploaded(store);
  assert.deepEqual(await cleaner.clean([record], config), { checked: 0, cleaned: 0, blocked: 0 });
  relay.server.fault({ path: `/api/transfers/${record.id}`, method: 'GET', drop: true });
  assert.deepEqual(await cleaner.clean([record], config), { checked: 0, cleaned: 0, blocked: 0 });
  assert.deepEqual(await store.getTransfer(record.id), record);
  assert.deepEqual(hooks, []);
});

test('an expired uploaded record: chunks deleted, source discarded, record expired', async () => {
  const { store, cleaner, hooks } = setup();
  const { record, expire } = await uploaded(store, { downloadState: 'saved' });
  await expire();
  assert.deepEqual(await cleaner.clean([record], config), { checked: 1, cleaned: 1, blocked: 0 });
  const stored = await store.getTransfer(record.id);
  assert.equal(stored.localState, 'expired');
  assert.equal(stored.status, 'expired');
  assert.equal(stored.expiryCleanupState, 'complete');
  assert.equal(stored.expiryCleanupAttempts, 1);
  assert.equal(stored.localCleanedAt, NOW);
  assert.equal(stored.sourceNativeHandle, null);
  assert.equal(await store.getTransferChunk(record.id, 0), null);
  assert.deepEqual(hooks, [
    ['stopBrowserDownload', record.id],
    ['discardSource', record.sourceNativeHandle],
    ['forgetSource', record.id],
  ]);
  const before = gets(record.id);
  assert.deepEqual(await cleaner.clean([stored], config), { checked: 0, cleaned: 0, blocked: 0 });
  assert.equal(gets(record.id), before, 'a cleaned record is not asked about again');
});

test('leftovers after the native cancel block it, retried after 5 s, then 30 s, three attempts', async () => {
  const cancels = [];
  const downloadManager = { cancel: async (id) => cancels.push(id) };
  const { store, cleaner, clock } = setup({ downloadManager });
  const { record, expire } = await uploaded(store, {
    downloadState: 'downloaded',
    downloadChunks: [{ index: 0, handle: randomUUID() }],
  });
  await expire();
  const run = async () => cleaner.clean([await store.getTransfer(record.id)], config);
  assert.deepEqual(await run(), { checked: 1, cleaned: 0, blocked: 1 });
  let stored = await store.getTransfer(record.id);
  assert.equal(stored.expiryCleanupState, 'blocked');
  assert.equal(stored.expiryCleanupLastError, 'expiry_download_cleanup_pending');
  assert.equal(stored.expiryCleanupNextAttemptAt, NOW + 5000);
  assert.notEqual(await store.getTransferChunk(record.id, 0), null, 'nothing removed yet');
  assert.equal(stored.localState, 'uploaded');

  const before = gets(record.id);
  assert.deepEqual(await run(), { checked: 0, cleaned: 0, blocked: 1 });
  assert.equal(gets(record.id), before, 'not due: no request');
  clock.t += 5000;
  await run();
  stored = await store.getTransfer(record.id);
  assert.deepEqual(
    [stored.expiryCleanupAttempts, stored.expiryCleanupNextAttemptAt],
    [2, clock.t + 30_000],
  );
  clock.t += 30_000;
  await run();
  stored = await store.getTransfer(record.id);
  assert.deepEqual([stored.expiryCleanupAttempts, stored.expiryCleanupNextAttemptAt], [3, null]);
  clock.t += 3_600_000;
  const asked = gets(record.id);
  assert.deepEqual(await run(), { checked: 0, cleaned: 0, blocked: 1 });
  assert.equal(gets(record.id), asked);
  assert.equal(cancels.length, 3);
});

test('a download that cannot be matched to an opened relay file is left alone inside the shell', async () => {
  const downloadManager = { cancel: async () => assert.fail('no cancel without metadata') };
  const { store, cleaner } = setup({ downloadManager });
  const { record, expire } = await uploaded(store, {
    encryptedMetadata: undefined,
    downloadState: 'queued',
  });
  delete record.encryptedMetadata;
  await expire();
  assert.deepEqual(await cleaner.clean([record], config), { checked: 1, cleaned: 0, blocked: 1 });
  assert.equal(
    (await store.getTransfer(record.id)).expiryCleanupLastError,
    'expiry_download_scope_invalid',
  );
});

test('records left alone: duplicates with photos, ids the listing holds, other states and spaces', async () => {
  const { store, cleaner, hooks } = setup();
  const canonical = await uploaded(store);
  await canonical.expire();
  const recordingId = randomUUID();
  const records = [
    {
      ...canonical.record,
      id: randomUUID(),
      localState: 'duplicate',
      canonicalId: canonical.record.id,
      photoCount: 2,
    },
    {
      ...canonical.record,
      id: randomUUID(),
      localState: 'duplicate',
      canonicalId: 'skipped-id',
      sourceRecordingId: recordingId,
    },
    { ...canonical.record, id: randomUUID(), localState: 'pending' },
    { ...canonical.record, id: randomUUID(), vaultId: 'twv1.BBBBBBBBBBBBBBBBBBBBBBBB' },
  ];
  for (const record of records) await store.putTransfer(record);
  const before = gets(canonical.record.id);
  assert.deepEqual(await cleaner.clean(records, config, new Set(['skipped-id'])), {
    checked: 0,
    cleaned: 0,
    blocked: 0,
  });
  assert.equal(gets(canonical.record.id), before);
  assert.deepEqual(hooks, []);
  // A duplicate without photos follows its canonical item, and discards its source recording.
  const duplicate = { ...records[1], canonicalId: canonical.record.id };
  await store.putTransfer(duplicate);
  assert.deepEqual(await cleaner.clean([duplicate], config), {
    checked: 1,
    cleaned: 1,
    blocked: 0,
  });
  assert.deepEqual(hooks[1], ['discardRecording', recordingId]);
});

test('predicates and the error code', () => {
  assert.equal(isExpiryCleanupPending({ expiryCleanupState: 'blocked' }), true);
  assert.equal(isExpiryCleanupPending({ expiryCleanupState: 'complete' }), false);
  const activity = [
    [{}, false, false],
    [{ downloadChunks: [] }, false, false],
    [{ downloadChunks: [{}] }, true, true],
    [{ downloadPendingHandle: 'h' }, true, true],
    [{ downloadState: 'saved' }, false, false],
    [{ downloadState: 'cancelled' }, false, false],
    [{ downloadState: 'paused' }, false, true],
  ];
  for (const [record, leftovers, busy] of activity) {
    assert.equal(hasDownloadLeftovers(record), leftovers, JSON.stringify(record));
    assert.equal(hasDownloadActivity(record), busy, JSON.stringify(record));
  }
  const codes = [
    ['expiry_download_cleanup_pending', 'expiry_download_cleanup_pending'],
    ['native_operation_failed', 'native_operation_failed'],
    ['download_' + 'x'.repeat(61), 'expiry_cleanup_failed'],
    ['recording_cancelled', 'expiry_cleanup_failed'],
    [undefined, 'expiry_cleanup_failed'],
  ];
  for (const [code, expected] of codes) assert.equal(expiryErrorCode({ code }), expected);
});
