import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { IDBFactory } from '../../../web/node_modules/fake-indexeddb/build/esm/index.js';

import { TransferError } from '../../../web/src/native/transfer_error.js';
import { openTransferChunk, sha256Hex } from '../../../web/src/relay/relay_envelope.js';
import { RELAY_CHUNK_SIZE } from '../../../web/src/relay/relay_shape.js';
import { STORE_LANES, stageTransfer } from '../../../web/src/relay/staging.js';
import { openTransferItem } from '../../../web/src/relay/transfer_client.js';
import { createTransferDatabase } from '../../../web/src/relay/transfer_database.js';
import {
  createIdbTransferStore,
  createSqlTransferStore,
} from '../../../web/src/relay/transfer_store.js';
import { createCallNative } from '../../../web/src/native/call_native.js';
import { createShellSqlDatabase } from '../../../web/src/store/sql_plugin.js';
import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { coreHostUnavailable } from '../store/support/core_host.mjs';
import { bridgeLikeCall, recordingReleases } from './support/bridge_buffers.mjs';
import { KEY, patternBytes } from './support/relay_fixture.mjs';
import { openSqlTransferStore } from './support/sql_transfer_store.mjs';

const fails = (code) => (error) => {
  assert.ok(error instanceof TransferError, `${error?.name}: ${error?.message}`);
  assert.equal(error.code, code);
  return true;
};

/** A source over bytes; `onRead` runs before each read. */
function bytesSource(bytes, { name = 'clip.bin', mime = 'application/octet-stream', onRead } = {}) {
  return {
    name,
    mime,
    byteLength: bytes.length,
    async read(start, end) {
      await onRead?.(start, end);
      return bytes.slice(start, end);
    },
  };
}

/** A promise with its resolve. */
function deferred() {
  let resolve;
  const promise = new Promise((done) => {
    resolve = done;
  });
  return { promise, resolve };
}

/** Opens every stored chunk of a staged record: each one's hash is checked against the metadata. */
async function openedBytes(store, record) {
  const item = await openTransferItem({ ...record, status: 'uploading' }, KEY);
  const chunks = [];
  for (let index = 0; index < record.chunkCount; index += 1) {
    chunks.push(
      await openTransferChunk(await store.getTransferChunk(record.id, index), item, KEY, index),
    );
  }
  return Buffer.concat(chunks);
}

const idbStore = () =>
  createIdbTransferStore({ database: createTransferDatabase(() => new IDBFactory()) });
const DESTINATION = 'https://relay.example/api/transfers';

