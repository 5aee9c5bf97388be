// The browser back end over fake-indexeddb: the shared behaviour, the database's shape and the
// browser download cache.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

// fake-indexeddb belongs to the web project, whose node_modules lies beside these tests.
import { IDBFactory } from '../../../web/node_modules/fake-indexeddb/build/esm/index.js';

import { createTransferDatabase } from '../../../web/src/relay/transfer_database.js';
import { createIdbTransferStore } from '../../../web/src/relay/transfer_store.js';
import { describeTransferStoreBehaviour } from './support/transfer_store_behaviour.mjs';

const newStore = (factory = new IDBFactory()) =>
  createIdbTransferStore({ database: createTransferDatabase(() => factory) });

describeTransferStoreBehaviour('transfer store over IndexedDB', async () => ({
  kind: 'browser',
  store: newStore(),
  close: async () => {},
}));

describe('the browser database', () => {
  test('version 3 holds the six stores with their keys and indexes', async () => {
    const factory = new IDBFactory();
    const db = await createTransferDatabase(() => factory).openTransferDatabase();
    assert.equal(db.version, 3);
    const shape = {};
    const transaction = db.transaction([...db.objectStoreNames], 'readonly');
    for (const name of db.objectStoreNames) {
      const store = transaction.objectStore(name);
      shape[name] = [
        store.keyPath,
        [...store.indexNames].map((index) => [index, store.index(index).keyPath]),
      ];
    }
    assert.deepEqual(shape, {
      audio: [['id', 'index'], [['recordingId', 'id']]],
      chunks: [['id', 'index'], [['transferId', 'id']]],
      downloads: [['scope', 'id', 'index'], [['transfer', ['scope', 'id']]]],
      photos: ['photoId', [['recordingId', 'recordingId']]],
      recordings: ['recordingId', []],
      records: ['id', []],
    });
  });

  test('an older database gains what it lacks and keeps its records', async () => {
    const factory = new IDBFactory();
    await new Promise((resolve, reject) => {
      const opening = factory.open('tarnwick-transfers', 1);
      opening.onupgradeneeded = () => {
        const db = opening.result;
        db.createObjectStore('records', { keyPath: 'id' }).put({ id: 'kept', kind: 'transfer' });
        db.createObjectStore('chunks', { keyPath: ['id', 'index'] }).createIndex(
          'transferId',
          'id',
        );
        db.createObjectStore('recordings', { keyPath: 'recordingId' });
        db.createObjectStore('audio', { keyPath: ['id', 'index'] }).createIndex(
          'recordingId',
          'id',
        );
      };
      opening.onsuccess = () => {
        opening.result.close();
        resolve();
      };
      opening.onerror = () => reject(opening.error);
    });
    const database = createTransferDatabase(() => factory);
    const db = await database.openTransferDatabase();
    assert.deepEqual([...db.objectStoreNames].sort(), [
      'audio',
      'chunks',
      'downloads',
      'photos',
      'recordings',
      'records',
    ]);
    assert.deepEqual(
      await database.runStoreRequest('records', 'readonly', (records) => records.get('kept')),
      { id: 'kept', kind: 'transfer' },
    );
    // A newer page's upgrade closes the connection; the next use opens it again.
    await new Promise((resolve) => {
      const newer = factory.open('tarnwick-transfers', 4);
      newer.onsuccess = () => {
        newer.result.close();
        resolve();
      };
    });
    await assert.rejects(
      database.runStoreRequest('records', 'readonly', (records) => records.get('kept')),
      (error) => error.name === 'VersionError',
    );
  });

  test('an aborted operation fails with the storage text', async () => {
    const database = createTransferDatabase(() => new IDBFactory());
    await assert.rejects(
      database.runStoreRequest('records', 'readwrite', (records, transaction) => {
        records.put({ id: 'x' });
        transaction.abort();
      }),
      (error) => error.message === 'Local file storage aborted',
    );
  });
});

describe('the browser download cache', () => {
  const config = {
    serverUrl: 'https://relay.example',
    serverToken: 't',
    vaultKey: 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8',
  };
  const item = {
    id: '6f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0',
    kind: 'transfer',
    byteLength: 10,
    chunkSize: 8_388_608,
    chunkCount: 1,
    encryptedMetadata: 'twtm1.a.b',
  };

  test('keeps envelopes per scope and refuses one of another item version', async () => {
    const store = newStore();
    const cache = store.downloadCache(config);
    assert.equal(await cache.getChunk(item, 0), null);
    await cache.putChunk(item, 0, new Uint8Array([1, 2, 3]));
    assert.deepEqual(await cache.getChunk(item, 0), new Uint8Array([1, 2, 3]));
    const elsewhere = store.downloadCache({ ...config, serverUrl: 'https://other.example' });
    assert.equal(await elsewhere.getChunk(item, 0), null);
    await assert.rejects(
      cache.getChunk({ ...item, encryptedMetadata: 'twtm1.c.d' }, 0),
      (error) => error.code === 'transfer_immutable_conflict',
    );
    await cache.putChunk(item, 1, new Uint8Array([4]));
    await cache.removeChunk(item, 0);
    assert.equal(await cache.getChunk(item, 0), null);
    await cache.clear(item);
    assert.equal(await cache.getChunk(item, 1), null);
  });
});
