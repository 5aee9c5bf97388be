// The SQL back end: the shared behaviour over a real SQLite behind a double of the command
// channel, and what the back end sends: statements, bound values, the retries of the save, the
// slices of the presence query, and the native errors it passes on.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import { createShellSqlDatabase } from '../../../web/src/store/sql_plugin.js';
import { createSqlStore } from '../../../web/src/store/sql_store.js';
import { createShellDouble } from './support/shell_double.mjs';
import { describeStoreBehaviour } from './support/store_behaviour.mjs';

// The SQL goes through the shell's own page module (shell/sql.js), which finds the channel in
// the bridge global; the native commands through the `invoke` given to the store.
function sqlStore(invoke) {
  globalThis.__TARNWICK_SHELL__ = { invoke };
  return createSqlStore({ database: createShellSqlDatabase(), invoke });
}

afterEach(() => {
  delete globalThis.__TARNWICK_SHELL__;
});

describeStoreBehaviour('SQL back end over SQLite', async () => {
  const shell = await createShellDouble();
  return { kind: 'sql', store: sqlStore(shell.invoke), close: () => shell.close() };
});

const note = (id, fields = {}) => ({
  id,
  body: `body of ${id}`,
  createdAt: 1000,
  updatedAt: 2000,
  deletedAt: null,
  pinned: false,
  ...fields,
});

