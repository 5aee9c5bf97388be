// What every back end of the transfer store must do, as one suite over a store factory. Where
// the back ends are meant to differ, the case says so by `kind`.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import { TransferError } from '../../../../web/src/native/transfer_error.js';
import { repairTransfersAtStart } from '../../../../web/src/relay/transfer_store.js';

/**
 * @typedef {object} TransferStoreUnderTest
 * @property {'sql' | 'browser'} kind
 * @property {any} store
 * @property {{created: string[], exists: (handle: string) => Promise<boolean>}} [nativeFiles]
 * @property {(id: string, index: number, handle: string) => Promise<void>} [pointChunkAt]
 * @property {() => Promise<void>} close
 */

const ID = '6f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0';
const OTHER = '6f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f1';
const UNKNOWN = {
  version: 1,
  hostKind: 'mac-mini',
  state: 'unknown',
  lastSeenAt: null,
  leaseUntil: null,
};

const envelope = (length, fill) => {
  const bytes = new Uint8Array(length).fill(fill);
  bytes.set([0x54, 0x57, 0x54, 0x31]);
  return bytes;
};
const record = (fields = {}) => ({ id: ID, kind: 'transfer', localState: 'pending', ...fields });
const deleting = (fields = {}) =>
  record({
    localDeleteRequested: true,
    localDeleteState: 'stopping',
    localState: 'cancelled',
    userPaused: true,
    ...fields,
  });

function fails(code) {
  return (error) => {
    assert.ok(error instanceof TransferError, `${error?.name}: ${error?.message}`);
    assert.equal(error.code, code);
    return true;
  };
}

/**
 * @param {string} name
 * @param {() => Promise<TransferStoreUnderTest>} open
 */
