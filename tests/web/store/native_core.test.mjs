// The SQL back end over the real native core: the shared behaviour against the real SQL plugin,
// its migrations and the real compare-and-swap and pairing commands, and what only the real
// channel shows: how its JSON reader meets a lone surrogate, the save's retries answered by the
// real command, and concurrent saves that really run at once.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import { createShellSqlDatabase } from '../../../web/src/store/sql_plugin.js';
import { createSqlStore } from '../../../web/src/store/sql_store.js';
import { coreHostUnavailable, startCoreHost } from './support/core_host.mjs';
import { describeStoreBehaviour } from './support/store_behaviour.mjs';

const DB = 'sqlite:tarnwick-client.db';
const MALFORMED = 'The command message is not valid.';

// As in the page: the SQL through the shell's own module, which finds the channel in the bridge
// global, and the native commands through the `invoke` given to the store.
function storeOver(host) {
  globalThis.__TARNWICK_SHELL__ = { invoke: host.invoke };
  return createSqlStore({ database: createShellSqlDatabase(), invoke: host.invoke });
}

const note = (id, fields = {}) => ({
  id,
  body: `body of ${id}`,
  createdAt: 1000,
  updatedAt: 2000,
  deletedAt: null,
  pinned: false,
  ...fields,
});

const utf8Hex = (text) => Buffer.from(text, 'utf8').toString('hex').toUpperCase();

const unavailable = coreHostUnavailable();

