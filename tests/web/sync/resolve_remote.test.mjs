// How a state from the server meets the local note, over the real browser store: the decision
// table, conflict copies, purges, and the compare-and-swap retries when a save lands meanwhile.

import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';
import { IDBFactory } from '../../../web/node_modules/fake-indexeddb/build/esm/index.js';
import { createBrowserStore } from '../../../web/src/store/browser_store.js';
import { conflictCopyId } from '../../../web/src/sync/conflict_copy.js';
import {
  applyRemotePurge,
  createConflictCopy,
  resolveRemoteNote,
  resolveServerConflict,
} from '../../../web/src/sync/resolve_remote.js';

const DEVICE = 'device-a';
const OTHER = 'device-b';
const NOW = 5_000_000;
const options = { now: () => NOW };

let store;
beforeEach(() => {
  store = createBrowserStore({ indexedDB: new IDBFactory() });
});

/** A note synced at `revision` with `body`. */
async function synced(id, body, revision, fields = {}) {
  const note = {
    id,
    body,
    createdAt: 100,
    updatedAt: 200,
    deletedAt: null,
    pinned: false,
    serverRevision: revision,
    syncedBody: body,
    ...fields,
  };
  await store.putNote(note);
  return note;
}

/** A local edit of a stored note, saved the editor's way; answers its pending operation. */
async function edit(id, changes) {
  const note = await store.getNote(id);
  return store.saveQueuedNote({ ...note, updatedAt: note.updatedAt + 1, ...changes });
}

/** An opened remote note. */
function remote(id, body, revision, fields = {}) {
  return {
    id,
    body,
    createdAt: 100,
    updatedAt: 300,
    deletedAt: null,
    pinned: false,
    serverRevision: revision,
    syncedBody: body,
    sourceDeviceId: OTHER,
    sourceOpId: `remote-op-${revision}`,
    ...fields,
  };
}

const resolve = (change, accepted = new Set(), sent = new Map()) =>
  resolveRemoteNote(store, accepted, sent, DEVICE, change, options);