describe('staging into the browser store', () => {
  test('a staged file opens back to its bytes', async () => {
    const store = idbStore();
    const bytes = patternBytes(RELAY_CHUNK_SIZE + 5);
    const events = [];
    const record = await stageTransfer({
      source: bytesSource(bytes, { name: 'a/b\\报告.pdf', mime: 'application/pdf' }),
      vaultKey: KEY,
      store,
      destination: DESTINATION,
      durationMs: -3,
      onProgress: (event) => events.push(event.loaded),
    });
    assert.deepEqual(await store.getTransfer(record.id), record);
    assert.deepEqual(
      [
        record.localState,
        record.vaultId,
        record.destination,
        record.remoteInitializationAttempted,
        record.userPaused,
      ],
      ['pending', await vaultIdForKey(KEY), DESTINATION, false, false],
    );
    assert.deepEqual(events, [RELAY_CHUNK_SIZE, RELAY_CHUNK_SIZE + 5]);
    const item = await openTransferItem({ ...record, status: 'uploading' }, KEY);
    assert.deepEqual(
      [item.metadata.name, item.metadata.mime, item.metadata.durationMs],
      ['报告.pdf', 'application/pdf', 0],
    );
    const opened = [];
    for (let index = 0; index < 2; index += 1) {
      opened.push(
        await openTransferChunk(await store.getTransferChunk(record.id, index), item, KEY, index),
      );
    }
    assert.equal(await sha256Hex(Buffer.concat(opened)), await sha256Hex(bytes));
  });

  test('argument checks', async () => {
    const store = idbStore();
    const source = bytesSource(patternBytes(10));
    await assert.rejects(
      stageTransfer({ source, kind: 'recording', vaultKey: KEY, store }),
      fails('invalid_transfer'),
    );
    await assert.rejects(
      stageTransfer({ source, dedupToken: 'twrd1.' + 'a'.repeat(43), vaultKey: KEY, store }),
      fails('invalid_recording_dedup_token'),
    );
    await assert.rejects(
      stageTransfer({
        source,
        kind: 'recording',
        endedAt: 5,
        dedupToken: 'twrd1.x',
        vaultKey: KEY,
        store,
      }),
      fails('invalid_recording_dedup_token'),
    );
    await assert.rejects(
      stageTransfer({ source: bytesSource(new Uint8Array(0)), vaultKey: KEY, store }),
      fails('transfer_size_limit'),
    );
    await assert.rejects(
      stageTransfer({ source: { byteLength: 3 }, vaultKey: KEY, store }),
      fails('invalid_transfer'),
    );
    const recording = await stageTransfer({
      source,
      kind: 'recording',
      endedAt: 5,
      dedupToken: 'twrd1.' + 'a'.repeat(43),
      vaultKey: KEY,
      store,
    });
    assert.deepEqual(
      [recording.kind, recording.endedAt, recording.dedupToken],
      ['recording', 5, 'twrd1.' + 'a'.repeat(43)],
    );
  });

  test('a failed staging restages; a staged one is not staged again', async () => {
    const store = idbStore();
    const id = '00000000-0000-4000-8000-0000000000a1';
    const bytes = patternBytes(RELAY_CHUNK_SIZE + 5);
    const broken = bytesSource(bytes, {
      onRead: (start) => {
        if (start > 0) throw new Error('the disk went away');
      },
    });
    await assert.rejects(
      stageTransfer({ id, source: broken, vaultKey: KEY, store }),
      /the disk went away/,
    );
    const failed = await store.getTransfer(id);
    assert.equal(failed.localState, 'staging_failed');
    assert.equal(failed.encryptedMetadata, undefined);
    assert.equal(await store.getTransferChunk(id, 0), null);
    const staged = await stageTransfer({ id, source: bytesSource(bytes), vaultKey: KEY, store });
    assert.equal(staged.localState, 'pending');
    assert.equal(staged.createdAt, failed.createdAt);
    await assert.rejects(
      stageTransfer({ id, source: bytesSource(bytes), vaultKey: KEY, store }),
      fails('transfer_exists'),
    );
  });

  test('a record of another vault or relay is not restaged', async () => {
    const store = idbStore();
    const id = '00000000-0000-4000-8000-0000000000a2';
    await store.putTransfer({
      id,
      kind: 'transfer',
      localState: 'staging_failed',
      vaultId: 'twv1.BBBBBBBBBBBBBBBBBBBBBBBB',
    });
    await assert.rejects(
      stageTransfer({ id, source: bytesSource(patternBytes(4)), vaultKey: KEY, store }),
      fails('transfer_vault_changed'),
    );
    await store.putTransfer({
      id,
      kind: 'transfer',
      localState: 'staging_failed',
      destination: DESTINATION,
    });
    await assert.rejects(
      stageTransfer({
        id,
        source: bytesSource(patternBytes(4)),
        vaultKey: KEY,
        store,
        destination: 'https://other.example/api/transfers',
      }),
      fails('transfer_destination_changed'),
    );
  });

  test('a delete request stored mid-sealing ends staging and keeps the record as the delete left it', async () => {
    const store = idbStore();
    const id = '00000000-0000-4000-8000-0000000000a3';
    const deleteRequest = {
      localDeleteRequested: true,
      localDeleteState: 'stopping',
      localState: 'cancelled',
      userPaused: true,
      submitRequested: false,
    };
    const source = bytesSource(patternBytes(2 * RELAY_CHUNK_SIZE + 1), {
      onRead: async (start) => {
        if (start === RELAY_CHUNK_SIZE) await store.patchTransfer(id, deleteRequest);
      },
    });
    await assert.rejects(
      stageTransfer({ id, source, vaultKey: KEY, store }),
      fails('transfer_delete_pending'),
    );
    const left = await store.getTransfer(id);
    assert.deepEqual({ ...left, ...deleteRequest }, left);
    assert.equal(left.encryptedMetadata, undefined);
    await assert.rejects(
      stageTransfer({ id, source, vaultKey: KEY, store }),
      fails('transfer_delete_pending'),
    );
    assert.deepEqual(await store.getTransfer(id), left);
  });

  test('reads one chunk ahead, and a cancel stops the next store', async () => {
    const base = idbStore();
    const id = '00000000-0000-4000-8000-0000000000a5';
    const stored = [];
    let reads = 0;
    let storing = 0;
    let mostStoring = 0;
    const readsAhead = [];
    const store = {
      ...base,
      async putTransferChunk(chunkId, index, envelope) {
        storing += 1;
        mostStoring = Math.max(mostStoring, storing);
        readsAhead.push(reads - index);
        try {
          await base.putTransferChunk(chunkId, index, envelope);
          stored.push(index);
        } finally {
          storing -= 1;
        }
      },
    };
    const source = bytesSource(patternBytes(6 * RELAY_CHUNK_SIZE), {
      onRead: async (start) => {
        reads += 1;
        // Stored before chunk 2's read answers, so before chunk 2 could be stored.
        if (start === 2 * RELAY_CHUNK_SIZE) {
          await base.patchTransfer(id, { localState: 'cancelled', userPaused: true });
        }
      },
    });
    await assert.rejects(
      stageTransfer({ id, source, vaultKey: KEY, store }),
      fails('transfer_delete_pending'),
    );
    assert.ok(stored.every((index) => index < 2), `stored ${stored}`);
    assert.ok(mostStoring <= 2, `${mostStoring} stores at once`);
    // When chunk k is stored, chunk k + 1 is read or being read, never k + 2.
    assert.ok(readsAhead.every((ahead) => ahead <= 2), `reads ahead ${readsAhead}`);
    assert.ok(reads <= 4, `${reads} reads`);
    assert.equal((await base.getTransfer(id)).localState, 'cancelled');
  });

  test('stores several chunks at once, never more than its lanes, and keeps the hashes in chunk order', { timeout: 120_000 }, async () => {
    const base = idbStore();
    const bytes = patternBytes(2 * STORE_LANES * RELAY_CHUNK_SIZE + 7);
    let storing = 0;
    let mostStoring = 0;
    let reads = 0;
    const readsAhead = [];
    const lanesFull = deferred();
    const firstDone = deferred();
    const store = {
      ...base,
      async putTransferChunk(chunkId, index, envelope) {
        storing += 1;
        mostStoring = Math.max(mostStoring, storing);
        readsAhead.push(reads - index);
        try {
          if (storing === STORE_LANES) lanesFull.resolve();
          await lanesFull.promise;
          // The first chunk ends last of its lanes: the hashes still go in chunk order.
          if (index === 0) await firstDone.promise;
          await base.putTransferChunk(chunkId, index, envelope);
          if (index === STORE_LANES - 1) firstDone.resolve();
        } finally {
          storing -= 1;
        }
      },
    };
    const record = await stageTransfer({
      source: bytesSource(bytes, { onRead: () => (reads += 1) }),
      vaultKey: KEY,
      store,
    });
    assert.equal(mostStoring, STORE_LANES);
    // When chunk k is stored, chunk k + 1 is read or being read, never k + 2.
    assert.ok(readsAhead.every((ahead) => ahead <= 2), `reads ahead ${readsAhead}`);
    assert.equal(record.metadata.chunkHashes.length, record.chunkCount);
    assert.ok((await openedBytes(base, record)).equals(bytes), 'every chunk opens to its bytes');
  });

  test('an aborted signal stops staging with its reason', async () => {
    const store = idbStore();
    const controller = new AbortController();
    const reason = new Error('stopped by the user');
    const source = bytesSource(patternBytes(RELAY_CHUNK_SIZE + 1), {
      onRead: () => controller.abort(reason),
    });
    const id = '00000000-0000-4000-8000-0000000000a4';
    await assert.rejects(
      stageTransfer({ id, source, vaultKey: KEY, store, signal: controller.signal }),
      (error) => error === reason,
    );
    assert.equal((await store.getTransfer(id)).localState, 'staging_failed');
  });
});

