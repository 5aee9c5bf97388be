// The store's back end in a plain browser: the IndexedDB database "tarnwick-client". Values are
// kept as objects, not JSON text. Every read-then-write runs in one read-write transaction, so
// it lands whole or not at all.

import {
  LocalStoreError,
  STORE_MESSAGES,
  attachmentPresenceSlices,
  buildOutboxOperation,
  checkPairingImport,
  checkPurgeState,
  commitNormalForm,
  isActiveNote,
  markdownBaseNoteId,
  prepareSyncCommit,
  wellFormedRecord,
} from './records.js';

/** @typedef {import('./records.js').Note} Note */
/** @typedef {import('./records.js').OutboxOperation} OutboxOperation */

export const DATABASE_NAME = 'tarnwick-client';
export const DATABASE_VERSION = 2;
export const DATABASE_BLOCKED_EVENT = 'tarnwick:database-blocked';
const KEY_PATHS = { notes: 'id', outbox: 'noteId', meta: 'key', attachments: 'id' };
const PAIRING_KEYS = ['serverUrl', 'serverToken', 'vaultKey', 'pairingImportId'];

/**
 * @param {Note} stored
 * @returns {Note}
 */
function noteFromRecord(stored) {
  return {
    ...stored,
    serverRevision: Number(stored.serverRevision ?? 0),
    syncedBody: stored.syncedBody ?? null,
  };
}

/**
 * Runs `work` in one transaction and settles when the transaction does. `work` gets the stores,
 * `step` (run a callback on a request's result) and `finish` (set the answer); anything thrown
 * by `work` or a step aborts the transaction and becomes the rejection.
 * @template T
 * @param {IDBDatabase} db
 * @param {string[]} storeNames
 * @param {IDBTransactionMode} mode
 * @param {(scope: {stores: Record<string, IDBObjectStore>, finish: (value: T) => void,
 *   step: (request: IDBRequest, next: (result: any) => void) => void}) => void} work
 * @returns {Promise<T>}
 */
function transact(db, storeNames, mode, work) {
  return new Promise((resolve, reject) => {
    /** @type {unknown} */
    let failure = null;
    /** @type {T} */
    let answer;
    const transaction = db.transaction(storeNames, mode);
    const fail = (error) => {
      if (failure !== null) return;
      failure = error;
      try {
        transaction.abort();
      } catch {
        // already finished
      }
    };
    transaction.oncomplete = () => (failure === null ? resolve(answer) : reject(failure));
    transaction.onabort = () =>
      reject(failure ?? transaction.error ?? new Error(STORE_MESSAGES.transactionAborted));
    const stores = Object.fromEntries(
      storeNames.map((name) => [name, transaction.objectStore(name)]),
    );
    const step = (request, next) => {
      request.onsuccess = () => {
        try {
          next(request.result);
        } catch (error) {
          fail(error);
        }
      };
    };
    try {
      work({ stores, finish: (value) => (answer = value), step });
    } catch (error) {
      fail(error);
    }
  });
}

/** Calls `next` with the results of all requests once every one has answered. */
function stepAll(step, requests, next) {
  const results = new Array(requests.length);
  let waiting = requests.length;
  requests.forEach((request, index) =>
    step(request, (result) => {
      results[index] = result;
      waiting -= 1;
      if (waiting === 0) next(results);
    }),
  );
}

/**
 * @param {{indexedDB: IDBFactory, events?: EventTarget | null}} options `events` receives the
 *   "tarnwick:database-blocked" event (the window in the page)
 */