describe('resolveRemoteNote', () => {
  test('a state not newer than the local one changes nothing', async () => {
    await synced('n', 'local', 5);
    const before = await store.getNote('n');
    assert.equal(await resolve(remote('n', 'older', 5)), null);
    assert.deepEqual(await store.getNote('n'), before);
  });

  test('a note absent locally, or present without an edit, is taken unchanged', async () => {
    await synced('present', 'old', 1);
    for (const id of ['absent', 'present']) {
      assert.equal(await resolve(remote(id, 'from the server', 2)), null);
      const note = await store.getNote(id);
      assert.equal(note.body, 'from the server');
      assert.equal(note.serverRevision, 2);
      assert.equal(note.syncedBody, 'from the server');
      assert.equal('sourceOpId' in note, false, 'the source stays in memory');
    }
    assert.deepEqual(await store.getOutboxOperations(), []);
  });

  test('the echo of an untouched sent operation is taken and its pending row goes', async () => {
    await synced('n', 'v1', 1);
    const sent = await edit('n', { body: 'v2' });
    const echo = remote('n', 'v2', 2, {
      sourceDeviceId: DEVICE,
      sourceOpId: sent.opId,
      updatedAt: sent.updatedAt,
    });
    assert.equal(await resolve(echo, new Set([sent.opId]), new Map([[sent.opId, sent]])), null);
    assert.equal((await store.getNote('n')).serverRevision, 2);
    assert.deepEqual(await store.getOutboxOperations(), []);
  });

  test('the echo of an operation edited since sending keeps the edit, queued on the new revision', async () => {
    await synced('n', 'v1', 1);
    const sent = await edit('n', { body: 'v2' });
    await edit('n', { body: 'v3 typed while sending' });
    const echo = remote('n', 'v2', 2, {
      sourceDeviceId: DEVICE,
      sourceOpId: sent.opId,
      updatedAt: sent.updatedAt,
    });
    assert.equal(
      await resolve(echo, new Set([sent.opId]), new Map([[sent.opId, sent]])),
      'rebased',
    );
    const note = await store.getNote('n');
    assert.deepEqual(
      [note.body, note.serverRevision, note.syncedBody],
      ['v3 typed while sending', 2, 'v2'],
    );
    const [pending] = await store.getOutboxOperations();
    assert.deepEqual(
      [pending.body, pending.baseRevision, pending.baseBody],
      ['v3 typed while sending', 2, 'v2'],
    );
  });

  test("this device's own older state, not an echo, is rebased under a newer edit", async () => {
    await synced('n', 'v1', 1);
    await edit('n', { body: 'newest local' });
    assert.equal(
      await resolve(remote('n', 'v2 from here', 2, { sourceDeviceId: DEVICE })),
      'rebased',
    );
    assert.equal((await store.getNote('n')).body, 'newest local');
  });

  test('non-overlapping edits merge, and the merge is queued', async () => {
    await synced('n', 'one\ntwo', 1);
    await edit('n', { body: 'zero\none\ntwo' });
    assert.equal(await resolve(remote('n', 'one\ntwo\nthree', 2)), 'merged');
    const note = await store.getNote('n');
    assert.equal(note.body, 'zero\none\ntwo\nthree');
    assert.equal(note.updatedAt, NOW);
    const [pending] = await store.getOutboxOperations();
    assert.deepEqual(
      [pending.body, pending.baseRevision, pending.baseBody],
      [note.body, 2, 'one\ntwo\nthree'],
    );
  });

  test('the same edit on both sides takes the remote note and queues nothing', async () => {
    await synced('n', 'draft', 1);
    await edit('n', { body: 'final' });
    assert.equal(await resolve(remote('n', 'final', 2)), 'merged');
    assert.equal((await store.getNote('n')).serverRevision, 2);
    assert.deepEqual(await store.getOutboxOperations(), []);
  });

  test('a remote change of flags only keeps the local text and time: "rebased"', async () => {
    await synced('n', 'text', 1);
    const pending = await edit('n', { body: 'text, edited' });
    assert.equal(await resolve(remote('n', 'text', 2, { pinned: true })), 'rebased');
    const note = await store.getNote('n');
    assert.deepEqual([note.body, note.updatedAt], ['text, edited', pending.updatedAt]);
  });

  test('overlapping edits keep the local text and bring the remote one as a conflict copy, once', async () => {
    await synced('n', 'the cat', 1);
    const pending = await edit('n', { body: 'the black cat' });
    const change = remote('n', 'the white cat', 2);
    assert.equal(await resolve(change), 'conflict');

    const note = await store.getNote('n');
    assert.deepEqual(
      [note.body, note.serverRevision, note.syncedBody],
      ['the black cat', 2, 'the white cat'],
    );
    const copyId = await conflictCopyId('n', pending.opId, change.sourceOpId);
    const copy = await store.getNote(copyId);
    assert.deepEqual(copy, {
      id: copyId,
      body: 'the white cat （冲突副本）',
      createdAt: NOW,
      updatedAt: NOW,
      deletedAt: null,
      pinned: false,
      serverRevision: 0,
      syncedBody: null,
    });
    const queued = new Map((await store.getOutboxOperations()).map((op) => [op.noteId, op]));
    assert.deepEqual([queued.get('n').baseRevision, queued.get(copyId).baseRevision], [2, 0]);

    // The same pair met again (a retry, or on the other device) makes no second copy.
    await createConflictCopy(
      store,
      note,
      { ...change, body: 'changed meanwhile' },
      pending.opId,
      change.sourceOpId,
      options,
    );
    assert.equal((await store.getNote(copyId)).body, 'the white cat （冲突副本）');
    assert.equal((await store.getAllNotes()).length, 2);
  });

  test('a local edit without a pending operation conflicts under its substitute id', async () => {
    await synced('n', 'the cat', 1);
    await store.putNote({ ...(await store.getNote('n')), body: 'the black cat' });
    assert.equal(await resolve(remote('n', 'the white cat', 2)), 'conflict');
    const copies = (await store.getAllNotes()).filter((note) => note.id.startsWith('conflict.'));
    assert.equal(copies.length, 1);
  });

  describe('a deleted side wins', () => {
    test('a local deletion against a remote edit stays deleted with the merged text, unpinned, and is queued', async () => {
      await synced('n', 'one\ntwo', 1, { pinned: true });
      await edit('n', { body: 'zero\none\ntwo', deletedAt: 900, pinned: true });
      assert.equal(
        await resolve(remote('n', 'one\ntwo\nthree', 2, { pinned: true, updatedAt: 1000 })),
        'rebased',
      );
      const note = await store.getNote('n');
      assert.deepEqual(
        [note.body, note.deletedAt, note.pinned, note.updatedAt],
        ['zero\none\ntwo\nthree', 900, false, 1000],
      );
      const [pending] = await store.getOutboxOperations();
      assert.deepEqual([pending.deletedAt, pending.baseRevision], [900, 2]);
    });

    test('overlapping text under a deletion keeps the local text, without a copy', async () => {
      await synced('n', 'the cat', 1);
      await edit('n', { body: 'the black cat', deletedAt: 900 });
      assert.equal(await resolve(remote('n', 'the white cat', 2)), 'rebased');
      assert.equal((await store.getNote('n')).body, 'the black cat');
      assert.equal((await store.getAllNotes()).length, 1);
    });

    test('when the result is the remote state, nothing is queued', async () => {
      await synced('n', 'text', 1);
      await edit('n', { deletedAt: 900 });
      assert.equal(
        await resolve(remote('n', 'text', 2, { deletedAt: 900, updatedAt: 900 })),
        'rebased',
      );
      assert.equal((await store.getNote('n')).deletedAt, 900);
      assert.deepEqual(await store.getOutboxOperations(), []);
    });
  });

  test('a save that lands between snapshot and commit is resolved against on the retry', async () => {
    await synced('n', 'one\ntwo', 1);
    await edit('n', { body: 'one!\ntwo' });
    let raced = false;
    const racing = {
      ...store,
      commitNoteSync: async (commit) => {
        if (!raced) {
          raced = true;
          await edit('n', { body: 'one!!\ntwo' });
        }
        return store.commitNoteSync(commit);
      },
    };
    assert.equal(
      await resolveRemoteNote(
        racing,
        new Set(),
        new Map(),
        DEVICE,
        remote('n', 'one\ntwo?', 2),
        options,
      ),
      'merged',
    );
    assert.equal((await store.getNote('n')).body, 'one!!\ntwo?');
    assert.equal((await store.getOutboxOperations())[0].body, 'one!!\ntwo?');
  });

  describe('refused commits', () => {
    const refusing = (times) => {
      let refusals = 0;
      return {
        ...store,
        commitNoteSync: async (commit) =>
          refusals++ < times ? false : store.commitNoteSync(commit),
      };
    };
    test('three refusals are retried', async () => {
      assert.equal(
        await resolveRemoteNote(
          refusing(3),
          new Set(),
          new Map(),
          DEVICE,
          remote('n', 'x', 1),
          options,
        ),
        null,
      );
      assert.equal((await store.getNote('n')).body, 'x');
    });
    test('four fail with SyncLocalCommitError and write nothing', async () => {
      await assert.rejects(
        resolveRemoteNote(refusing(4), new Set(), new Map(), DEVICE, remote('n', 'x', 1), options),
        {
          name: 'SyncLocalCommitError',
          code: 'sync_local_conflict',
          message: '本地笔记正在变化，同步确认已暂缓；正文、待同步队列和游标均已保留',
        },
      );
      assert.equal(await store.getNote('n'), undefined);
    });
    test('an adapter without an atomic commit is refused', async () => {
      const { commitNoteSync, ...plain } = store;
      await assert.rejects(
        resolveRemoteNote(plain, new Set(), new Map(), DEVICE, remote('n', 'x', 1), options),
        {
          code: 'sync_atomic_adapter_required',
        },
      );
    });
  });
});

