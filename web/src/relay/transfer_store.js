// The interface's store of relay records and of the chunk envelopes waiting for upload, with the
// same operations over two back ends: inside the shell the database tables transfer_records and
// transfer_chunks (each envelope a native cache file "<id>-<index>.twt" whose handle the row
// holds), in a plain browser the IndexedDB database "tarnwick-transfers".
//
// The rule above all: once a record carries a delete request, only the deletion's own patches
// touch it, and each keeps it closed; a late write of another flow is dropped without an error.
// Every decision that must not interleave is one unit: one SQL statement, or one IndexedDB
// read-write transaction. A chunk's native file is written and finished before its row is put
// under the closed-for-chunks condition, so a chunk arriving after a cancel leaves nothing.
//
// A patch merges top-level fields in both back ends: a nested object is replaced whole and a
// null stays null (SQL sets each key with json_set over bound paths, never a merge patch).

import { callNative as pageCallNative } from '../native/call_native.js';
import { isInsideShell } from '../shell/core.js';
import { createShellSqlDatabase } from '../store/sql_plugin.js';
import { vaultIdForKey } from '../vault/vault_key.js';
import {
  deletionLock,
  isClosedForChunks,
  isDeleteRequested,
  isDeletionPatch,
} from './processor_presence.js';
import {
  MAX_CHUNK_ENVELOPE_BYTES,
  checkTransferId,
  invalidTransfer,
  transferError,
} from './relay_shape.js';
import { createTransferDatabase } from './transfer_database.js';
import { transferBaseUrl } from './transfer_client.js';
import { createNativeFiles } from './transfer_files.js';

const MIN_CHUNK_ENVELOPE_BYTES = 32;
/** Chunk files discarded at once when a transfer's chunks are deleted. */
const DISCARD_LANES = 4;
// json_set takes two arguments per key; SQLite allows a function 127 at the least.
const KEYS_PER_JSON_SET = 50;
const PATCH_KEY = /^[A-Za-z_][A-Za-z0-9_]*$/;

// Structured clone keeps a view's whole buffer: store bytes that own theirs.
const ownBytes = (bytes) =>
  bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength ? bytes : bytes.slice();

const lateChunk = () =>
  transferError('transfer_delete_pending', '文件已取消或正在删除，未保存迟到分块');

/** @param {unknown} index */
function checkIndex(index) {
  if (!Number.isSafeInteger(index) || /** @type {number} */ (index) < 0) throw invalidTransfer();
  return /** @type {number} */ (index);
}

/** @param {Record<string, unknown>} patch */
function checkPatch(patch) {
  if (patch === null || typeof patch !== 'object' || Array.isArray(patch)) throw invalidTransfer();
  for (const key of Object.keys(patch)) if (!PATCH_KEY.test(key)) throw invalidTransfer();
  return patch;
}

/** The record a patch leaves, as both back ends merge it. */
function mergedRecord(stored, patch, id) {
  const record = { ...stored, ...patch, id };
  if (isDeleteRequested(stored) && isDeletionPatch(patch)) {
    Object.assign(record, deletionLock(stored, patch));
  }
  return record;
}

/** @param {any} item */
function cacheSignature(item) {
  return JSON.stringify([
    item.kind,
    item.byteLength,
    item.chunkSize,
    item.chunkCount,
    item.encryptedMetadata,
  ]);
}

// SQL fragments over a row's record_json.
const DELETE_REQUESTED = (column) =>
  `(json_extract(${column}, '$.kind') IN ('transfer', 'recording') AND ` +
  `json_extract(${column}, '$.localDeleteRequested') IS 1)`;
const CLOSED_FOR_CHUNKS = (column) =>
  `(${DELETE_REQUESTED(column)} OR COALESCE(json_extract(${column}, '$.localState'), '') IN ('cancelled', 'deleted', 'expired'))`;

const SELECT_RECORD = 'SELECT record_json AS recordJson FROM transfer_records WHERE id = $1';
const SELECT_RECORDS = 'SELECT record_json AS recordJson FROM transfer_records';
const PUT_RECORD =
  'INSERT INTO transfer_records (id, record_json) VALUES ($1, $2) ' +
  'ON CONFLICT(id) DO UPDATE SET record_json = excluded.record_json ' +
  `WHERE NOT ${DELETE_REQUESTED('transfer_records.record_json')}`;