if (unavailable) {
  test('the local store over the native core', { skip: unavailable }, () => {});
} else {
  describeStoreBehaviour('SQL back end over the native core', async () => {
    const host = await startCoreHost();
    return {
      kind: 'sql',
      store: storeOver(host),
      close: async () => {
        delete globalThis.__TARNWICK_SHELL__;
        await host.close();
      },
    };
  });

  describe('SQL back end over the native core: the channel', () => {
    let host;
    let store;
    beforeEach(async () => {
      host = await startCoreHost();
      store = storeOver(host);
      await store.loadLocalDatabase();
    });
    afterEach(async () => {
      delete globalThis.__TARNWICK_SHELL__;
      await host.close();
    });

    const select = (query, values = []) =>
      host.invoke('plugin:sql|select', { db: DB, query, values });
    const saves = () => host.calls.filter((call) => call.command === 'native_save_queued_note');

    test('a message carrying a lone surrogate anywhere is refused whole; a pair crosses as UTF-8', async () => {
      const selectOf = (value) => ({ db: DB, query: 'SELECT $1 AS t', values: [value] });
      const refused = [
        ['a leading unit in a bound value', 'plugin:sql|select', selectOf('a\uD800')],
        ['a trailing unit in a bound value', 'plugin:sql|execute', selectOf('\uDE00b')],
        ['a leading unit before another escape', 'plugin:sql|select', selectOf('\uD800\n')],
        [
          'a note body',
          'native_save_queued_note',
          { request: { note: note('n1', { body: 'x\uDBFF' }), operationJson: '{}' } },
        ],
        ['an argument name', 'plugin:sql|select', { ...selectOf('a'), '\uDC00': 1 }],
      ];
      for (const [label, command, args] of refused) {
        await assert.rejects(host.invoke(command, args), (error) => error === MALFORMED, label);
      }
      assert.deepEqual(await select('SELECT hex($1) AS h, $1 AS t', ['a\uD83D\uDE00\uFFFD']), [
        { h: utf8Hex('a\uD83D\uDE00\uFFFD'), t: 'a\uD83D\uDE00\uFFFD' },
      ]);
      assert.deepEqual(await store.getAllNotes(), []);
    });

    test('an operation text escaping a lone surrogate fails the save check; the store never sends one', async () => {
      const operation = {
        opId: 'o1',
        noteId: 'n1',
        baseRevision: 0,
        baseBody: null,
        body: '\uD800',
        createdAt: 1000,
        updatedAt: 2000,
        deletedAt: null,
        pinned: false,
      };
      const text = JSON.stringify(operation);
      assert.match(text, /"body":"\\ud800"/);
      // The message itself is well formed: the escape is text inside a string. Read as U+FFFD,
      // the operation would describe the note; the reader refuses it instead.
      await assert.rejects(
        host.invoke('native_save_queued_note', {
          request: { note: note('n1', { body: '\uFFFD' }), operationJson: text },
        }),
        (error) => error === 'invalid_local_note_operation',
      );
      const saved = await store.saveQueuedNote(note('n1', { body: '\uD800' }));
      assert.equal(saved.body, '\uFFFD');
      assert.equal(saves().at(-1).args.request.operationJson, JSON.stringify(saved));
      assert.deepEqual(saves().at(-1).answer, { ok: true, value: true });
    });

    test('a body holding a lone surrogate saves at the first attempt, reads back the same after a restart and saves again', async () => {
      const first = await store.saveQueuedNote(
        note('n1', { body: 'tail \uD83D', syncedBody: '\uDE00 head' }),
      );
      assert.deepEqual(
        await select(
          'SELECT hex(n.body) AS body, hex(n.synced_body) AS synced, ' +
            'o.operation_json AS operation FROM notes n JOIN outbox o ON o.note_id = n.id',
        ),
        [
          {
            body: utf8Hex('tail \uFFFD'),
            synced: utf8Hex('\uFFFD head'),
            operation: JSON.stringify(first),
          },
        ],
      );

      assert.deepEqual(
        saves().map((call) => call.answer),
        [{ ok: true, value: true }],
      );

      // The process ends and starts again on the same data folder.
      const { dataHome } = host;
      await host.close({ keepData: true });
      host = await startCoreHost({ dataHome });
      store = storeOver(host);
      const stored = await store.getNote('n1');
      assert.deepEqual([stored.body, stored.syncedBody], ['tail \uFFFD', '\uFFFD head']);
      assert.deepEqual(await store.getOutboxOperation('n1'), first);

      for (const body of ['again \uD83D', '\uDC00', 'pair \uD83D\uDE00 then \uD800']) {
        const saved = await store.saveQueuedNote({ ...(await store.getNote('n1')), body });
        assert.deepEqual([saved.body, saved.baseBody], [body.toWellFormed(), '\uFFFD head']);
        assert.deepEqual(await store.getOutboxOperation('n1'), saved);
        assert.equal((await store.getNote('n1')).body, body.toWellFormed());
      }
      assert.deepEqual(
        saves().map((call) => call.answer),
        Array(3).fill({ ok: true, value: true }),
        'each save after the restart won its first attempt',
      );
    });

    test('a save over a purged row is refused four times by the real command, then gives up', async () => {
      const tombstone = note('n1', { body: '', deletedAt: 3000, purgedAt: 4000 });
      await store.putNote(tombstone);
      await assert.rejects(store.saveQueuedNote(note('n1', { body: 'edit' })), {
        name: 'LocalStoreError',
        code: 'local_save_conflict',
        message: '笔记正在同步，请稍后重试保存；当前草稿仍保留',
      });
      assert.deepEqual(
        saves().map((call) => call.answer),
        Array(4).fill({ ok: true, value: false }),
      );
      assert.equal(
        new Set(saves().map((call) => JSON.parse(call.args.request.operationJson).opId)).size,
        4,
      );
      assert.ok(saves().every((call) => call.args.request.expectedOperationJson === null));
      assert.deepEqual(await store.getNote('n1'), {
        ...tombstone,
        serverRevision: 0,
        syncedBody: null,
      });
      assert.deepEqual(await store.getOutboxOperations(), []);
    });

    test('saves of one note racing through the real command all land, and the note agrees with its operation', async () => {
      // Each writer loses only to another one's win, so four writers need at most four attempts.
      const bodies = ['one', 'two', 'three', 'four'];
      const operations = await Promise.all(
        bodies.map((body) => store.saveQueuedNote(note('n1', { body }))),
      );
      const pending = await store.getOutboxOperation('n1');
      assert.ok(operations.some((operation) => operation.opId === pending.opId));
      assert.equal((await store.getNote('n1')).body, pending.body);
      assert.equal(saves().filter((call) => call.answer.value === true).length, 4);
    });
  });
}