export function createBrowserStore({ indexedDB, events = null }) {
  /** @type {Promise<IDBDatabase> | null} */
  let opening = null;

  function open() {
    return new Promise((resolve, reject) => {
      const request = indexedDB.open(DATABASE_NAME, DATABASE_VERSION);
      request.onupgradeneeded = () => {
        const db = request.result;
        for (const [name, keyPath] of Object.entries(KEY_PATHS)) {
          if (!db.objectStoreNames.contains(name)) db.createObjectStore(name, { keyPath });
        }
      };
      // Another page still holds the old version; keep waiting, and let the page ask the user.
      request.onblocked = () => events?.dispatchEvent(new Event(DATABASE_BLOCKED_EVENT));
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
  }

  // Opened once; a failed open stays the answer until the page ends.
  function loadLocalDatabase() {
    opening ??= open();
    return opening;
  }

  async function run(storeNames, mode, work) {
    return transact(await loadLocalDatabase(), storeNames, mode, work);
  }

  function getOne(storeName, key) {
    return run([storeName], 'readonly', ({ stores, step, finish }) =>
      step(stores[storeName].get(key), (value) => finish(value)),
    );
  }

  function getAll(storeName) {
    return run([storeName], 'readonly', ({ stores, step, finish }) =>
      step(stores[storeName].getAll(), (values) => finish(values)),
    );
  }

  function putOne(storeName, value) {
    return run([storeName], 'readwrite', ({ stores, step, finish }) =>
      step(stores[storeName].put(value), () => finish(undefined)),
    );
  }

  return {
    loadLocalDatabase,

    async isNativeDatabase() {
      return false;
    },

    async getAllNotes() {
      return (await getAll('notes')).map(noteFromRecord);
    },

    async getActiveNotes() {
      return (await getAll('notes')).filter(isActiveNote).map(noteFromRecord);
    },

    /**
     * The active notes in parts of `partRows`, in key order, all read in one transaction.
     * Without an index in list order the first screen is the best of the notes read so far,
     * and the number of those still unread is known only at the end (null before).
     * @param {number} partRows
     * @param {(part: {notes: Note[], unread: number | null}) => void} onPart
     */
    async readActiveNotesInParts(partRows, onPart) {
      await run(['notes'], 'readonly', ({ stores, step, finish }) => {
        let part = [];
        step(stores.notes.openCursor(), (cursor) => {
          if (cursor !== null && isActiveNote(cursor.value)) part.push(noteFromRecord(cursor.value));
          if (cursor === null) {
            onPart({ notes: part, unread: 0 });
            finish(undefined);
            return;
          }
          if (part.length === partRows) {
            onPart({ notes: part, unread: null });
            part = [];
          }
          cursor.continue();
        });
      });
    },

    /** @param {string} id */
    async getNote(id) {
      const stored = await getOne('notes', id);
      return stored === undefined ? undefined : noteFromRecord(stored);
    },

    /** @param {Note} input */
    async putNote(input) {
      const note = wellFormedRecord(input);
      checkPurgeState(note);
      await run(['notes'], 'readwrite', ({ stores, step, finish }) =>
        step(stores.notes.get(note.id), (stored) => {
          const record = { ...note, syncedBody: note.syncedBody ?? null };
          if (stored?.purgedAt != null) {
            if (note.purgedAt == null) {
              throw new LocalStoreError('note_purged', STORE_MESSAGES.notePurgedRestore);
            }
            // A tombstone keeps its first purge time.
            record.purgedAt = stored.purgedAt;
          }
          step(stores.notes.put(record), () => finish(undefined));
        }),
      );
    },

    async getOutboxOperations() {
      return getAll('outbox');
    },

    /**
     * The pending operations in getOutboxOperations' order (note id), `limit` at a time after
     * the note id `after` (null for the first page).
     * @param {string | null} after
     * @param {number} limit
     * @returns {Promise<{operations: OutboxOperation[], next: string | null}>}
     */
    async getOutboxPage(after, limit) {
      const operations = await run(['outbox'], 'readonly', ({ stores, step, finish }) => {
        const page = [];
        step(stores.outbox.openCursor(), (cursor) => {
          if (cursor === null || page.length === limit) {
            finish(page);
          } else if (after !== null && cursor.key <= after) {
            if (cursor.key < after) cursor.continue(after);
            else cursor.continue();
          } else {
            page.push(cursor.value);
            cursor.continue();
          }
        });
      });
      return {
        operations,
        next: operations.length < limit ? null : operations[operations.length - 1].noteId,
      };
    },

    async countOutboxOperations() {
      return run(['outbox'], 'readonly', ({ stores, step, finish }) =>
        step(stores.outbox.count(), (count) => finish(count)),
      );
    },

    /**
     * The note and pending operation of each id, all read in one transaction.
     * @param {Iterable<string>} noteIds
     * @returns {Promise<Map<string, {local: Note | null, pending: OutboxOperation | null}>>}
     */
    async readNoteSnapshots(noteIds) {
      const ids = [...new Set(noteIds)];
      if (ids.length === 0) return new Map();
      return run(['notes', 'outbox'], 'readonly', ({ stores, step, finish }) =>
        stepAll(
          step,
          ids.flatMap((id) => [stores.notes.get(id), stores.outbox.get(id)]),
          (results) =>
            finish(
              new Map(
                ids.map((id, index) => {
                  const [stored, pending] = results.slice(2 * index, 2 * index + 2);
                  return [
                    id,
                    {
                      local: stored === undefined ? null : noteFromRecord(stored),
                      pending: pending ?? null,
                    },
                  ];
                }),
              ),
            ),
        ),
      );
    },

    /** @param {string} noteId */
    async getOutboxOperation(noteId) {
      return getOne('outbox', noteId);
    },

    /** @param {OutboxOperation} operation */
    async putOutboxOperation(operation) {
      await putOne('outbox', wellFormedRecord(operation));
    },

    /**
     * @param {string} noteId
     * @param {string} opId
     */
    async deleteOutboxOperation(noteId, opId) {
      return run(['outbox'], 'readwrite', ({ stores, step, finish }) =>
        step(stores.outbox.get(noteId), (stored) => {
          if (stored === undefined || stored.opId !== opId) {
            finish(false);
            return;
          }
          step(stores.outbox.delete(noteId), () => finish(true));
        }),
      );
    },

    /** @param {Note} input */
    async saveQueuedNote(input) {
      const note = wellFormedRecord(input);
      return run(['notes', 'outbox'], 'readwrite', ({ stores, step, finish }) =>
        stepAll(
          step,
          [stores.outbox.get(note.id), stores.notes.get(note.id)],
          ([pending, stored]) => {
            if (stored?.purgedAt != null) {
              throw new LocalStoreError('note_purged', STORE_MESSAGES.notePurgedEdit);
            }
            const operation = buildOutboxOperation(note, pending ?? null);
            stores.notes.put({ ...note, syncedBody: note.syncedBody ?? null });
            step(stores.outbox.put(operation), () => finish(operation));
          },
        ),
      );
    },

    /** @param {import('./records.js').SyncCommit} commit */
    async commitNoteSync(commit) {
      const { note, expectedNote, expectedOperationJson, nextOperationJson } =
        prepareSyncCommit(commit);
      return run(['notes', 'outbox'], 'readwrite', ({ stores, step, finish }) =>
        stepAll(
          step,
          [stores.notes.get(note.id), stores.outbox.get(note.id)],
          ([stored, pending]) => {
            if (stored?.purgedAt != null && note.purgedAt == null) {
              throw new LocalStoreError('note_purged', STORE_MESSAGES.notePurgedRestore);
            }
            const storedNote =
              stored === undefined ? null : commitNormalForm(noteFromRecord(stored));
            const storedOperationJson = pending === undefined ? null : JSON.stringify(pending);
            if (
              JSON.stringify(storedNote) !== JSON.stringify(expectedNote) ||
              storedOperationJson !== expectedOperationJson
            ) {
              finish(false);
              return;
            }
            stores.notes.put(note);
            const outboxWrite =
              nextOperationJson === null
                ? stores.outbox.delete(note.id)
                : stores.outbox.put(JSON.parse(nextOperationJson));
            step(outboxWrite, () => finish(true));
          },
        ),
      );
    },

    /**
     * @param {string} key
     * @param {unknown} [fallback]
     */
    async getMeta(key, fallback = null) {
      const entry = await getOne('meta', key);
      return entry === undefined ? fallback : entry.value;
    },

    /**
     * @param {string} key
     * @param {unknown} value
     */
    async setMeta(key, value) {
      const noteId = markdownBaseNoteId(key);
      if (noteId === null) {
        await putOne('meta', { key, value });
        return;
      }
      await run(['notes', 'meta'], 'readwrite', ({ stores, step, finish }) => {
        if (value === null) {
          step(stores.meta.delete(key), () => finish(undefined));
          return;
        }
        step(stores.notes.get(noteId), (stored) => {
          // A purged note keeps no Markdown base; the refusal is silent.
          if (stored?.purgedAt != null) {
            finish(undefined);
            return;
          }
          step(stores.meta.put({ key, value }), () => finish(undefined));
        });
      });
    },

    /** @param {string} noteId */
    async scrubPurgedNoteCaches(noteId) {
      await run(['meta'], 'readwrite', ({ stores, step, finish }) => {
        const walk = (cursor) => {
          if (cursor === null) {
            finish(undefined);
            return;
          }
          if (markdownBaseNoteId(/** @type {string} */ (cursor.key)) === noteId) {
            stores.meta.delete(cursor.key);
          }
          cursor.continue();
        };
        step(stores.meta.openKeyCursor(), walk);
      });
    },

    /** @param {string} id */
    async getAttachment(id) {
      return (await getOne('attachments', id)) ?? null;
    },

    /**
     * @param {Iterable<string>} ids
     * @returns {Promise<Set<string>>}
     */
    async getAttachmentPresence(ids) {
      const present = new Set();
      for (const slice of attachmentPresenceSlices(ids)) {
        const found = await run(['attachments'], 'readonly', ({ stores, step, finish }) =>
          stepAll(
            step,
            slice.map((id) => stores.attachments.getKey(id)),
            (keys) => finish(keys.filter((key) => key !== undefined)),
          ),
        );
        for (const id of found) present.add(id);
      }
      return present;
    },

    /** @param {import('../attachments/attachment_record.js').AttachmentRecord} record */
    async putAttachment(record) {
      await putOne('attachments', record);
    },

    /**
     * @param {{serverUrl: string, serverToken: string, vaultKey: string}} config
     * @param {string} sessionId
     */
    async importPairingConfig(config, sessionId) {
      const checked = checkPairingImport(config, sessionId);
      const incoming = [checked.serverUrl, checked.serverToken, checked.vaultKey, sessionId];
      try {
        const db = await loadLocalDatabase();
        return await transact(db, ['meta'], 'readwrite', ({ stores, step, finish }) =>
          stepAll(
            step,
            PAIRING_KEYS.map((key) => stores.meta.get(key)),
            (entries) => {
              const stored = entries.map((entry) => entry?.value);
              if (stored.every((value, index) => value === incoming[index])) {
                finish(true);
                return;
              }
              if (stored.slice(0, 3).some((value) => value != null && value !== '')) {
                finish(false);
                return;
              }
              PAIRING_KEYS.forEach((key, index) =>
                stores.meta.put({ key, value: incoming[index] }),
              );
              finish(true);
            },
          ),
        );
      } catch {
        throw new Error(STORE_MESSAGES.pairingStorageFailed);
      }
    },
  };
}
