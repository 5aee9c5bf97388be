// The behaviour every back end of the local store must show, as one suite over a store factory.
// It talks to the store through its operations only, with plain data, so the same suite can run
// against the store inside the real shell (through WebKitWebDriver) as well as against the
// doubles here. Where the back ends are meant to differ, the case says so by `kind`.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import { visibleNotes } from '../../../../web/src/notes/visible_notes.js';

/**
 * @typedef {object} StoreUnderTest
 * @property {'sql' | 'browser'} kind
 * @property {Record<string, Function>} store the store's operations
 * @property {() => Promise<void>} close
 */

const SESSION_ID = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const CONFIG = Object.freeze({
  serverUrl: 'https://sync.tarnwick.example',
  serverToken: 'token-0123456789-abcdefghijklmnopqrstuv',
  vaultKey: 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8',
});

function note(id, fields = {}) {
  return {
    id,
    body: `body of ${id}`,
    createdAt: 1000,
    updatedAt: 2000,
    deletedAt: null,
    pinned: false,
    ...fields,
  };
}

function tombstone(id, fields = {}) {
  return note(id, { body: '', deletedAt: 3000, purgedAt: 4000, ...fields });
}

/** A note as both back ends read it back: defaults filled in, purgedAt only when set. */
function readBack(written) {
  const { purgedAt, ...rest } = written;
  const expected = {
    ...rest,
    serverRevision: written.serverRevision ?? 0,
    syncedBody: written.syncedBody ?? null,
  };
  return purgedAt == null ? expected : { ...expected, purgedAt };
}

