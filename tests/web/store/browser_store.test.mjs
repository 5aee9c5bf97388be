// The browser back end over fake-indexeddb: the shared behaviour, plus what only IndexedDB has:
// the database's shape, the upgrade, the blocked event and a connection given up for a newer page.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

// fake-indexeddb belongs to the web project, whose node_modules lies beside these tests.
import {
  IDBFactory,
  IDBObjectStore,
} from '../../../web/node_modules/fake-indexeddb/build/esm/index.js';

import { createBrowserStore } from '../../../web/src/store/browser_store.js';
import { describeStoreBehaviour } from './support/store_behaviour.mjs';

describeStoreBehaviour('browser back end over IndexedDB', async () => ({
  kind: 'browser',
  store: createBrowserStore({ indexedDB: new IDBFactory(), events: new EventTarget() }),
  close: async () => {},
}));

function request(idbRequest) {
  return new Promise((resolve, reject) => {
    idbRequest.onsuccess = () => resolve(idbRequest.result);
    idbRequest.onerror = () => reject(idbRequest.error);
  });
}

function openRaw(factory, version, upgrade = () => {}) {
  const opening = factory.open('tarnwick-client', version);
  opening.onupgradeneeded = () => upgrade(opening.result);
  return request(opening);
}

function readAll(db, storeName) {
  return request(db.transaction(storeName).objectStore(storeName).getAll());
}

const note = { id: 'n1', body: 'b', createdAt: 1, updatedAt: 2, deletedAt: null, pinned: false };

describe('browser back end: the IndexedDB database', () => {
  test('holds version 2 with four stores, values as objects', async () => {
    const factory = new IDBFactory();
    const store = createBrowserStore({ indexedDB: factory });
    await store.saveQueuedNote(note);
    await store.setMeta('syncCursor', 12);
    const db = await store.loadLocalDatabase();
    assert.equal(db.version, 2);
    assert.deepEqual([...db.objectStoreNames].sort(), ['attachments', 'meta', 'notes', 'outbox']);
    const keyPaths = Object.fromEntries(
      [...db.objectStoreNames].map((name) => [
        name,
        db.transaction(name).objectStore(name).keyPath,
      ]),
    );
    assert.deepEqual(keyPaths, { attachments: 'id', meta: 'key', notes: 'id', outbox: 'noteId' });
    assert.deepEqual(await readAll(db, 'meta'), [{ key: 'syncCursor', value: 12 }]);
    assert.deepEqual(await readAll(db, 'notes'), [{ ...note, syncedBody: null }]);
    assert.equal(typeof (await readAll(db, 'outbox'))[0], 'object');
  });

  test('the upgrade from version 1 adds the missing stores and keeps the data', async () => {
    const factory = new IDBFactory();
    const old = await openRaw(factory, 1, (db) =>
      db.createObjectStore('notes', { keyPath: 'id' }).put(note),
    );
    old.close();
    const store = createBrowserStore({ indexedDB: factory });
    assert.deepEqual(await store.getAllNotes(), [{ ...note, serverRevision: 0, syncedBody: null }]);
    await store.putAttachment({ id: 'a' });
    assert.deepEqual(await store.getAttachment('a'), { id: 'a' });
  });

  test('while another page holds the old version, the store says so and keeps waiting', async () => {
    const factory = new IDBFactory();
    const other = await openRaw(factory, 1, (db) =>
      db.createObjectStore('notes', { keyPath: 'id' }),
    );
    const events = new EventTarget();
    let blocked = 0;
    events.addEventListener('tarnwick:database-blocked', (event) => {
      blocked += 1;
      assert.equal(event.detail, undefined);
      setTimeout(() => other.close(), 10); // the user closes the other tab
    });
    const store = createBrowserStore({ indexedDB: factory, events });
    await store.putNote(note);
    assert.equal(blocked, 1);
    assert.equal((await store.getNote('n1')).body, 'b');
  });

  test('a newer page gets the database: the store lets go and opens again afterwards', async () => {
    const factory = new IDBFactory();
    const store = createBrowserStore({ indexedDB: factory });
    await store.putNote(note);
    // Deleting needs every connection closed; it would wait for ever if the store held on.
    await request(factory.deleteDatabase('tarnwick-client'));
    assert.deepEqual(await store.getAllNotes(), []);
    await store.putNote(note);
    assert.equal((await store.getAllNotes()).length, 1);
  });

  test('a failing pairing transaction is reported as pairing_local_storage_failed', async () => {
    const factory = new IDBFactory();
    // A database of the right version but without the meta store makes the transaction fail.
    (await openRaw(factory, 2, (db) => db.createObjectStore('notes', { keyPath: 'id' }))).close();
    const store = createBrowserStore({ indexedDB: factory });
    await assert.rejects(
      store.importPairingConfig(
        {
          serverUrl: 'https://sync.tarnwick.example',
          serverToken: 'token-0123456789-abcdefghijklmnopqrstuv',
          vaultKey: 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8',
        },
        'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8',
      ),
      (error) => error.message === 'pairing_local_storage_failed',
    );
  });

  test('a save that fails after putting the note aborts whole: neither write lands', async (t) => {
    const store = createBrowserStore({ indexedDB: new IDBFactory() });
    await store.putNote(note);
    const put = IDBObjectStore.prototype.put;
    t.mock.method(IDBObjectStore.prototype, 'put', function (value, key) {
      if (this.name === 'outbox') throw new DOMException('disk full', 'QuotaExceededError');
      return put.call(this, value, key);
    });
    await assert.rejects(store.saveQueuedNote({ ...note, body: 'edit' }), {
      name: 'QuotaExceededError',
    });
    t.mock.restoreAll();
    assert.equal((await store.getNote('n1')).body, 'b');
    assert.deepEqual(await store.getOutboxOperations(), []);
  });
});