export function describeTransferStoreBehaviour(name, open) {
  describe(name, () => {
    /** @type {TransferStoreUnderTest} */
    let subject;
    let store;
    beforeEach(async () => {
      subject = await open();
      store = subject.store;
    });
    afterEach(() => subject.close());

    test('records are written whole and read back; a missing one is null', async () => {
      assert.equal(await store.getTransfer(ID), null);
      await store.putTransfer(record({ metadata: { name: 'a', mime: 'b' }, createdAt: 5 }));
      await store.putTransfer(record({ localState: 'uploading' }));
      assert.deepEqual(await store.getTransfer(ID), record({ localState: 'uploading' }));
      await store.putTransfer(record({ id: OTHER }));
      assert.deepEqual((await store.listTransfers()).map((r) => r.id).sort(), [ID, OTHER]);
      await assert.rejects(store.getTransfer('X'), fails('invalid_transfer_id'));
      await assert.rejects(
        store.putTransfer({ localState: 'pending' }),
        fails('invalid_transfer_id'),
      );
    });

    test('a stored delete request wins over every later ordinary write', async () => {
      await store.putTransfer(deleting());
      await store.putTransfer(record({ localState: 'uploaded' }));
      assert.deepEqual(await store.getTransfer(ID), deleting());
      await store.patchTransfer(ID, { userPaused: false, localState: 'uploading' });
      assert.deepEqual(await store.getTransfer(ID), deleting());

      await store.patchTransfer(ID, {
        localDeleteRequested: true,
        localState: 'pending',
        submitRequested: true,
      });
      assert.deepEqual(await store.getTransfer(ID), deleting({ submitRequested: false }));
      await store.patchTransfer(ID, {
        localDeleteState: 'complete',
        userPaused: false,
        localState: 'deleted',
      });
      const done = await store.getTransfer(ID);
      assert.deepEqual(
        [done.localDeleteState, done.localState, done.userPaused, done.localDeleteRequested],
        ['complete', 'deleted', true, true],
      );
      // Once deleted it stays deleted.
      await store.patchTransfer(ID, { localDeleteState: 'blocked', localState: 'pending' });
      assert.equal((await store.getTransfer(ID)).localState, 'deleted');
    });

    test('excluded states: nothing for a missing or excluded record; else a patch creates or merges', async () => {
      await store.patchTransfer(ID, { localState: 'pending' }, ['cancelled']);
      assert.equal(await store.getTransfer(ID), null);
      await store.patchTransfer(ID, { kind: 'transfer', localState: 'uploaded' });
      assert.deepEqual(await store.getTransfer(ID), {
        id: ID,
        kind: 'transfer',
        localState: 'uploaded',
      });
      await store.patchTransfer(ID, { localState: 'pending' }, ['uploaded', 'expired']);
      assert.equal((await store.getTransfer(ID)).localState, 'uploaded');
      await store.patchTransfer(ID, { lastError: 'x' }, ['cancelled']);
      assert.equal((await store.getTransfer(ID)).lastError, 'x');
      // A record without a state counts as the empty one.
      await store.putTransfer({ id: OTHER, kind: 'transfer' });
      await store.patchTransfer(OTHER, { lastError: 'y' }, ['']);
      assert.equal((await store.getTransfer(OTHER)).lastError, undefined);
    });

    test('a patch merges top-level fields: nested nulls survive, nested objects are replaced', async () => {
      await store.putTransfer(
        record({ metadata: { name: 'a', mime: 'b' }, keep: true, lastError: 'e' }),
      );
      await store.patchTransfer(ID, {
        processorPresence: UNKNOWN,
        metadata: { name: 'c' },
        lastError: null,
        downloadChunks: [{ index: 0, handle: 'h', byteLength: 33, sha256: null }],
        label: 'quote " and \\ and 中文',
      });
      assert.deepEqual(
        await store.getTransfer(ID),
        record({
          metadata: { name: 'c' },
          keep: true,
          lastError: null,
          processorPresence: UNKNOWN,
          downloadChunks: [{ index: 0, handle: 'h', byteLength: 33, sha256: null }],
          label: 'quote " and \\ and 中文',
        }),
      );
      await assert.rejects(store.patchTransfer(ID, { 'a"b': 1 }), fails('invalid_transfer'));
    });

    test('chunks are kept per index, replaced whole and deleted together', async () => {
      await store.putTransfer(record());
      assert.equal(await store.getTransferChunk(ID, 0), null);
      await store.putTransferChunk(ID, 0, envelope(40, 1));
      await store.putTransferChunk(ID, 1, envelope(33, 2).subarray(0, 33));
      await store.putTransferChunk(ID, 0, envelope(41, 3));
      assert.deepEqual(await store.getTransferChunk(ID, 0), envelope(41, 3));
      assert.deepEqual(await store.getTransferChunk(ID, 1), envelope(33, 2));
      if (subject.kind === 'sql') {
        const handles = await store.nativeChunkHandles(ID);
        assert.deepEqual(
          handles.map((h) => h.index),
          [0, 1],
        );
        const [first, , third] = subject.nativeFiles.created;
        assert.equal(
          await subject.nativeFiles.exists(first),
          false,
          'the replaced file is discarded',
        );
        assert.equal(handles[0].handle, third);
      } else {
        await assert.rejects(store.nativeChunkHandles(ID), fails('native_upload_unavailable'));
      }
      await store.deleteTransferChunks(ID);
      assert.equal(await store.getTransferChunk(ID, 0), null);
      assert.equal(await store.getTransferChunk(ID, 1), null);
      if (subject.kind === 'sql') {
        for (const handle of subject.nativeFiles.created) {
          assert.equal(await subject.nativeFiles.exists(handle), false);
        }
      }
    });

    test('a record closed for chunks takes none and leaves no file', async () => {
      const closed = [
        record({ localState: 'expired' }),
        record({ localState: 'cancelled' }),
        deleting({ localState: 'pending' }),
      ];
      for (const stored of closed) {
        await store.putTransfer(record());
        await store.patchTransfer(ID, stored);
        await assert.rejects(
          store.putTransferChunk(ID, 0, envelope(40, 1)),
          fails('transfer_delete_pending'),
        );
        assert.equal(await store.getTransferChunk(ID, 0), null);
      }
      if (subject.kind === 'sql') {
        for (const handle of subject.nativeFiles.created) {
          assert.equal(await subject.nativeFiles.exists(handle), false);
        }
      }
    });

    test('start repair sets back what a closed page left running', async () => {
      const ids = Array.from({ length: 5 }, (_, i) => `6f1e2d3c-4b5a-4968-8776-a5b4c3d2e1${i}0`);
      await store.putTransfer(
        record({ id: ids[0], localState: 'uploading', uploadPhase: 'uploading' }),
      );
      await store.putTransfer(record({ id: ids[1], localState: 'uploading', nativeOwned: true }));
      await store.putTransfer(record({ id: ids[2], localState: 'staging' }));
      await store.putTransfer(
        record({ id: ids[3], localState: 'uploaded', downloadState: 'downloading' }),
      );
      await store.putTransfer(
        record({ id: ids[4], localState: 'uploaded', downloadState: 'verifying' }),
      );
      await repairTransfersAtStart(store);
      const states = [];
      for (const id of ids) {
        const { localState, uploadPhase, downloadState } = await store.getTransfer(id);
        states.push([localState, uploadPhase ?? null, downloadState ?? null]);
      }
      const paused = subject.kind === 'browser' ? 'paused' : null;
      assert.deepEqual(states, [
        ['pending', null, null],
        ['uploading', null, null],
        ['staging_failed', null, null],
        ['uploaded', null, paused ?? 'downloading'],
        ['uploaded', null, paused ?? 'verifying'],
      ]);
    });
  });
}