const byId = (a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

/**
 * @param {string} name
 * @param {() => Promise<StoreUnderTest>} createStore a fresh, empty store for every test
 */
export function describeStoreBehaviour(name, createStore) {
  describe(`local store behaviour: ${name}`, () => {
    /** @type {StoreUnderTest} */
    let subject;
    let store;

    beforeEach(async () => {
      subject = await createStore();
      store = subject.store;
    });
    afterEach(async () => {
      await subject.close();
    });

    describe('notes', () => {
      test('a written note reads back with its defaults, through every read', async () => {
        const plain = note('n1', { pinned: true });
        const synced = note('n2', { serverRevision: 7, syncedBody: 'synced', deletedAt: 5000 });
        await store.putNote(plain);
        await store.putNote(synced);
        assert.deepEqual(await store.getNote('n1'), readBack(plain));
        assert.deepEqual(await store.getNote('n2'), readBack(synced));
        assert.equal(await store.getNote('missing'), undefined);
        assert.deepEqual((await store.getAllNotes()).sort(byId), [
          readBack(plain),
          readBack(synced),
        ]);
      });

      test('a note written without deletedAt reads back as live', async () => {
        const { deletedAt, ...withoutDeletedAt } = note('n1');
        await store.putNote(withoutDeletedAt);
        const read = await store.getNote('n1');
        // The SQL row always has the column; the browser keeps the object as it was put.
        if (subject.kind === 'sql') assert.equal(read.deletedAt, null);
        else assert.equal('deletedAt' in read, false);
        assert.deepEqual(
          (await store.getActiveNotes()).map((each) => each.id),
          ['n1'],
        );
      });

      test('active notes leave out the trash and tombstones, and count a deletedAt of 0 as live', async () => {
        await store.putNote(note('live'));
        await store.putNote(note('zero', { deletedAt: 0 }));
        await store.putNote(note('trashed', { deletedAt: 5000 }));
        await store.putNote(tombstone('purged'));
        assert.deepEqual((await store.getActiveNotes()).map((each) => each.id).sort(), [
          'live',
          'zero',
        ]);
        assert.equal((await store.getAllNotes()).length, 4);
      });

      test('a live note never replaces a tombstone', async () => {
        await store.putNote(tombstone('n1'));
        const revive = store.putNote(note('n1', { body: 'back again' }));
        if (subject.kind === 'sql') await revive;
        else
          await assert.rejects(revive, {
            code: 'note_purged',
            message: '这篇笔记已彻底删除，不能恢复',
          });
        assert.deepEqual(await store.getNote('n1'), readBack(tombstone('n1')));
      });

      test('a tombstone written over a tombstone replaces it but keeps the first purge time', async () => {
        await store.putNote(tombstone('n1'));
        await store.putNote(
          tombstone('n1', { updatedAt: 9000, deletedAt: 8000, purgedAt: 9999, syncedBody: '' }),
        );
        assert.deepEqual(
          await store.getNote('n1'),
          readBack(
            tombstone('n1', { updatedAt: 9000, deletedAt: 8000, purgedAt: 4000, syncedBody: '' }),
          ),
        );
      });

      test('a broken tombstone is refused before anything is written', async () => {
        const broken = [
          { body: 'left over' },
          { syncedBody: 'left over' },
          { deletedAt: null },
          { deletedAt: 0 },
          { pinned: true },
          { purgedAt: 0 },
          { purgedAt: -5 },
          { purgedAt: 1.5 },
        ];
        for (const fields of broken) {
          await assert.rejects(store.putNote(tombstone('n1', fields)), {
            code: 'invalid_local_note_operation',
            message: '彻底删除状态无效，未修改本机笔记或待同步队列',
          });
        }
        assert.deepEqual(await store.getAllNotes(), []);
      });

      test('the active notes come in parts, each once; on SQL the first part leads the list', async () => {
        // Pinned ones, equal edit times, trashed and purged ones, in an order unlike the list's.
        for (let index = 0; index < 90; index += 1) {
          const id = `n${String((index * 37) % 90).padStart(2, '0')}`;
          if (index % 11 === 0) await store.putNote(note(id, { deletedAt: 5000 }));
          else if (index % 13 === 0) await store.putNote(tombstone(id));
          else
            await store.putNote(
              note(id, { updatedAt: 2000 + (index % 7) * 10, pinned: index % 9 === 0 }),
            );
        }
        const active = await store.getActiveNotes();
        const rows = 20;
        const parts = [];
        await store.readActiveNotesInParts(rows, (part) => parts.push(part));

        const delivered = parts.flatMap((part) => part.notes);
        assert.deepEqual(delivered.slice().sort(byId), active.slice().sort(byId));
        assert.equal(parts.at(-1).unread, 0);
        if (subject.kind === 'sql') {
          assert.equal(parts.length, 2);
          assert.deepEqual(
            parts[0].notes.map((each) => each.id),
            visibleNotes(active, { view: 'notes', search: '' })
              .slice(0, rows)
              .map((each) => each.id),
          );
          assert.equal(parts[0].unread, active.length - rows);
        } else {
          assert.ok(parts.length > 2);
          for (const part of parts.slice(0, -1)) {
            assert.equal(part.notes.length, rows);
            assert.equal(part.unread, null);
          }
        }
      });
    });

    describe('saving', () => {
      test('the first save stores the note and an operation on base 0', async () => {
        const input = note('n1', { body: 'draft' });
        const frozen = structuredClone(input);
        const operation = await store.saveQueuedNote(input);
        assert.deepEqual(input, frozen, 'the caller keeps its object');
        assert.deepEqual(Object.keys(operation), [
          'opId',
          'noteId',
          'baseRevision',
          'baseBody',
          'body',
          'createdAt',
          'updatedAt',
          'deletedAt',
          'pinned',
        ]);
        assert.match(
          operation.opId,
          /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
        );
        assert.deepEqual(
          { ...operation, opId: 'x' },
          {
            opId: 'x',
            noteId: 'n1',
            baseRevision: 0,
            baseBody: null,
            body: 'draft',
            createdAt: 1000,
            updatedAt: 2000,
            deletedAt: null,
            pinned: false,
          },
        );
        assert.deepEqual(await store.getOutboxOperation('n1'), operation);
        assert.deepEqual(await store.getOutboxOperations(), [operation]);
        assert.equal((await store.getNote('n1')).body, 'draft');
      });

      test('further saves get new operation ids and keep the pending base', async () => {
        await store.putNote(note('n1', { serverRevision: 4, syncedBody: 'server text' }));
        const first = await store.saveQueuedNote(
          note('n1', { body: 'edit 1', serverRevision: 4, syncedBody: 'server text' }),
        );
        const second = await store.saveQueuedNote(
          note('n1', { body: 'edit 2', serverRevision: 4, syncedBody: 'server text' }),
        );
        assert.notEqual(first.opId, second.opId);
        assert.deepEqual(
          [second.baseRevision, second.baseBody, second.body],
          [4, 'server text', 'edit 2'],
        );
        assert.deepEqual(await store.getOutboxOperations(), [second]);
      });

      test('a note that carries a purge time is refused before anything is written', async () => {
        await assert.rejects(store.saveQueuedNote(tombstone('n1')), {
          code: 'note_purged',
          message: '这篇笔记已彻底删除，不能恢复或再次同步',
        });
        assert.deepEqual(await store.getAllNotes(), []);
        assert.deepEqual(await store.getOutboxOperations(), []);
      });

      test('a save over a stored tombstone fails and leaves it untouched', async () => {
        await store.putNote(tombstone('n1'));
        const save = store.saveQueuedNote(note('n1', { body: 'edit' }));
        if (subject.kind === 'sql') {
          await assert.rejects(save, {
            code: 'local_save_conflict',
            message: '笔记正在同步，请稍后重试保存；当前草稿仍保留',
          });
        } else {
          await assert.rejects(save, {
            code: 'note_purged',
            message: '这篇笔记已彻底删除，不能恢复或编辑',
          });
        }
        assert.deepEqual(await store.getNote('n1'), readBack(tombstone('n1')));
        assert.deepEqual(await store.getOutboxOperations(), []);
      });

      test('a lone surrogate is saved as U+FFFD, the same in the note and its operation', async () => {
        const operation = await store.saveQueuedNote(
          note('n1', { body: 'tail \uD83D', syncedBody: '\uDE00 head' }),
        );
        assert.equal(operation.body, 'tail \uFFFD');
        assert.equal(operation.baseBody, '\uFFFD head');
        const stored = await store.getNote('n1');
        assert.deepEqual([stored.body, stored.syncedBody], ['tail \uFFFD', '\uFFFD head']);
        assert.deepEqual(await store.getOutboxOperation('n1'), operation);
        // A proper pair stays as it is.
        const pair = await store.saveQueuedNote(note('n1', { body: 'smile \uD83D\uDE00' }));
        assert.equal(pair.body, 'smile \uD83D\uDE00');
        // What was read commits again: the snapshot matches what is stored.
        await store.putNote(note('n2', { body: 'x\uDBFF' }));
        const snapshot = await store.getNote('n2');
        assert.equal(snapshot.body, 'x\uFFFD');
        assert.equal(
          await store.commitNoteSync({
            note: { ...snapshot, serverRevision: 1, syncedBody: snapshot.body },
            expectedNote: { ...snapshot, body: 'x\uDBFF' },
            expectedOperation: null,
            nextOperation: null,
          }),
          true,
        );
      });
    });

    describe('outbox', () => {
      test('an operation is deleted only while it is still the pending one', async () => {
        const first = await store.saveQueuedNote(note('n1'));
        const second = await store.saveQueuedNote(note('n1', { body: 'newer' }));
        assert.equal(await store.deleteOutboxOperation('n1', first.opId), false);
        assert.deepEqual(await store.getOutboxOperation('n1'), second);
        assert.equal(await store.deleteOutboxOperation('n1', second.opId), true);
        assert.equal(await store.getOutboxOperation('n1'), undefined);
        assert.equal(await store.deleteOutboxOperation('n1', second.opId), false);
      });

      test('putOutboxOperation replaces the pending operation of its note', async () => {
        const a = {
          opId: 'a',
          noteId: 'n1',
          baseRevision: 0,
          baseBody: null,
          body: 'a',
          createdAt: 1,
          updatedAt: 1,
          deletedAt: null,
          pinned: false,
        };
        const b = { ...a, opId: 'b', body: 'b' };
        const other = { ...a, opId: 'c', noteId: 'n2' };
        await store.putOutboxOperation(a);
        await store.putOutboxOperation(other);
        await store.putOutboxOperation(b);
        assert.deepEqual(
          (await store.getOutboxOperations()).sort((x, y) => (x.noteId < y.noteId ? -1 : 1)),
          [b, other],
        );
      });

      test('pages list the whole outbox in its own order, each operation once, and count it', async () => {
        // Ids out of insertion order, and a rewrite of an early row between two pages.
        const ids = Array.from({ length: 23 }, (_, index) => `n${(index * 7) % 23}`);
        for (const id of ids) await store.saveQueuedNote(note(id));
        const listed = await store.getOutboxOperations();
        assert.equal(await store.countOutboxOperations(), 23);

        const paged = [];
        let after = null;
        for (let pages = 0; pages < 10; pages += 1) {
          const page = await store.getOutboxPage(after, 5);
          assert.ok(page.operations.length <= 5);
          paged.push(...page.operations);
          if (pages === 0)
            await store.saveQueuedNote(note(page.operations[0].noteId, { body: 'b' }));
          if (page.next === null) break;
          after = page.next;
        }
        assert.deepEqual(
          paged.map((operation) => operation.noteId),
          listed.map((operation) => operation.noteId),
        );
        assert.deepEqual(paged.slice(1), listed.slice(1));
      });
    });

    describe('snapshots', () => {
      test('each id answers its note row and pending operation, or null for what is absent', async () => {
        const pending = await store.saveQueuedNote(note('queued'));
        const synced = note('synced', { serverRevision: 3, syncedBody: 'body of synced' });
        await store.putNote(synced);
        const orphan = { ...pending, opId: 'orphan', noteId: 'only-operation' };
        await store.putOutboxOperation(orphan);

        const snapshots = await store.readNoteSnapshots([
          'queued',
          'synced',
          'only-operation',
          'missing',
          'queued',
        ]);
        assert.deepEqual(
          [...snapshots.keys()].sort(),
          ['missing', 'only-operation', 'queued', 'synced'],
        );
        assert.deepEqual(snapshots.get('queued'), {
          local: readBack(note('queued')),
          pending,
        });
        assert.deepEqual(snapshots.get('synced'), { local: readBack(synced), pending: null });
        assert.deepEqual(snapshots.get('only-operation'), { local: null, pending: orphan });
        assert.deepEqual(snapshots.get('missing'), { local: null, pending: null });
        assert.equal((await store.readNoteSnapshots([])).size, 0);
      });

      test('a long list of ids is read whole', async () => {
        const ids = Array.from({ length: 1201 }, (_, index) => `n${index}`);
        for (const id of ids.filter((_, index) => index % 100 === 0)) await store.putNote(note(id));
        const snapshots = await store.readNoteSnapshots(ids);
        assert.equal(snapshots.size, 1201);
        assert.deepEqual(
          ids.filter((id) => snapshots.get(id).local !== null),
          ids.filter((_, index) => index % 100 === 0),
        );
      });
    });

    describe('sync commit', () => {
      test('a note new to this device is inserted, and only where no row exists', async () => {
        const remote = note('n1', { serverRevision: 1, syncedBody: 'body of n1' });
        const commit = {
          note: remote,
          expectedNote: null,
          expectedOperation: null,
          nextOperation: null,
        };
        assert.equal(await store.commitNoteSync(commit), true);
        assert.deepEqual(await store.getNote('n1'), readBack(remote));
        assert.equal(
          await store.commitNoteSync({ ...commit, note: { ...remote, body: 'other' } }),
          false,
        );
        assert.equal((await store.getNote('n1')).body, 'body of n1');
      });

      test('the accepted operation is cleared, or replaced by the next one', async () => {
        const pending = await store.saveQueuedNote(note('n1', { body: 'local' }));
        const expectedNote = await store.getNote('n1');
        const accepted = { ...expectedNote, serverRevision: 2, syncedBody: 'local' };
        assert.equal(
          await store.commitNoteSync({
            note: accepted,
            expectedNote,
            expectedOperation: pending,
            nextOperation: null,
          }),
          true,
        );
        assert.deepEqual(await store.getNote('n1'), accepted);
        assert.deepEqual(await store.getOutboxOperations(), []);

        const rebased = { ...accepted, body: 'rebased', updatedAt: 3000 };
        const next = {
          opId: 'next-op',
          noteId: 'n1',
          baseRevision: 2,
          baseBody: 'local',
          body: 'rebased',
          createdAt: 1000,
          updatedAt: 3000,
          deletedAt: null,
          pinned: false,
        };
        assert.equal(
          await store.commitNoteSync({
            note: rebased,
            expectedNote: accepted,
            expectedOperation: null,
            nextOperation: next,
          }),
          true,
        );
        assert.deepEqual(await store.getOutboxOperation('n1'), next);
        // The base of a later save follows the revision that the commit recorded.
        const later = await store.saveQueuedNote({ ...rebased, body: 'typed more' });
        assert.deepEqual([later.baseRevision, later.baseBody], [2, 'local']);
      });

      test('a snapshot that no longer holds writes nothing', async () => {
        const pending = await store.saveQueuedNote(note('n1', { syncedBody: '' }));
        const stored = await store.getNote('n1');
        const result = { ...stored, serverRevision: 5 };
        const stale = [
          ['expected no row while one exists', { expectedNote: null, expectedOperation: pending }],
          [
            'syncedBody null against the stored empty text',
            { expectedNote: { ...stored, syncedBody: null }, expectedOperation: pending },
          ],
          [
            'a deletedAt time against a stored null',
            { expectedNote: { ...stored, deletedAt: 1 }, expectedOperation: pending },
          ],
          [
            'no operation expected while one is pending',
            { expectedNote: stored, expectedOperation: null },
          ],
          [
            'another operation expected',
            { expectedNote: stored, expectedOperation: { ...pending, opId: 'other' } },
          ],
          [
            'the pending operation with its keys reordered',
            {
              expectedNote: stored,
              expectedOperation: Object.fromEntries(Object.entries(pending).reverse()),
            },
          ],
        ];
        for (const [label, snapshot] of stale) {
          assert.equal(
            await store.commitNoteSync({ note: result, nextOperation: null, ...snapshot }),
            false,
            label,
          );
        }
        assert.deepEqual(await store.getNote('n1'), stored);
        assert.deepEqual(await store.getOutboxOperations(), [pending]);
      });

      test('a purge commit leaves a tombstone and no pending operation', async () => {
        const pending = await store.saveQueuedNote(note('n1', { deletedAt: 3000 }));
        const expectedNote = await store.getNote('n1');
        const purged = {
          ...expectedNote,
          body: '',
          syncedBody: null,
          purgedAt: 4000,
          serverRevision: 3,
        };
        assert.equal(
          await store.commitNoteSync({
            note: purged,
            expectedNote,
            expectedOperation: pending,
            nextOperation: null,
          }),
          true,
        );
        assert.deepEqual(await store.getNote('n1'), purged);
        assert.deepEqual(await store.getOutboxOperations(), []);
      });

      test('a commit that would revive, re-date or re-queue a tombstone is refused', async () => {
        await store.putNote(tombstone('n1'));
        const expectedNote = await store.getNote('n1');
        const nextOperation = {
          opId: 'o',
          noteId: 'n1',
          baseRevision: 0,
          baseBody: null,
          body: '',
          createdAt: 1000,
          updatedAt: 2000,
          deletedAt: 3000,
          pinned: false,
        };
        const refused = [
          {
            note: note('n1', { body: 'revived' }),
            expectedNote,
            expectedOperation: null,
            nextOperation: null,
          },
          {
            note: { ...expectedNote, purgedAt: 5000 },
            expectedNote,
            expectedOperation: null,
            nextOperation: null,
          },
          { note: expectedNote, expectedNote, expectedOperation: null, nextOperation },
        ];
        for (const commit of refused) {
          await assert.rejects(store.commitNoteSync(commit), {
            code: 'invalid_local_note_operation',
          });
        }
        assert.deepEqual(await store.getNote('n1'), readBack(tombstone('n1')));
        assert.deepEqual(await store.getOutboxOperations(), []);
      });

      test('malformed commits are type errors and write nothing', async () => {
        const n1 = note('n1');
        const op = {
          opId: 'o',
          noteId: 'n1',
          baseRevision: 0,
          baseBody: null,
          body: n1.body,
          createdAt: 1000,
          updatedAt: 2000,
          deletedAt: null,
          pinned: false,
        };
        const cases = [
          [
            { note: n1, expectedOperation: null, nextOperation: null },
            /explicit note and outbox snapshots/,
          ],
          [
            { note: n1, expectedNote: null, nextOperation: null },
            /explicit note and outbox snapshots/,
          ],
          [
            { note: n1, expectedNote: null, expectedOperation: null },
            /explicit note and outbox snapshots/,
          ],
          [
            {
              note: { ...n1, id: '' },
              expectedNote: null,
              expectedOperation: null,
              nextOperation: null,
            },
            /explicit/,
          ],
          [
            { note: n1, expectedNote: note('n2'), expectedOperation: null, nextOperation: null },
            /^Sync commit identities differ$/,
          ],
          [
            {
              note: n1,
              expectedNote: null,
              expectedOperation: { ...op, noteId: 'n2' },
              nextOperation: null,
            },
            /identities differ/,
          ],
          [
            {
              note: n1,
              expectedNote: null,
              expectedOperation: null,
              nextOperation: { ...op, noteId: 'n2' },
            },
            /identities differ/,
          ],
        ];
        for (const [commit, message] of cases) {
          await assert.rejects(
            store.commitNoteSync(commit),
            (error) => error instanceof TypeError && message.test(error.message),
          );
        }
        const mismatched = [
          { pinned: 1 },
          { body: 'other' },
          { opId: '' },
          { deletedAt: 0 },
          { updatedAt: 2001 },
        ];
        for (const fields of mismatched) {
          await assert.rejects(
            store.commitNoteSync({
              note: n1,
              expectedNote: null,
              expectedOperation: null,
              nextOperation: { ...op, ...fields },
            }),
            (error) =>
              error instanceof TypeError &&
              error.code === 'invalid_local_note_operation' &&
              error.message === 'A pending operation must describe the committed note',
          );
        }
        assert.deepEqual(await store.getAllNotes(), []);
      });
    });

    describe('meta', () => {
      test('a missing key gives the default, a stored null gives null', async () => {
        assert.equal(await store.getMeta('syncCursor', 0), 0);
        assert.equal(await store.getMeta('deviceId'), null);
        await store.setMeta('deviceId', null);
        assert.equal(await store.getMeta('deviceId', 'fallback'), null);
        const value = { nested: ['a', 1, true, null], text: 'snow \u2603 \uD83D' };
        await store.setMeta('automaticUpdates', false);
        await store.setMeta('recording-source-v1:["x"]', value);
        assert.equal(await store.getMeta('automaticUpdates', true), false);
        assert.deepEqual(await store.getMeta('recording-source-v1:["x"]'), value);
      });

      test('a Markdown base is kept only for notes that are not purged', async () => {
        await store.putNote(note('live'));
        await store.putNote(tombstone('gone'));
        await store.setMeta('markdownFileBase:root:live', { body: 'base' });
        await store.setMeta('markdownFileBase:root:gone', { body: 'base' });
        await store.setMeta('markdownFileBase:root:unknown', { body: 'base' });
        assert.deepEqual(await store.getMeta('markdownFileBase:root:live'), { body: 'base' });
        assert.equal(await store.getMeta('markdownFileBase:root:gone', 'absent'), 'absent');
        assert.deepEqual(await store.getMeta('markdownFileBase:root:unknown'), { body: 'base' });
        await store.setMeta('markdownFileBase:root:live', null);
        assert.equal(await store.getMeta('markdownFileBase:root:live', 'absent'), 'absent');
        // "markdownFileBase:" with no note id is an ordinary key: null is stored.
        await store.setMeta('markdownFileBase:root:', null);
        assert.equal(await store.getMeta('markdownFileBase:root:', 'absent'), null);
      });

      test('scrubbing removes the Markdown bases of one note and nothing else', async () => {
        const keys = {
          'markdownFileBase:a:n1': true,
          'markdownFileBase:b:n1': true,
          'markdownFileBase:a:n12': false,
          'markdownFileBase:a:x:n1': false,
          'MARKDOWNFILEBASE:a:n1': false,
          'markdownFileIndex:a': false,
        };
        for (const key of Object.keys(keys)) await store.setMeta(key, { body: key });
        await store.scrubPurgedNoteCaches('n1');
        for (const [key, removed] of Object.entries(keys)) {
          assert.equal((await store.getMeta(key, 'absent')) === 'absent', removed, key);
        }
      });
    });

    describe('attachments', () => {
      const record = (id) => ({
        id,
        name: '图片',
        mime: 'image/png',
        byteLength: 8,
        dataBase64: 'iVBORw0KGgo=',
        createdAt: 5,
        encryptedEnvelope: null,
        encryptedFor: null,
        uploadedFor: null,
      });
      const ids = ['11111111-1111-4111-8111-111111111111', '22222222-2222-4222-8222-222222222222'];

      test('records are kept unchanged and replaced by id', async () => {
        assert.equal(await store.getAttachment(ids[0]), null);
        await store.putAttachment(record(ids[0]));
        const sealed = {
          ...record(ids[0]),
          encryptedEnvelope: 'VFdBMQ==',
          encryptedFor: 'twv1.x',
          uploadedFor: 'https://a|twv1.x',
        };
        await store.putAttachment(sealed);
        assert.deepEqual(await store.getAttachment(ids[0]), sealed);
      });

      test('presence answers the ids that are stored, each once', async () => {
        await store.putAttachment(record(ids[0]));
        const many = Array.from(
          { length: 230 },
          (_, index) => `00000000-0000-4000-8000-${String(index).padStart(12, '0')}`,
        );
        await store.putAttachment(record(many[150]));
        const present = await store.getAttachmentPresence([...many, ids[1], ids[0], ids[0]]);
        assert.deepEqual([...present].sort(), [many[150], ids[0]].sort());
        assert.deepEqual(await store.getAttachmentPresence([]), new Set());
        await assert.rejects(
          store.getAttachmentPresence([ids[0], 7]),
          (error) =>
            error instanceof TypeError && error.message === 'Attachment IDs must be strings',
        );
      });
    });

    describe('pairing import', () => {
      test('the same configuration imports once and then confirms; another one is refused', async () => {
        assert.equal(await store.importPairingConfig({ ...CONFIG }, SESSION_ID), true);
        assert.equal(await store.importPairingConfig({ ...CONFIG }, SESSION_ID), true);
        assert.equal(await store.getMeta('serverUrl'), CONFIG.serverUrl);
        assert.equal(await store.getMeta('serverToken'), CONFIG.serverToken);
        assert.equal(await store.getMeta('vaultKey'), CONFIG.vaultKey);
        assert.equal(await store.getMeta('pairingImportId'), SESSION_ID);
        const otherSession = 'AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
        assert.equal(await store.importPairingConfig({ ...CONFIG }, otherSession), false);
        assert.equal(
          await store.importPairingConfig({ ...CONFIG, serverToken: 'x'.repeat(40) }, SESSION_ID),
          false,
        );
        assert.equal(await store.getMeta('serverToken'), CONFIG.serverToken);
      });

      test('an empty or null stored configuration counts as none', async () => {
        await store.setMeta('serverUrl', '');
        await store.setMeta('serverToken', null);
        await store.setMeta('pairingImportId', 'older');
        assert.equal(await store.importPairingConfig({ ...CONFIG }, SESSION_ID), true);
        assert.equal(await store.getMeta('pairingImportId'), SESSION_ID);
      });

      test('a stored server address alone is a configuration', async () => {
        await store.setMeta('serverUrl', 'https://other.example');
        assert.equal(await store.importPairingConfig({ ...CONFIG }, SESSION_ID), false);
        assert.equal(await store.getMeta('vaultKey', ''), '');
      });

      test('an invalid configuration or session id is refused before anything is written', async () => {
        await assert.rejects(
          store.importPairingConfig(
            { ...CONFIG, serverUrl: 'http://sync.tarnwick.example' },
            SESSION_ID,
          ),
          {
            name: 'PairingError',
            code: 'pairing_invalid_config',
            message: '原设备的同步配置不完整，未更换任何配置。',
          },
        );
        await assert.rejects(store.importPairingConfig({ ...CONFIG }, SESSION_ID + 'A'), {
          name: 'PairingError',
          code: 'pairing_invalid',
          message: '连接信息无效，请重新配对。',
        });
        assert.equal(await store.getMeta('serverUrl', 'absent'), 'absent');
      });
    });

    test('is told apart by isNativeDatabase', async () => {
      assert.equal(await store.isNativeDatabase(), subject.kind === 'sql');
    });
  });
}
