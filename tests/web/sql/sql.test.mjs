import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import Database from '../../../web/src/shell/sql.js';

const URL = 'sqlite:tarnwick-client.db';

// Stands in for the injected bridge: records every call and answers from `answer`.
function installFakeShell(answer) {
  const calls = [];
  globalThis.__TARNWICK_SHELL__ = {
    invoke(command, args) {
      calls.push({ command, args });
      return answer(command, args);
    },
  };
  return calls;
}

afterEach(() => {
  delete globalThis.__TARNWICK_SHELL__;
});

test('each operation sends the arguments the plugin reads and answers its value', async () => {
  const answers = {
    'plugin:sql|load': URL,
    'plugin:sql|select': [{ id: 'n1', pinned: 1 }],
    'plugin:sql|execute': { rowsAffected: 1, lastInsertId: 7 },
    'plugin:sql|close': true,
  };
  const calls = installFakeShell(async (command) => answers[command]);

  const db = await Database.load(URL);
  assert.equal(db.url, URL);
  assert.deepEqual(await db.select('SELECT id FROM notes WHERE id = $1', ['n1']), [
    { id: 'n1', pinned: 1 },
  ]);
  assert.deepEqual(await db.execute('DELETE FROM meta'), { rowsAffected: 1, lastInsertId: 7 });
  assert.equal(await db.close(), true);

  assert.deepEqual(calls, [
    { command: 'plugin:sql|load', args: { db: URL } },
    {
      command: 'plugin:sql|select',
      args: { db: URL, query: 'SELECT id FROM notes WHERE id = $1', values: ['n1'] },
    },
    { command: 'plugin:sql|execute', args: { db: URL, query: 'DELETE FROM meta', values: [] } },
    { command: 'plugin:sql|close', args: { db: URL } },
  ]);
});

test('a failure rejects with the plugin text unchanged', async () => {
  const text = 'while executing migration 4: there is already an index named x (SQLITE_ERROR)';
  installFakeShell(async () => {
    throw text;
  });
  await assert.rejects(Database.load(URL), (error) => error === text);
});
