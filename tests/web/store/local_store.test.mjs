// The store module picks its back end once, when it loads: SQL inside the shell, IndexedDB
// outside it. Each case loads a fresh instance of the module.

import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { IDBFactory } from '../../../web/node_modules/fake-indexeddb/build/esm/index.js';
import { createShellDouble } from './support/shell_double.mjs';

const modulePath = '../../../web/src/store/local_store.js';

afterEach(() => {
  delete globalThis.__TARNWICK_SHELL__;
  delete globalThis.indexedDB;
});

test('inside the shell: the SQL plugin and the native commands', async (t) => {
  const shell = await createShellDouble();
  t.after(() => shell.close());
  globalThis.__TARNWICK_SHELL__ = { invoke: shell.invoke };
  const store = await import(`${modulePath}?inside-shell`);
  assert.equal(await store.isNativeDatabase(), true);
  assert.deepEqual(shell.calls, [], 'nothing is opened before the first operation');
  await store.saveQueuedNote({
    id: 'n1',
    body: 'b',
    createdAt: 1,
    updatedAt: 2,
    deletedAt: null,
    pinned: false,
  });
  assert.equal(await store.getMeta('deviceId', 'none'), 'none');
  assert.deepEqual(
    shell.calls.map((call) => call.command),
    ['plugin:sql|load', 'plugin:sql|select', 'native_save_queued_note', 'plugin:sql|select'],
  );
  assert.equal((await store.getNote('n1')).body, 'b');
  // The choice was made at load: the store stays on SQL whatever the page's global holds later.
  delete globalThis.__TARNWICK_SHELL__;
  assert.equal(await store.isNativeDatabase(), true);
});

test('in a browser: IndexedDB', async () => {
  globalThis.indexedDB = new IDBFactory();
  const store = await import(`${modulePath}?browser`);
  assert.equal(await store.isNativeDatabase(), false);
  await store.setMeta('deviceId', 'd1');
  const db = await store.loadLocalDatabase();
  assert.equal(db.name, 'tarnwick-client');
  assert.equal(await store.getMeta('deviceId'), 'd1');
});