describe('SQL back end: what it sends', () => {
  let shell;
  let store;
  beforeEach(async () => {
    shell = await createShellDouble();
    store = sqlStore(shell.invoke);
  });
  afterEach(() => shell.close());

  const sent = (command) => shell.calls.filter((call) => call.command === command);

  test('the database is loaded once, under its URL, before the first statement', async () => {
    await Promise.all([
      store.getAllNotes(),
      store.getMeta('deviceId'),
      store.saveQueuedNote(note('n1')),
    ]);
    await store.getActiveNotes();
    assert.deepEqual(
      sent('plugin:sql|load').map((call) => call.args),
      [{ db: 'sqlite:tarnwick-client.db' }],
    );
    assert.equal(shell.calls[0].command, 'plugin:sql|load');
  });

  test('a failed load is the answer of every later operation', async () => {
    let loads = 0;
    const failing = sqlStore(async (command, args) => {
      if (command === 'plugin:sql|load') {
        loads += 1;
        throw 'while executing migration 4: table transfer_chunks already exists';
      }
      return shell.invoke(command, args);
    });
    for (const operation of [
      () => failing.getAllNotes(),
      () => failing.saveQueuedNote(note('n1')),
      () => failing.setMeta('k', 1),
    ]) {
      await assert.rejects(
        operation(),
        (error) => error === 'while executing migration 4: table transfer_chunks already exists',
      );
    }
    assert.equal(loads, 1);
  });

  test('putNote binds the nine columns, pinned as 1 or 0 and absent values as null', async () => {
    await store.putNote({ id: 'n1', body: 'b', createdAt: 1, updatedAt: 2, pinned: true });
    const [call] = sent('plugin:sql|execute');
    assert.match(
      call.args.query,
      /^INSERT INTO notes \(id, body, created_at, updated_at, deleted_at, pinned, server_revision, synced_body, purged_at\) VALUES \(\$1, \$2, \$3, \$4, \$5, \$6, \$7, \$8, \$9\) ON CONFLICT\(id\) DO UPDATE SET /,
    );
    assert.deepEqual(call.args.values, ['n1', 'b', 1, 2, null, 1, 0, null, null]);
    assert.deepEqual(
      await shell.sql(
        'SELECT pinned, deleted_at, server_revision, synced_body, purged_at FROM notes',
      ),
      [{ pinned: 1, deleted_at: null, server_revision: 0, synced_body: null, purged_at: null }],
    );
  });

  test('reads select the nine note columns under their record names', async () => {
    await shell.run(
      "INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision, synced_body, purged_at) VALUES ('n1', '', 1, 2, 3, 0, 5, '', 4)",
    );
    await store.getNote('n1');
    const [call] = sent('plugin:sql|select');
    assert.equal(
      call.args.query,
      'SELECT id, body, created_at AS createdAt, updated_at AS updatedAt, deleted_at AS deletedAt, pinned, server_revision AS serverRevision, synced_body AS syncedBody, purged_at AS purgedAt FROM notes WHERE id = $1',
    );
    assert.deepEqual(call.args.values, ['n1']);
    assert.deepEqual(await store.getNote('n1'), {
      id: 'n1',
      body: '',
      createdAt: 1,
      updatedAt: 2,
      deletedAt: 3,
      pinned: false,
      serverRevision: 5,
      syncedBody: '',
      purgedAt: 4,
    });
  });

  test('the save sends the outbox text exactly as read and the new operation as compact JSON', async () => {
    // A row written by hand with spacing that the store would never produce.
    const raw =
      '{ "opId": "old", "noteId": "n1", "baseRevision": 3, "baseBody": "base", "body": "x", "createdAt": 1000, "updatedAt": 2000, "pinned": false }';
    await shell.run('INSERT INTO outbox (note_id, operation_json) VALUES ($1, $2)', ['n1', raw]);
    const operation = await store.saveQueuedNote(note('n1', { serverRevision: 3 }));
    const [save] = sent('native_save_queued_note');
    assert.deepEqual(save.args, {
      request: {
        note: note('n1', { serverRevision: 3 }),
        operationJson: JSON.stringify(operation),
        expectedOperationJson: raw,
      },
    });
    assert.deepEqual([operation.baseRevision, operation.baseBody], [3, 'base']);
    assert.deepEqual(await shell.sql('SELECT operation_json FROM outbox'), [
      { operation_json: JSON.stringify(operation) },
    ]);
  });

  test('a save over a purged row calls the native save four times, then gives up', async () => {
    await store.putNote({ ...note('n1'), body: '', deletedAt: 3, purgedAt: 4 });
    await assert.rejects(store.saveQueuedNote(note('n1')), {
      name: 'LocalStoreError',
      code: 'local_save_conflict',
      message: '笔记正在同步，请稍后重试保存；当前草稿仍保留',
    });
    const saves = sent('native_save_queued_note');
    assert.equal(saves.length, 4);
    assert.equal(
      new Set(saves.map((call) => JSON.parse(call.args.request.operationJson).opId)).size,
      4,
    );
    assert.ok(saves.every((call) => call.args.request.expectedOperationJson === null));
  });

  test('a save that loses its swap re-reads the row and builds on it', async () => {
    const first = await store.saveQueuedNote(note('n1', { body: 'one' }));
    let raced = false;
    const racing = sqlStore(async (command, args) => {
      if (command === 'native_save_queued_note' && !raced) {
        raced = true;
        // Another writer replaces the pending operation between the read and the save.
        await store.saveQueuedNote(note('n1', { body: 'two' }));
      }
      return shell.invoke(command, args);
    });
    const third = await racing.saveQueuedNote(note('n1', { body: 'three' }));
    const saves = sent('native_save_queued_note').slice(1);
    assert.equal(saves.length, 3); // the racing save, the writer's own, the retry
    assert.equal(saves[0].args.request.expectedOperationJson, JSON.stringify(first));
    assert.notEqual(saves[2].args.request.expectedOperationJson, JSON.stringify(first));
    assert.deepEqual(await store.getOutboxOperation('n1'), third);
    assert.equal((await store.getNote('n1')).body, 'three');
  });

  test('native rejections reach the caller as their error strings', async () => {
    for (const code of [
      'local_note_storage_failed',
      'local_note_database_not_loaded',
      'invalid_local_note_operation',
    ]) {
      const failing = sqlStore(async (command, args) => {
        if (command.startsWith('native_')) throw code;
        return shell.invoke(command, args);
      });
      await assert.rejects(failing.saveQueuedNote(note('n1')), (error) => error === code);
      await assert.rejects(
        failing.commitNoteSync({
          note: note('n1'),
          expectedNote: null,
          expectedOperation: null,
          nextOperation: null,
        }),
        (error) => error === code,
      );
    }
  });

  test('a commit sends the normal forms and the two operation texts', async () => {
    const pending = await store.saveQueuedNote(note('n1'));
    const { deletedAt, ...lean } = note('n1', { serverRevision: 2, syncedBody: 'body of n1' });
    const expectedNote = await store.getNote('n1');
    assert.equal(
      await store.commitNoteSync({
        note: lean,
        expectedNote,
        expectedOperation: pending,
        nextOperation: null,
      }),
      true,
    );
    const [commit] = sent('native_commit_note_sync');
    assert.deepEqual(Object.keys(commit.args.request.note), [
      'id',
      'body',
      'createdAt',
      'updatedAt',
      'deletedAt',
      'pinned',
      'serverRevision',
      'syncedBody',
    ]);
    assert.deepEqual(commit.args.request, {
      note: { ...lean, deletedAt: null },
      expectedNote,
      expectedOperationJson: JSON.stringify(pending),
      nextOperationJson: null,
    });
  });

  test('a commit without explicit snapshots fails before any database call', async () => {
    await assert.rejects(
      store.commitNoteSync({ note: note('n1'), expectedOperation: null, nextOperation: null }),
      (error) =>
        error instanceof TypeError &&
        error.message === 'A sync commit requires explicit note and outbox snapshots',
    );
    assert.deepEqual(shell.calls, []);
  });

  test('presence queries go in slices of at most 100 bound ids; none for an empty list', async () => {
    assert.deepEqual(await store.getAttachmentPresence([]), new Set());
    assert.deepEqual(shell.calls, []);
    const ids = Array.from({ length: 250 }, (_, index) => `id-${index}`);
    await store.getAttachmentPresence([...ids, ...ids.slice(0, 40)]);
    const selects = sent('plugin:sql|select');
    assert.deepEqual(
      selects.map((call) => call.args.values.length),
      [100, 100, 50],
    );
    assert.deepEqual(
      selects.flatMap((call) => call.args.values),
      ids,
    );
    assert.equal(
      selects[2].args.query,
      `SELECT id FROM attachments WHERE id IN (${ids
        .slice(0, 50)
        .map((_, i) => `$${i + 1}`)
        .join(', ')})`,
    );
  });

  test('an outbox delete removes only the text it read', async () => {
    const pending = await store.saveQueuedNote(note('n1'));
    const racing = sqlStore(async (command, args) => {
      if (command === 'plugin:sql|execute' && args.query.startsWith('DELETE FROM outbox')) {
        await shell.run('UPDATE outbox SET operation_json = $1 WHERE note_id = $2', [
          JSON.stringify({ ...pending, body: 'rewritten' }),
          'n1',
        ]);
      }
      return shell.invoke(command, args);
    });
    assert.equal(await racing.deleteOutboxOperation('n1', pending.opId), false);
    const [remove] = sent('plugin:sql|execute').filter((call) =>
      call.args.query.startsWith('DELETE'),
    );
    assert.deepEqual(remove.args, {
      db: 'sqlite:tarnwick-client.db',
      query: 'DELETE FROM outbox WHERE note_id = $1 AND operation_json = $2',
      values: ['n1', JSON.stringify(pending)],
    });
    assert.equal((await store.getOutboxOperation('n1')).body, 'rewritten');
  });

  test('meta values are stored as JSON text; a Markdown base goes through its guarded statement', async () => {
    await store.setMeta('serverUrl', 'https://sync.tarnwick.example');
    await store.setMeta('markdownFileBase:r:n1', { body: 'b' });
    const [plain, base] = sent('plugin:sql|execute');
    assert.deepEqual(plain.args.values, ['serverUrl', '"https://sync.tarnwick.example"']);
    assert.deepEqual(base.args.values, ['markdownFileBase:r:n1', '{"body":"b"}', 'n1']);
    assert.match(
      base.args.query,
      /^INSERT INTO meta\(key,value_json\) SELECT \$1,\$2 WHERE NOT EXISTS\(SELECT 1 FROM notes WHERE id=\$3 AND purged_at IS NOT NULL\) ON CONFLICT/,
    );
  });

  test('the pairing import checks first, then sends the four values to the native command', async () => {
    const config = {
      serverUrl: 'https://sync.tarnwick.example',
      serverToken: 'token-0123456789-abcdefghijklmnopqrstuv',
      vaultKey: 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8',
    };
    const sessionId = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
    await assert.rejects(store.importPairingConfig({ ...config, extra: 1 }, sessionId), {
      code: 'pairing_invalid_config',
    });
    assert.deepEqual(shell.calls, []);
    assert.equal(await store.importPairingConfig(config, sessionId), true);
    assert.deepEqual(
      sent('native_pairing_import_config').map((call) => call.args),
      [{ request: { ...config, sessionId } }],
    );
    assert.equal(shell.calls[0].command, 'plugin:sql|load');
  });

  test('the channel double refuses lone surrogates, as the native reader does', async () => {
    // Without the store's rule the save could never succeed: the channel refuses the note.
    await store.getAllNotes();
    await assert.rejects(
      shell.invoke('native_save_queued_note', {
        request: { note: note('n1', { body: '\uD800' }), operationJson: '{}' },
      }),
      (error) => typeof error === 'string' && /surrogate/.test(error),
    );
    const operation = await store.saveQueuedNote(note('n1', { body: 'a\uD800b' }));
    assert.equal(operation.body, 'a\uFFFDb');
    assert.equal(sent('native_save_queued_note').length, 2);
  });
});