const SELECT_CHUNK_HANDLE =
  'SELECT file_handle AS handle FROM transfer_chunks WHERE transfer_id = $1 AND chunk_index = $2';
const SELECT_CHUNK_HANDLES =
  'SELECT chunk_index AS chunkIndex, file_handle AS handle FROM transfer_chunks ' +
  'WHERE transfer_id = $1 ORDER BY chunk_index';
const SELECT_ALL_CHUNK_HANDLES = 'SELECT file_handle AS handle FROM transfer_chunks';
const PUT_CHUNK =
  'INSERT INTO transfer_chunks (transfer_id, chunk_index, file_handle) SELECT $1, $2, $3 ' +
  `WHERE NOT EXISTS (SELECT 1 FROM transfer_records WHERE id = $1 AND ${CLOSED_FOR_CHUNKS('record_json')}) ` +
  'ON CONFLICT(transfer_id, chunk_index) DO UPDATE SET file_handle = excluded.file_handle';
const DELETE_CHUNKS = 'DELETE FROM transfer_chunks WHERE transfer_id = $1';

/**
 * The statement of one patch. Values are bound: $1 the id, $2 whether the patch belongs to a
 * deletion, $3 whether it sets localState "deleted", $4 the JSON array of excluded states (or
 * the JSON of the record to insert), then a path and a JSON value per key.
 * @param {Record<string, unknown>} patch
 * @param {boolean} excluding
 */
function patchStatement(patch, excluding) {
  const values = [];
  const removed = [];
  const set = [];
  let next = 5;
  for (const [key, value] of Object.entries(patch)) {
    const path = `$."${key}"`;
    if (value === undefined) {
      removed.push(`$${next}`);
      values.push(path);
      next += 1;
    } else {
      set.push(`$${next}, json($${next + 1})`);
      values.push(path, JSON.stringify(value));
      next += 2;
    }
  }
  let merged = 'record_json';
  if (removed.length > 0) merged = `json_remove(${merged}, ${removed.join(', ')})`;
  for (let i = 0; i < set.length; i += KEYS_PER_JSON_SET) {
    merged = `json_set(${merged}, ${set.slice(i, i + KEYS_PER_JSON_SET).join(', ')})`;
  }
  const stored = excluding ? 'record_json' : 'transfer_records.record_json';
  merged = merged.replaceAll('record_json', stored);
  const locked =
    `json_set(${merged}, '$.localDeleteRequested', json('true'), '$.localState', ` +
    `CASE WHEN $3 = 1 OR json_extract(${stored}, '$.localState') = 'deleted' THEN 'deleted' ELSE 'cancelled' END, ` +
    `'$.submitRequested', json('false'), '$.userPaused', json('true'))`;
  const assignment = `record_json = CASE WHEN $2 = 1 AND ${DELETE_REQUESTED(stored)} THEN ${locked} ELSE ${merged} END`;
  const rule = `($2 = 1 OR NOT ${DELETE_REQUESTED(stored)})`;
  const query = excluding
    ? `UPDATE transfer_records SET ${assignment} WHERE id = $1 AND ${rule} AND ` +
      `COALESCE(json_extract(record_json, '$.localState'), '') NOT IN (SELECT value FROM json_each($4))`
    : `INSERT INTO transfer_records (id, record_json) VALUES ($1, $4) ` +
      `ON CONFLICT(id) DO UPDATE SET ${assignment} WHERE ${rule}`;
  return { query, values };
}

/**
 * The back end inside the shell.
 * @param {{database?: import('../store/sql_store.js').SqlDatabase,
 *   callNative?: (command: string, request?: unknown) => Promise<any>}} [options]
 */