describe('resolveServerConflict', () => {
  test('a conflict without a server note counts as a conflict and changes nothing', async () => {
    await synced('n', 'v1', 1);
    const sent = await edit('n', { body: 'v2' });
    const { baseBody, ...clientOperation } = { ...sent, body: 'tw1.not-opened' };
    assert.equal(
      await resolveServerConflict(store, { clientOperation }, DEVICE, sent, 'unused', options),
      'conflict',
    );
    assert.deepEqual(await store.getOutboxOperations(), [sent]);
  });
});

describe('applyRemotePurge', () => {
  const tombstone = remote('n', '', 3, { deletedAt: 900, purgedAt: 950 });

  test('turns a note with a pending edit into a tombstone and drops the edit', async () => {
    await synced('n', 'v1', 1);
    await edit('n', { body: 'v2' });
    assert.equal(await applyRemotePurge(store, tombstone), 'purged');
    const note = await store.getNote('n');
    assert.deepEqual(
      [note.body, note.syncedBody, note.purgedAt, note.pinned],
      ['', '', 950, false],
    );
    assert.deepEqual(await store.getOutboxOperations(), []);
  });

  test('a purge applied before is not written again but its caches are scrubbed', async () => {
    await applyRemotePurge(store, tombstone);
    const scrubbed = [];
    let commits = 0;
    const watching = {
      ...store,
      commitNoteSync: (commit) => (commits++, store.commitNoteSync(commit)),
      scrubPurgedNoteCaches: async (id) => scrubbed.push(id),
    };
    assert.equal(await applyRemotePurge(watching, tombstone), null);
    assert.deepEqual([commits, scrubbed], [0, ['n']]);
  });
});
