// The SQL back end over the real native core (its SQL plugin and migrations; its file cache
// commands once built, a double of them until then): the shared behaviour, and what only the
// native chunk files show.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import { coreHostUnavailable } from '../store/support/core_host.mjs';
import { openSqlTransferStore } from './support/sql_transfer_store.mjs';
import { describeTransferStoreBehaviour } from './support/transfer_store_behaviour.mjs';

const ID = '6f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0';

const unavailable = coreHostUnavailable();

if (unavailable) {
  test('the transfer store over the native core', { skip: unavailable }, () => {});
} else {
  describeTransferStoreBehaviour('transfer store over the native core', openSqlTransferStore);

  describe('native chunk files', () => {
    let subject;
    beforeEach(async () => {
      subject = await openSqlTransferStore();
    });
    afterEach(() => subject.close());

    test('a chunk file is "<id>-<index>.twt", a finished chunk of the envelope size', async () => {
      const { store, channel } = subject;
      await store.putTransferChunk(ID, 7, new Uint8Array(2_500_000).fill(5));
      const [{ handle }] = await store.nativeChunkHandles(ID);
      const file = await channel.invoke('native_file_stat', { request: { handle } });
      assert.deepEqual(
        [file.name, file.mime, file.byteLength, file.complete, file.cachePurpose],
        [`${ID}-7.twt`, 'application/octet-stream', 2_500_000, true, 'chunk'],
      );
      // Written in pieces of at most 1 MiB.
      const writes = channel.log.filter((call) => call.command === 'native_file_write');
      assert.deepEqual(
        writes.map((call) => call.args.request.offset),
        [0, 1_048_576, 2_097_152],
      );
      assert.deepEqual(await store.getTransferChunk(ID, 7), new Uint8Array(2_500_000).fill(5));
    });

    test('a chunk file of a size no envelope has is a missing chunk', async () => {
      const { store, channel, sql } = subject;
      await store.listTransfers();
      const { handle } = await channel.invoke('native_file_create', {
        request: {
          name: 'short.twt',
          mime: 'application/octet-stream',
          byteLength: 31,
          purpose: 'chunk',
        },
      });
      await channel.invoke('native_file_write', {
        request: { handle, offset: 0, dataBase64: Buffer.alloc(31).toString('base64') },
      });
      await channel.invoke('native_file_finish', { request: { handle } });
      await sql(
        'INSERT INTO transfer_chunks (transfer_id, chunk_index, file_handle) VALUES ($1, $2, $3)',
        [ID, 0, handle],
      );
      await assert.rejects(
        store.getTransferChunk(ID, 0),
        (error) =>
          error.code === 'transfer_local_chunk_missing' && error.message === '本机文件分块损坏',
      );
    });

    test('the cache prune keeps every handle a row or a record names', async () => {
      const { store, channel } = subject;
      await store.putTransferChunk(ID, 0, new Uint8Array(40));
      const made = async () =>
        (
          await channel.invoke('native_file_create', {
            request: { name: 'x', mime: 'y', byteLength: 0, purpose: 'download' },
          })
        ).handle;
      const [source, output, pending, chunk, stray] = [
        await made(),
        await made(),
        await made(),
        await made(),
        await made(),
      ];
      await store.putTransfer({
        id: ID,
        kind: 'transfer',
        sourceNativeHandle: source,
        downloadOutputHandle: output,
        downloadPendingHandle: pending,
        downloadChunks: [{ index: 0, handle: chunk }],
      });
      await store.pruneNativeCache();
      const prune = channel.log.find((call) => call.command === 'native_file_prune_cache');
      const [{ handle: row }] = await store.nativeChunkHandles(ID);
      assert.deepEqual(
        prune.args.request.referencedHandles.sort(),
        [row, source, output, pending, chunk].sort(),
      );
      assert.ok(!prune.args.request.referencedHandles.includes(stray));
    });
  });
}