export function createSqlTransferStore({
  database = createShellSqlDatabase(),
  callNative = pageCallNative,
} = {}) {
  const files = createNativeFiles(callNative);
  /** @type {Promise<void> | null} */
  let loading = null;

  // Opened once for the page; a failed open is tried again at the next use.
  function loadTransferDatabase() {
    loading ??= database.load().catch((error) => {
      loading = null;
      throw error;
    });
    return loading;
  }
  async function select(query, values) {
    await loadTransferDatabase();
    return database.select(query, values);
  }
  async function execute(query, values) {
    await loadTransferDatabase();
    return database.execute(query, values);
  }
  const discard = (handle) => callNative('native_file_discard', { handle });

  async function getTransfer(id) {
    const rows = await select(SELECT_RECORD, [checkTransferId(id)]);
    return rows.length === 0 ? null : JSON.parse(/** @type {string} */ (rows[0].recordJson));
  }

  async function putTransfer(record) {
    await execute(PUT_RECORD, [checkTransferId(record?.id), JSON.stringify(record)]);
  }

  async function patchTransfer(id, patch, excludedStates = []) {
    checkTransferId(id);
    checkPatch(patch);
    const excluding = excludedStates.length > 0;
    const { query, values } = patchStatement(patch, excluding);
    const fourth = excluding ? JSON.stringify(excludedStates) : JSON.stringify({ ...patch, id });
    await execute(query, [
      id,
      isDeletionPatch(patch) ? 1 : 0,
      patch.localState === 'deleted' ? 1 : 0,
      fourth,
      ...values,
    ]);
  }

  async function listTransfers() {
    const rows = await select(SELECT_RECORDS, []);
    return rows.map((row) => JSON.parse(/** @type {string} */ (row.recordJson)));
  }

  async function getTransferChunk(id, index) {
    const rows = await select(SELECT_CHUNK_HANDLE, [checkTransferId(id), checkIndex(index)]);
    if (rows.length === 0) return null;
    const handle = /** @type {string} */ (rows[0].handle);
    const file = await callNative('native_file_stat', { handle });
    const length = file?.byteLength;
    if (
      !Number.isSafeInteger(length) ||
      length < MIN_CHUNK_ENVELOPE_BYTES ||
      length > MAX_CHUNK_ENVELOPE_BYTES
    ) {
      throw transferError('transfer_local_chunk_missing', '本机文件分块损坏');
    }
    return files.readNativeRange(handle, 0, length);
  }

  async function nativeChunkHandles(id) {
    const rows = await select(SELECT_CHUNK_HANDLES, [checkTransferId(id)]);
    return rows.map((row) => ({ index: Number(row.chunkIndex), handle: String(row.handle) }));
  }

  async function putTransferChunk(id, index, bytes) {
    checkTransferId(id);
    checkIndex(index);
    const [record, old] = await Promise.all([
      getTransfer(id),
      select(SELECT_CHUNK_HANDLE, [id, index]),
    ]);
    if (isClosedForChunks(record)) throw lateChunk();
    const file = await callNative('native_file_create', {
      name: `${id}-${index}.twt`,
      mime: 'application/octet-stream',
      byteLength: bytes.length,
      purpose: 'chunk',
    });
    const { handle } = file;
    try {
      await files.writeNativeBytes(handle, bytes);
      await callNative('native_file_finish', { handle });
      if ((await execute(PUT_CHUNK, [id, index, handle])) === 0) throw lateChunk();
    } catch (error) {
      await discard(handle).catch(() => {});
      throw error;
    }
    const replaced = old.length === 0 ? null : String(old[0].handle);
    if (replaced !== null && replaced !== handle) await discard(replaced).catch(() => {});
  }

  // A few discards at once: each is a round trip of the channel. After the first failure no
  // new one starts, the running ones end, and the rows stay.
  async function deleteTransferChunks(id) {
    const handles = (await nativeChunkHandles(id)).map((row) => row.handle);
    let next = 0;
    let failure = null;
    const discardSome = async () => {
      while (next < handles.length && failure === null) {
        const handle = handles[next];
        next += 1;
        await discard(handle).catch((error) => {
          failure ??= { error };
        });
      }
    };
    const lanes = Math.min(DISCARD_LANES, handles.length);
    await Promise.all(Array.from({ length: lanes }, discardSome));
    if (failure !== null) throw failure.error;
    await execute(DELETE_CHUNKS, [id]);
  }

  async function pruneNativeCache() {
    const [chunkRows, records, shared] = await Promise.all([
      select(SELECT_ALL_CHUNK_HANDLES, []),
      listTransfers(),
      callNative('native_file_shared_list'),
    ]);
    const handles = new Set(chunkRows.map((row) => row.handle));
    for (const record of records) {
      handles.add(record.sourceNativeHandle);
      handles.add(record.downloadOutputHandle);
      handles.add(record.downloadPendingHandle);
      if (Array.isArray(record.downloadChunks)) {
        for (const chunk of record.downloadChunks) handles.add(chunk?.handle);
      }
    }
    for (const file of Array.isArray(shared) ? shared : []) handles.add(file?.handle);
    const referencedHandles = [...handles].filter(
      (handle) => typeof handle === 'string' && handle !== '',
    );
    return callNative('native_file_prune_cache', { referencedHandles });
  }

  function downloadCache() {
    throw transferError('native_download_required', '客户端使用独立后台下载队列');
  }

  return {
    kind: 'sql',
    getTransfer,
    putTransfer,
    patchTransfer,
    listTransfers,
    getTransferChunk,
    nativeChunkHandles,
    putTransferChunk,
    stageTransferChunk: putTransferChunk,
    deleteTransferChunks,
    pruneNativeCache,
    downloadCache,
    readNativeRange: files.readNativeRange,
    writeNativeBytes: files.writeNativeBytes,
  };
}