const unavailable = coreHostUnavailable();
describe('staging over the native core', { skip: unavailable ?? false }, () => {
  let subject;
  before(async () => {
    subject = await openSqlTransferStore();
  });
  after(() => subject?.close());

  test('20 MiB leave three rows, three chunk files and a pending record', async () => {
    const { store, channel } = subject;
    const bytes = patternBytes(20 * 1024 * 1024);
    const record = await stageTransfer({
      source: bytesSource(bytes),
      vaultKey: KEY,
      store,
      destination: DESTINATION,
    });
    assert.equal((await store.getTransfer(record.id)).localState, 'pending');
    const handles = await store.nativeChunkHandles(record.id);
    assert.deepEqual(
      handles.map((row) => row.index),
      [0, 1, 2],
    );
    for (const { handle, index } of handles) {
      const file = await channel.invoke('native_file_stat', { request: { handle } });
      assert.deepEqual([file.name, file.complete], [`${record.id}-${index}.twt`, true]);
    }
    const item = await openTransferItem({ ...record, status: 'uploading' }, KEY);
    const last = await openTransferChunk(await store.getTransferChunk(record.id, 2), item, KEY, 2);
    assert.deepEqual(last, bytes.subarray(2 * RELAY_CHUNK_SIZE));
  });
  test("through the shell's bridge: every piece goes from a kept array of the store's, and each sealed chunk is let go once stored", async () => {
    const bytes = patternBytes(2 * RELAY_CHUNK_SIZE + 5);
    const { call, written } = bridgeLikeCall(
      createCallNative(() => ({ invoke: subject.channel.invoke })),
    );
    const store = createSqlTransferStore({ database: createShellSqlDatabase(), callNative: call });
    let record;
    const released = await recordingReleases(async () => {
      record = await stageTransfer({
        source: bytesSource(bytes),
        vaultKey: KEY,
        store,
        destination: DESTINATION,
      });
    });
    assert.equal((await store.getTransfer(record.id)).localState, 'pending');
    assert.ok((await openedBytes(store, record)).equals(bytes));
    // Each chunk's cipher result once copied into its envelope, and the envelope once stored.
    const plains = [RELAY_CHUNK_SIZE, RELAY_CHUNK_SIZE, 5];
    assert.deepEqual(
      released.lengths.toSorted((a, b) => a - b),
      plains.flatMap((length) => [length + 16, length + 32]).toSorted((a, b) => a - b),
    );
    const pieces = plains.map((length) => Math.ceil((length + 32) / (1024 * 1024)));
    assert.equal(written.length, pieces[0] + pieces[1] + pieces[2]);
    const arrays = new Set(written.map((piece) => piece.buffer));
    assert.ok(arrays.size <= STORE_LANES, `${arrays.size} piece arrays`);
    for (const buffer of arrays) {
      assert.ok(!released.buffers.includes(buffer) && buffer.byteLength === 1024 * 1024);
    }
  });

  /** The chunk files of `id` in the native cache, by handle. */
  async function chunkFilesOf(id) {
    const folder = join(subject.host.dataHome, 'app.tarnwick.notes', 'native-media');
    const handles = [];
    for (const name of await readdir(folder).catch(() => [])) {
      if (!/^[0-9a-f-]{36}\.json$/.test(name)) continue;
      const file = JSON.parse(await readFile(join(folder, name), 'utf8'));
      if (file.name?.startsWith(`${id}-`)) handles.push(file.handle);
    }
    return handles.sort();
  }

  /** The SQL store over the same core, with `hold` run before each native command it sends. */
  function storeWith(hold) {
    const call = createCallNative(() => ({ invoke: subject.channel.invoke }));
    return createSqlTransferStore({
      database: createShellSqlDatabase(),
      callNative: async (command, request) => {
        await hold(command, request);
        return call(command, request);
      },
    });
  }

  test('a store failing while others run leaves no chunk behind and the record restageable', { timeout: 120_000 }, async () => {
    const { store: base } = subject;
    const id = '00000000-0000-4000-8000-0000000000b1';
    const bytes = patternBytes(STORE_LANES * RELAY_CHUNK_SIZE + 3);
    const failed = deferred();
    let started = 0;
    const store = {
      ...base,
      async putTransferChunk(chunkId, index, envelope) {
        started += 1;
        if (index === 1) {
          failed.resolve();
          throw new Error('the disk is full');
        }
        // The other stores of the pipeline end after the failure, each leaving its file.
        await failed.promise;
        return base.putTransferChunk(chunkId, index, envelope);
      },
    };
    await assert.rejects(
      stageTransfer({ id, source: bytesSource(bytes), vaultKey: KEY, store }),
      /the disk is full/,
    );
    assert.ok(started >= 2, `${started} stores started`);
    const left = await base.getTransfer(id);
    assert.deepEqual([left.localState, left.encryptedMetadata], ['staging_failed', undefined]);
    assert.deepEqual(await base.nativeChunkHandles(id), []);
    assert.deepEqual(await chunkFilesOf(id), []);

    const staged = await stageTransfer({
      id,
      source: bytesSource(bytes),
      vaultKey: KEY,
      store: base,
    });
    assert.equal(staged.localState, 'pending');
    const rows = await base.nativeChunkHandles(id);
    assert.deepEqual(
      rows.map((row) => row.index),
      [0, 1, 2, 3, 4].slice(0, staged.chunkCount),
    );
    assert.deepEqual(await chunkFilesOf(id), rows.map((row) => row.handle).sort());
    assert.ok((await openedBytes(base, staged)).equals(bytes));
  });

  test('a delete request while several chunk files are being written wins over every one of them', { timeout: 120_000 }, async () => {
    const id = '00000000-0000-4000-8000-0000000000b2';
    const bytes = patternBytes((STORE_LANES + 2) * RELAY_CHUNK_SIZE);
    const deleteRequest = {
      localDeleteRequested: true,
      localDeleteState: 'stopping',
      localState: 'cancelled',
      userPaused: true,
      submitRequested: false,
    };
    // Every chunk file but the first is held before its finish until the delete is stored.
    let finishing = 0;
    const allWritten = deferred();
    const deleted = deferred();
    let finishedFirst = false;
    const store = storeWith(async (command) => {
      if (command !== 'native_file_finish') return;
      if (!finishedFirst) {
        finishedFirst = true;
        return;
      }
      finishing += 1;
      if (finishing === STORE_LANES) allWritten.resolve();
      await deleted.promise;
    });
    const staging = stageTransfer({ id, source: bytesSource(bytes), vaultKey: KEY, store });
    staging.catch(() => {});
    await allWritten.promise;
    const during = await chunkFilesOf(id);
    await subject.store.patchTransfer(id, deleteRequest);
    deleted.resolve();
    await assert.rejects(staging, fails('transfer_delete_pending'));

    const left = await subject.store.getTransfer(id);
    assert.deepEqual({ ...left, ...deleteRequest }, left);
    assert.equal(left.encryptedMetadata, undefined);
    // Only the chunk stored before the delete keeps its row; the files being written when the
    // delete came are gone, and no file is left without a row.
    const rows = await subject.store.nativeChunkHandles(id);
    assert.deepEqual(
      rows.map((row) => row.index),
      [0],
    );
    assert.ok(during.length >= STORE_LANES, `${during.length} files were being written`);
    assert.deepEqual(await chunkFilesOf(id), rows.map((row) => row.handle).sort());
  });
});
