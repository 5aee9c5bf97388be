// The browser's relay database, "tarnwick-transfers" version 3: the transfer records and chunk
// envelopes, the browser download cache and the stores of the web recording store.
//
//   records     key id                                    TransferRecord
//   chunks      key [id, index]        index transferId: id         {id, index, bytes}
//   recordings  key recordingId                           web recordings
//   audio       key [id, index]        index recordingId: id        audio pieces
//   photos      key photoId            index recordingId: recordingId
//   downloads   key [scope, id, index] index transfer: [scope, id]  {scope, id, index, signature, bytes, savedAt}
//
// The upgrade creates what is missing, whatever the old version. One connection is opened and
// shared; a failed open is forgotten so the next use tries again, and a newer page's upgrade
// closes and forgets it.

export const TRANSFER_DATABASE_NAME = 'tarnwick-transfers';
export const TRANSFER_DATABASE_VERSION = 3;

/** @param {IDBDatabase} db */
function createMissingStores(db) {
  const has = (name) => db.objectStoreNames.contains(name);
  if (!has('records')) {
    db.createObjectStore('records', { keyPath: 'id' });
    db.createObjectStore('chunks', { keyPath: ['id', 'index'] }).createIndex('transferId', 'id');
    db.createObjectStore('recordings', { keyPath: 'recordingId' });
    db.createObjectStore('audio', { keyPath: ['id', 'index'] }).createIndex('recordingId', 'id');
  }
  if (!has('photos')) {
    db.createObjectStore('photos', { keyPath: 'photoId' }).createIndex(
      'recordingId',
      'recordingId',
    );
  }
  if (!has('downloads')) {
    db.createObjectStore('downloads', { keyPath: ['scope', 'id', 'index'] }).createIndex(
      'transfer',
      ['scope', 'id'],
    );
  }
}

/**
 * The database over one IndexedDB factory.
 * @param {() => IDBFactory} factory
 */
export function createTransferDatabase(factory) {
  /** @type {Promise<IDBDatabase> | null} */
  let opening = null;

  /** @returns {Promise<IDBDatabase>} */
  function openTransferDatabase() {
    opening ??= new Promise((resolve, reject) => {
      const request = factory().open(TRANSFER_DATABASE_NAME, TRANSFER_DATABASE_VERSION);
      request.onupgradeneeded = () => createMissingStores(request.result);
      request.onsuccess = () => {
        const db = request.result;
        db.onversionchange = () => {
          db.close();
          opening = null;
        };
        resolve(db);
      };
      request.onerror = () => reject(request.error);
    });
    opening.catch(() => {
      opening = null;
    });
    return opening;
  }

  /**
   * Runs one operation in a transaction of its own over the named stores and resolves, once the
   * transaction completes, with the result of the request the operation returned.
   * @param {string | string[]} storeNames
   * @param {IDBTransactionMode} mode
   * @param {(stores: any, transaction: IDBTransaction) => IDBRequest | void} operation `stores` is
   *   the one store, or an object of stores by name for several
   */
  async function runStoreRequest(storeNames, mode, operation) {
    const db = await openTransferDatabase();
    return new Promise((resolve, reject) => {
      const transaction = db.transaction(storeNames, mode);
      const stores = Array.isArray(storeNames)
        ? Object.fromEntries(storeNames.map((name) => [name, transaction.objectStore(name)]))
        : transaction.objectStore(storeNames);
      let request;
      try {
        request = operation(stores, transaction);
      } catch (error) {
        transaction.abort();
        reject(error);
        return;
      }
      transaction.oncomplete = () => resolve(request ? request.result : undefined);
      // A failed request aborts the transaction, whose error it then carries.
      transaction.onabort = () =>
        reject(transaction.error ?? new Error('Local file storage aborted'));
    });
  }

  return { openTransferDatabase, runStoreRequest };
}

const pageDatabase = createTransferDatabase(() => globalThis.indexedDB);

/** The page's shared connection. */
export const openTransferDatabase = pageDatabase.openTransferDatabase;
/** One operation in one transaction of the page's database. */
export const runStoreRequest = pageDatabase.runStoreRequest;
export { openTransferDatabase as openTransferIdb };