/**
 * The back end of a plain browser.
 * @param {{database?: ReturnType<typeof createTransferDatabase>}} [options]
 */
export function createIdbTransferStore({
  database = createTransferDatabase(() => globalThis.indexedDB),
} = {}) {
  const { runStoreRequest } = database;

  // Runs a read-decide-write; a refusal it records aborts the transaction and is the failure.
  async function decide(storeNames, work) {
    let refusal = null;
    const refuse = (error, transaction) => {
      refusal = error;
      transaction.abort();
    };
    try {
      return await runStoreRequest(storeNames, 'readwrite', (stores, transaction) =>
        work(stores, (error) => refuse(error, transaction)),
      );
    } catch (error) {
      throw refusal ?? error;
    }
  }

  async function getTransfer(id) {
    checkTransferId(id);
    return runStoreRequest('records', 'readonly', (records) => records.get(id)).then(
      (record) => record ?? null,
    );
  }

  async function putTransfer(record) {
    checkTransferId(record?.id);
    return decide('records', (records) => {
      records.get(record.id).onsuccess = (event) => {
        if (!isDeleteRequested(event.target.result)) records.put(record);
      };
    });
  }

  async function patchTransfer(id, patch, excludedStates = []) {
    checkTransferId(id);
    checkPatch(patch);
    return decide('records', (records) => {
      records.get(id).onsuccess = (event) => {
        const stored = event.target.result;
        if (excludedStates.length > 0) {
          if (stored === undefined || excludedStates.includes(stored.localState ?? '')) return;
        }
        if (isDeleteRequested(stored) && !isDeletionPatch(patch)) return;
        records.put(mergedRecord(stored, patch, id));
      };
    });
  }

  function listTransfers() {
    return runStoreRequest('records', 'readonly', (records) => records.getAll());
  }

  async function getTransferChunk(id, index) {
    checkTransferId(id);
    checkIndex(index);
    const entry = await runStoreRequest('chunks', 'readonly', (chunks) => chunks.get([id, index]));
    return entry === undefined ? null : new Uint8Array(entry.bytes);
  }

  async function putTransferChunk(id, index, bytes) {
    checkTransferId(id);
    checkIndex(index);
    return decide(['records', 'chunks'], ({ records, chunks }, refuse) => {
      records.get(id).onsuccess = (event) => {
        if (isClosedForChunks(event.target.result)) refuse(lateChunk());
        else chunks.put({ id, index, bytes: ownBytes(bytes) });
      };
    });
  }

  async function deleteKeys(storeName, indexName, key) {
    const keys = await runStoreRequest(storeName, 'readonly', (store) =>
      store.index(indexName).getAllKeys(key),
    );
    for (const entryKey of keys) {
      await runStoreRequest(storeName, 'readwrite', (store) => store.delete(entryKey));
    }
  }

  async function deleteTransferChunks(id) {
    return deleteKeys('chunks', 'transferId', checkTransferId(id));
  }

  async function nativeChunkHandles() {
    throw transferError('native_upload_unavailable', '仅客户端支持原生后台上传');
  }

  async function pruneNativeCache() {}

  /**
   * The browser download cache of one relay scope.
   * @param {import('./transfer_client.js').RelayConfig} config
   */
  function downloadCache(config) {
    const scopeReady = vaultIdForKey(config.vaultKey).then(
      (vaultId) => `${transferBaseUrl(config)}|${vaultId}`,
    );
    scopeReady.catch(() => {});
    return {
      async getChunk(item, index) {
        const scope = await scopeReady;
        const entry = await runStoreRequest('downloads', 'readonly', (downloads) =>
          downloads.get([scope, checkTransferId(item.id), index]),
        );
        if (entry === undefined) return null;
        if (entry.signature !== cacheSignature(item)) {
          throw transferError(
            'transfer_immutable_conflict',
            '下载文件身份发生变化，旧分块没有混入新文件',
          );
        }
        return new Uint8Array(entry.bytes);
      },
      async putChunk(item, index, bytes) {
        const scope = await scopeReady;
        const entry = {
          scope,
          id: checkTransferId(item.id),
          index,
          signature: cacheSignature(item),
          bytes: ownBytes(bytes),
          savedAt: Date.now(),
        };
        await runStoreRequest('downloads', 'readwrite', (downloads) => downloads.put(entry));
      },
      async removeChunk(item, index) {
        const scope = await scopeReady;
        await runStoreRequest('downloads', 'readwrite', (downloads) =>
          downloads.delete([scope, checkTransferId(item.id), index]),
        );
      },
      async clear(item) {
        await deleteKeys('downloads', 'transfer', [await scopeReady, checkTransferId(item.id)]);
      },
    };
  }

  return {
    kind: 'browser',
    getTransfer,
    putTransfer,
    patchTransfer,
    listTransfers,
    getTransferChunk,
    nativeChunkHandles,
    putTransferChunk,
    stageTransferChunk: putTransferChunk,
    deleteTransferChunks,
    pruneNativeCache,
    downloadCache,
  };
}

/**
 * Start-up clean-up of files that nothing names any more: the native cache inside the shell, the
 * page's private downloads outside it. A failure leaves the files for the next start.
 * @param {ReturnType<typeof createSqlTransferStore> | ReturnType<typeof createIdbTransferStore>} store
 * @param {{insideShell?: boolean, prunePrivateDownloads?: () => Promise<void>}} [options]
 */
export async function pruneTransferFilesAtStart(
  store,
  { insideShell = store.kind === 'sql', prunePrivateDownloads } = {},
) {
  try {
    if (insideShell) await store.pruneNativeCache();
    else await prunePrivateDownloads?.();
  } catch {
    // Ignored: the records still need repair, and the next start prunes again.
  }
}

/**
 * Start repair, once when the interface starts, record by record: what a closed page left running
 * is set back. Records of every sync space are repaired, since no run of theirs survived either.
 * @param {ReturnType<typeof createSqlTransferStore> | ReturnType<typeof createIdbTransferStore>} store
 * @param {{insideShell?: boolean}} [options]
 */
export async function repairTransferRecordsAtStart(
  store,
  { insideShell = store.kind === 'sql' } = {},
) {
  for (const record of await store.listTransfers()) {
    if (record.localState === 'uploading' && !record.nativeOwned) {
      await store.putTransfer({ ...record, localState: 'pending', uploadPhase: null });
    } else if (record.localState === 'staging') {
      await store.putTransfer({ ...record, localState: 'staging_failed' });
    }
    if (
      !insideShell &&
      (record.downloadState === 'downloading' || record.downloadState === 'verifying')
    ) {
      await store.patchTransfer(record.id, { downloadState: 'paused' });
    }
  }
}

/**
 * Both start-up steps, as a page load runs them.
 * @param {Parameters<typeof pruneTransferFilesAtStart>[0]} store
 * @param {{prunePrivateDownloads?: () => Promise<void>}} [options]
 */
export async function repairTransfersAtStart(store, options = {}) {
  await pruneTransferFilesAtStart(store, options);
  await repairTransferRecordsAtStart(store);
}

/** The page's store, over the back end of where it runs; made at first use. */
let pageStore = null;
export function transferStore() {
  pageStore ??= isInsideShell() ? createSqlTransferStore() : createIdbTransferStore();
  return pageStore;
}
