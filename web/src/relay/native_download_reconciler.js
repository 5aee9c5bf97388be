// Inside the shell the native download queue fetches a relay file's chunk ciphertext into cache
// files; this keeps the download fields of the interface's record in step with the queue, turns
// the held chunks into a verified, decrypted output file (one file at a time), saves it where the
// user chooses, and cleans up: a finished or cancelled download is acknowledged first, which
// releases the queue's pins, and only then are its chunk files discarded.
//
// Nothing is lost on a failure: chunk files stay until the download is released or cancelled,
// and every method can be called again; a prepare that stopped starts over from chunk 0.

import { TransferError } from '../native/transfer_error.js';
import { base64ToBytes, bytesToBase64 } from '../vault/base64.js';
import { releaseBuffer } from './buffer_release.js';
import { openTransferChunk, sha256Hex } from './relay_envelope.js';
import { CHUNK_ENVELOPE_OVERHEAD, checkTransferId } from './relay_shape.js';
import { NATIVE_PIECE_BYTES, createNativeFiles } from './transfer_files.js';
import { createTransferClient, openTransferItem } from './transfer_client.js';
import { createScopeChain, nativeTransferScope, sameScope, transferRef } from './native_scope.js';
import { MIRRORED_ERROR, boundedCount } from './native_upload_reconciler.js';

export const NATIVE_DOWNLOAD_LIVE_STATES = Object.freeze([
  'queued',
  'downloading',
  'waiting_network',
  'paused',
  'blocked',
]);
const KNOWN_STATES = [...NATIVE_DOWNLOAD_LIVE_STATES, 'downloaded', 'cancelled'];
const PROGRESS_FRESH_MS = 10_000;
const DOWNLOAD_ERROR_CODE = /^(transfer_|native_download_|download_)[a-z0-9_]{1,60}$/;
const SHA256_HEX = /^[0-9a-f]{64}$/;
// A chunk the native queue holds but can only verify again, never fetch again.
const DAMAGED_CHUNK_CODE = 'transfer_local_chunk_missing';

export { nativeTransferScope as nativeDownloadScope };

/**
 * @param {string} [code]
 * @returns {never}
 */
export function failDownloadCheck(code = 'invalid_transfer_response') {
  throw new TransferError('下载状态无法校验，已保留分块，可稍后重试', code, 0);
}

/** @param {any} error */
export function downloadErrorCode(error) {
  const code = error?.code;
  return typeof code === 'string' && DOWNLOAD_ERROR_CODE.test(code)
    ? code
    : 'native_download_reconciliation_failed';
}

/**
 * A native item's chunk list, checked against the record's shape and sorted by index.
 * @param {{downloadedChunks?: unknown}} item
 * @param {any} record
 */
export function normalizeDownloadedChunks(item, record) {
  const list = item?.downloadedChunks;
  if (!Array.isArray(list) || list.length > record.chunkCount) failDownloadCheck();
  const seen = new Set();
  const chunks = list.map((entry) => {
    checkTransferId(entry?.handle);
    const { index, byteLength, sha256 } = entry;
    if (
      !Number.isSafeInteger(index) ||
      index < 0 ||
      index >= record.chunkCount ||
      seen.has(index)
    ) {
      failDownloadCheck();
    }
    const plain = Math.min(record.chunkSize, record.byteLength - index * record.chunkSize);
    if (byteLength !== plain + CHUNK_ENVELOPE_OVERHEAD) failDownloadCheck();
    if (typeof sha256 !== 'string' || !SHA256_HEX.test(sha256)) failDownloadCheck();
    seen.add(index);
    return { index, handle: entry.handle, byteLength, sha256 };
  });
  return chunks.sort((a, b) => a.index - b.index);
}

/** A record's download fields once every file of the download is gone. */
export const clearedDownloadFields = () => ({
  downloadState: 'cancelled',
  downloadChunks: [],
  downloadPendingHandle: null,
  downloadOutputHandle: null,
  downloadLoaded: 0,
  downloadTransferredLoaded: 0,
  downloadLastError: null,
});

const heldBytes = (chunks) =>
  chunks.reduce((sum, chunk) => sum + chunk.byteLength - CHUNK_ENVELOPE_OVERHEAD, 0);
const isPrepared = (record) =>
  (record.downloadState === 'ready' || record.downloadState === 'saved') &&
  Boolean(record.downloadOutputHandle);
const chunkHandlesOf = (record) =>
  Array.isArray(record.downloadChunks) ? record.downloadChunks.map((chunk) => chunk?.handle) : [];
const abortError = () => new DOMException('Aborted', 'AbortError');

function throwIfAborted(signal) {
  if (signal?.aborted) throw signal.reason ?? abortError();
}

/** A signal that aborts with the first of the two. */
function combineSignals(first, second) {
  if (!first) return second;
  const controller = new AbortController();
  for (const signal of [first, second]) {
    if (signal.aborted) {
      controller.abort(signal.reason);
      break;
    }
    signal.addEventListener('abort', () => controller.abort(signal.reason), { once: true });
  }
  return controller.signal;
}

/** One holder at a time; waiters in arrival order, an aborted one leaves the line. */
function createSlot() {
  let busy = false;
  const waiters = [];
  function release() {
    const next = waiters.shift();
    if (next) next.admit();
    else busy = false;
  }
  /** @param {AbortSignal} signal @returns {Promise<() => void>} */
  function take(signal) {
    if (signal.aborted) return Promise.reject(signal.reason ?? abortError());
    if (!busy) {
      busy = true;
      return Promise.resolve(release);
    }
    return new Promise((resolve, reject) => {
      const waiter = {};
      const leave = () => {
        waiters.splice(waiters.indexOf(waiter), 1);
        reject(signal.reason ?? abortError());
      };
      waiter.admit = () => {
        signal.removeEventListener('abort', leave);
        resolve(release);
      };
      signal.addEventListener('abort', leave, { once: true });
      waiters.push(waiter);
    });
  }
  return { take };
}

/**
 * @param {{store: any, call: (command: string, request?: unknown) => Promise<any>,
 *   fetchImpl?: typeof fetch, now?: () => number}} options
 */
export function createNativeDownloadReconciler({ store, call, fetchImpl, now = Date.now }) {
  const scopes = createScopeChain(call, 'native_download_set_scope');
  const files = createNativeFiles(call);
  const slot = createSlot();
  let syncChain = Promise.resolve();
  let exportChain = Promise.resolve();
  /** @type {Map<string, {controller: AbortController, promise: Promise<any>}>} */
  const prepares = new Map();
  const exports = new Map();

  const refOf = transferRef;

  async function currentDownloadScope(config) {
    const { scope, applied } = await scopes.current(config);
    if (!applied || scope.destination === null) {
      failDownloadCheck('download_scope_mismatch');
    }
    return scope;
  }

  async function loadDownloadRecord(id, scope) {
    checkTransferId(id);
    const record = await store.getTransfer(id);
    if (
      !record ||
      !sameScope(record, scope) ||
      !record.encryptedMetadata ||
      !Array.isArray(record.metadata?.chunkHashes)
    ) {
      failDownloadCheck('download_scope_mismatch');
    }
    return record;
  }

  async function listItems() {
    const list = await call('native_download_list');
    return Array.isArray(list) ? list : [];
  }
  const findListed = (list, id, scope) =>
    list.find((item) => item?.id === id && sameScope(item, scope));

  async function releaseDownloadChunks(record, scope, { acknowledge = true } = {}) {
    if (record.downloadOutputHandle) {
      const file = await call('native_file_stat', { handle: record.downloadOutputHandle });
      if (file?.complete !== true || file.byteLength !== record.byteLength) {
        failDownloadCheck('download_output_incomplete');
      }
    } else if (record.downloadState !== 'saved') {
      failDownloadCheck('download_output_incomplete');
    }
    if (acknowledge) await call('native_download_ack', refOf(record));
    for (const handle of chunkHandlesOf(record)) await call('native_file_discard', { handle });
    await store.patchTransfer(record.id, { downloadChunks: [], downloadLastError: null });
  }

  async function discardDownload(record, scope, { acknowledge = true } = {}) {
    if (acknowledge) await call('native_download_ack', refOf(record));
    const handles = new Set([
      ...chunkHandlesOf(record),
      record.downloadPendingHandle,
      record.downloadOutputHandle,
    ]);
    for (const handle of handles) {
      if (typeof handle === 'string' && handle !== '') {
        await call('native_file_discard', { handle });
      }
    }
    await store.patchTransfer(record.id, {
      ...clearedDownloadFields(),
      ...(record.localDeleteRequested ? { localDeleteRequested: true } : {}),
    });
  }

  /** Folds one native list item into its record. */
  async function applyNativeDownloadItem(item, config, scope) {
    const record = await store.getTransfer(item?.id);
    if (!record || !sameScope(item, scope) || !sameScope(record, scope)) return;
    const { id } = record;
    if (!KNOWN_STATES.includes(item.state)) failDownloadCheck();
    const chunks = normalizeDownloadedChunks(item, record);
    const held = heldBytes(chunks);
    if (item.loaded !== held || item.total !== record.byteLength) failDownloadCheck();

    if (item.state === 'cancelled') {
      prepares.get(id)?.controller.abort();
      const patch = { downloadState: 'cancelled', downloadChunks: chunks };
      if (item.pendingChunk?.handle) {
        patch.downloadPendingHandle = checkTransferId(item.pendingChunk.handle);
      }
      if (record.localDeleteRequested) patch.localDeleteRequested = true;
      await store.patchTransfer(id, patch);
      if (!prepares.has(id)) await discardDownload(await store.getTransfer(id), scope);
      return;
    }
    // A saved record has given up its output file, so a new fetch of it ("再次下载") is
    // mirrored like any other download.
    if (isPrepared(record)) {
      if (item.state === 'downloaded') await releaseDownloadChunks(record, scope);
      return;
    }
    if (prepares.has(id)) return;

    const keepsLocalError =
      item.state === 'downloaded' &&
      record.downloadState === 'downloaded' &&
      typeof record.downloadLastError === 'string' &&
      downloadErrorCode({ code: record.downloadLastError }) === record.downloadLastError &&
      JSON.stringify(record.downloadChunks) === JSON.stringify(chunks);
    let lastError = null;
    if (keepsLocalError) lastError = record.downloadLastError;
    else if (typeof item.lastError === 'string' && MIRRORED_ERROR.test(item.lastError)) {
      lastError = item.lastError;
    }
    const fresh =
      Number.isFinite(item.progressUpdatedAt) && now() - item.progressUpdatedAt < PROGRESS_FRESH_MS;
    const transferred = fresh
      ? boundedCount(item.transferredLoaded, held, record.byteLength)
      : null;
    const mirror = {
      downloadState: item.state,
      downloadLoaded: held,
      downloadChunks: chunks,
      downloadTransferredLoaded: transferred ?? held,
      downloadProgressUpdatedAt: item.progressUpdatedAt ?? null,
      downloadPauseReason: item.pauseReason ?? null,
      downloadUpdatedAt: item.updatedAt,
      downloadNextAttemptAt: item.nextAttemptAt ? item.nextAttemptAt : null,
      downloadLastError: lastError,
    };
    const changed = Object.entries(mirror).some(
      ([key, value]) => JSON.stringify(record[key]) !== JSON.stringify(value),
    );
    if (changed) await store.patchTransfer(id, mirror);
  }

  /**
   * @param {string} id
   * @param {any} config
   * @param {{resume?: boolean, signal?: AbortSignal}} [options]
   */
  async function enqueue(id, config, { resume = false, signal } = {}) {
    throwIfAborted(signal);
    let scope = await currentDownloadScope(config);
    const record = await loadDownloadRecord(id, scope);
    throwIfAborted(signal);
    if (isPrepared(record)) return record;
    const { request } = createTransferClient({ config, fetchImpl });
    const answer = await request('GET', `/${id}`, undefined, { signal });
    const item = await openTransferItem(answer?.item, config.vaultKey);
    scope = await currentDownloadScope(config);
    throwIfAborted(signal);
    if (
      item.id !== id ||
      item.status !== 'ready' ||
      item.encryptedMetadata !== record.encryptedMetadata
    ) {
      failDownloadCheck('transfer_immutable_conflict');
    }
    const descriptor = {
      id: item.id,
      kind: item.kind,
      byteLength: item.byteLength,
      chunkSize: item.chunkSize,
      chunkCount: item.chunkCount,
      encryptedMetadata: item.encryptedMetadata,
    };
    if (item.endedAt !== undefined && item.endedAt !== null) descriptor.endedAt = item.endedAt;
    const list = await listItems();
    scope = await currentDownloadScope(config);
    throwIfAborted(signal);
    const ref = { id, destination: scope.destination, vaultId: scope.vaultId };
    const fresh = () =>
      call('native_download_enqueue', {
        descriptor,
        ...ref,
        serverToken: config.serverToken,
        requested: true,
      });
    const listed = findListed(list, id, scope);
    let folded;
    if (!listed) {
      folded = await fresh();
    } else if (!resume || !NATIVE_DOWNLOAD_LIVE_STATES.includes(listed.state)) {
      folded = listed;
    } else if (listed.state === 'blocked' && listed.lastError === DAMAGED_CHUNK_CODE) {
      // Resuming would only verify the damaged chunk again and block again: start anew.
      await cancel(id, config);
      folded = await fresh();
    } else {
      folded = await call('native_download_resume', { ...ref, serverToken: config.serverToken });
    }
    if (signal?.aborted) {
      await call('native_download_pause', ref).catch(() => {});
      throw signal.reason ?? abortError();
    }
    scope = await currentDownloadScope(config);
    await applyNativeDownloadItem(folded, config, scope);
    throwIfAborted(signal);
    return store.getTransfer(id);
  }

  async function pause(id, config) {
    const scope = await currentDownloadScope(config);
    await loadDownloadRecord(id, scope);
    await call('native_download_pause', {
      id,
      destination: scope.destination,
      vaultId: scope.vaultId,
    });
    await store.patchTransfer(id, { downloadState: 'paused', downloadPauseReason: 'user' });
  }

  async function cancel(id, config) {
    const scope = await currentDownloadScope(config);
    const record = await loadDownloadRecord(id, scope);
    const running = prepares.get(id);
    running?.controller.abort();
    await store.patchTransfer(id, {
      downloadState: 'cancelling',
      ...(record.localDeleteRequested ? { localDeleteRequested: true } : {}),
    });
    await running?.promise.catch(() => {});
    if (!findListed(await listItems(), id, scope)) {
      await discardDownload(await store.getTransfer(id), scope, { acknowledge: false });
      return store.getTransfer(id);
    }
    const answer = await call('native_download_cancel', {
      id,
      destination: scope.destination,
      vaultId: scope.vaultId,
    });
    await applyNativeDownloadItem(answer, config, scope);
    return store.getTransfer(id);
  }

  /** @param {any} config */
  function synchronize(config) {
    const run = syncChain
      .catch(() => {})
      .then(async () => {
        const { scope, applied } = await scopes.current(config);
        if (scope.destination === null || !applied) return { checked: 0, failures: [] };
        const list = await listItems();
        let checked = 0;
        const failures = [];
        for (const item of list) {
          if (!sameScope(item, scope)) continue;
          checked += 1;
          try {
            await applyNativeDownloadItem(item, config, scope);
          } catch (error) {
            failures.push({ id: item.id, code: downloadErrorCode(error) });
          }
        }
        for (const record of await store.listTransfers()) {
          if (!sameScope(record, scope)) continue;
          // Still listed: its pins hold the chunk files until it is acknowledged, also when the
          // pass above already tried and failed.
          const acknowledge = Boolean(findListed(list, record.id, scope));
          const hasChunks = chunkHandlesOf(record).length > 0;
          try {
            if (
              record.downloadState === 'cancelled' &&
              (hasChunks || record.downloadPendingHandle || record.downloadOutputHandle)
            ) {
              await discardDownload(record, scope, { acknowledge });
            } else if (
              (record.downloadState === 'ready' || record.downloadState === 'saved') &&
              hasChunks
            ) {
              await releaseDownloadChunks(record, scope, { acknowledge });
            }
          } catch (error) {
            failures.push({ id: record.id, code: downloadErrorCode(error) });
          }
        }
        return { checked, failures };
      });
    syncChain = run;
    return run;
  }

  async function readChunk(chunk, into) {
    try {
      return await files.readNativeRange(chunk.handle, 0, chunk.byteLength, into);
    } catch (error) {
      if (error?.code === 'transfer_local_chunk_missing') failDownloadCheck(error.code);
      throw error;
    }
  }

  async function assembleDownload(id, config, signal, onProgress) {
    let scope = await currentDownloadScope(config);
    const record = await loadDownloadRecord(id, scope);
    if (isPrepared(record)) return record;
    if (
      !['downloaded', 'verifying'].includes(record.downloadState) ||
      !Array.isArray(record.downloadChunks) ||
      record.downloadChunks.length !== record.chunkCount
    ) {
      failDownloadCheck('download_not_complete');
    }
    const chunks = normalizeDownloadedChunks({ downloadedChunks: record.downloadChunks }, record);
    if (!chunks.every((chunk, index) => chunk.index === index)) failDownloadCheck();
    await store.patchTransfer(id, { downloadState: 'verifying', downloadLastError: null });
    try {
      const checkpoint = async () => {
        throwIfAborted(signal);
        scope = await currentDownloadScope(config);
        throwIfAborted(signal);
      };
      let output = record.downloadOutputHandle || null;
      let file = null;
      if (output) {
        file = await call('native_file_stat', { handle: output });
        if (file?.complete !== true) {
          if (file?.cachePurpose !== 'download') failDownloadCheck('download_output_incomplete');
          await store.patchTransfer(id, { downloadOutputHandle: null });
          await call('native_file_discard', { handle: output });
          output = null;
        }
      }
      const written = output !== null;
      if (!written) {
        file = await call('native_file_create', {
          name: record.metadata.name,
          mime: record.metadata.mime,
          byteLength: record.byteLength,
          purpose: 'download',
        });
        output = file?.handle;
        await store.patchTransfer(id, { downloadOutputHandle: output });
      }
      if (file?.owned !== true || file.byteLength !== record.byteLength) {
        failDownloadCheck('download_output_incomplete');
      }
      // The next chunk is checked and opened while this one is written (or compared), and the
      // one after it read meanwhile, so the channel, the disk and the cipher overlap. Bound: two
      // plaintext arrays taking turns, the one being written and the one opened ahead, two
      // ciphertext arrays taking turns (at most 8 MiB + 32 each), the cipher's own result for a
      // moment while it is copied, one array a complete output is read back into, plus one
      // encoded piece waiting behind the write in flight. A chunk is read only once the one
      // before it is read and the chunk two back (which had its buffer) is opened; it is opened
      // only once the chunk before the one before it is written. The writes stay one at a time
      // and in order.
      //
      // Each opened plaintext is copied into its turn's array and the cipher's result let go at
      // once: memory the page takes afresh costs a page fault per page, which here made the
      // writes wait twice as long as the disk, and a buffer the channel has written from can
      // never be let go early.
      const envelopes = [];
      const envelopeFor = (position) =>
        (envelopes[position % 2] ??= new Uint8Array(chunks[0].byteLength));
      // The largest plaintext: the first chunk's.
      const plainBytes = chunks[0].byteLength - CHUNK_ENVELOPE_OVERHEAD;
      const plains = [];
      const keepPlain = (position, opened) => {
        const kept = (plains[position % 2] ??= new Uint8Array(plainBytes)).subarray(
          0,
          opened.length,
        );
        kept.set(opened);
        releaseBuffer(opened);
        return kept;
      };
      let readBack = null;
      // The shell's bridge takes a piece as its bytes and reads one into an array of the page's,
      // with no text made for it.
      const asBytes = call.takesPieceBytes?.() === true;
      const reads = [];
      const opens = [];
      let stopped = false;
      const startRead = (position) => {
        if (position >= chunks.length || reads[position]) return;
        reads[position] = Promise.all([reads[position - 1], opens[position - 2]]).then(
          async () => {
            if (stopped) throw abortError();
            await checkpoint();
            return readChunk(chunks[position], envelopeFor(position));
          },
        );
        reads[position].catch(() => {});
      };
      const startOpen = (position) => {
        if (position >= chunks.length || opens[position]) return;
        const chunk = chunks[position];
        opens[position] = reads[position].then(async (ciphertext) => {
          if ((await sha256Hex(ciphertext)) !== chunk.sha256) {
            failDownloadCheck('transfer_checksum_failed');
          }
          const opened = await openTransferChunk(ciphertext, record, config.vaultKey, chunk.index);
          return keepPlain(position, opened);
        });
        opens[position].catch(() => {});
      };
      const compareBack = async (plain, at, index) => {
        const request = { handle: output, offset: at, length: plain.length };
        let answer;
        if (asBytes) {
          readBack ??= new Uint8Array(plainBytes);
          answer = await call('native_file_read', request, { into: readBack });
        } else {
          answer = await call('native_file_read', request);
        }
        const data = answer?.dataBase64;
        const back = data instanceof Uint8Array ? data : base64ToBytes(data ?? '');
        if (
          back.length !== plain.length ||
          (await sha256Hex(back)) !== record.metadata.chunkHashes[index]
        ) {
          failDownloadCheck('transfer_checksum_failed');
        }
      };
      const writeOut = async (plain, at) => {
        let sending = null;
        for (let position = 0; position < plain.length; position += NATIVE_PIECE_BYTES) {
          // Encoded and checked while the previous piece is on its way; sent only after it was
          // answered, so a failed write is reported before a failed check, as one by one.
          const piece = plain.subarray(position, position + NATIVE_PIECE_BYTES);
          const dataBase64 = asBytes ? piece : bytesToBase64(piece);
          const checked = checkpoint();
          checked.catch(() => {});
          await sending;
          await checked;
          throwIfAborted(signal);
          sending = call('native_file_write', {
            handle: output,
            offset: at + position,
            dataBase64,
          });
        }
        await sending;
      };
      let offset = 0;
      startRead(0);
      startOpen(0);
      startRead(1);
      for (const [position, chunk] of chunks.entries()) {
        let plain;
        try {
          plain = await opens[position];
          // Their failures are reported only after this chunk's own outcome, as in chunk order.
          startOpen(position + 1);
          startRead(position + 2);
          // A settled promise would keep its chunk for the rest of the prepare.
          reads[position] = opens[position] = null;
          await checkpoint();
          if (written) await compareBack(plain, offset, chunk.index);
          else await writeOut(plain, offset);
        } catch (error) {
          // Nothing of this prepare runs on once it has failed.
          stopped = true;
          await Promise.allSettled([...reads, ...opens]);
          throw error;
        }
        offset += plain.length;
        onProgress?.({ id, phase: 'verifying', loaded: offset, total: record.byteLength });
      }
      await checkpoint();
      if (!written) await call('native_file_finish', { handle: output });
      throwIfAborted(signal);
      await store.patchTransfer(id, {
        downloadState: 'ready',
        downloadLoaded: record.byteLength,
        downloadLastError: null,
        downloadPauseReason: null,
      });
      await releaseDownloadChunks(await store.getTransfer(id), scope);
      return store.getTransfer(id);
    } catch (error) {
      const current = await store.getTransfer(id).catch(() => null);
      if (
        current &&
        !['ready', 'saved', 'cancelling', 'cancelled'].includes(current.downloadState)
      ) {
        await store
          .patchTransfer(id, {
            downloadState: 'downloaded',
            downloadLastError: downloadErrorCode(error),
          })
          .catch(() => {});
      }
      if (error instanceof TransferError) throw error;
      throw new TransferError(
        '文件校验已暂停，已下载分块保留，可稍后继续',
        'download_interrupted',
        0,
      );
    }
  }

  /**
   * @param {string} id
   * @param {any} config
   * @param {{signal?: AbortSignal, onProgress?: (event: object) => void}} [options]
   */
  function prepare(id, config, { signal, onProgress } = {}) {
    const present = prepares.get(id);
    if (present) return present.promise;
    const controller = new AbortController();
    const combined = combineSignals(signal, controller.signal);
    const entry = { controller, promise: Promise.resolve() };
    entry.promise = (async () => {
      const release = await slot.take(combined);
      try {
        return await assembleDownload(id, config, combined, onProgress);
      } finally {
        release();
      }
    })().finally(() => {
      if (prepares.get(id) === entry) prepares.delete(id);
    });
    prepares.set(id, entry);
    return entry.promise;
  }

  /**
   * @param {string} id
   * @param {any} config
   * @param {{shouldExport?: () => boolean}} [options]
   */
  function exportDownload(id, config, { shouldExport = () => true } = {}) {
    try {
      checkTransferId(id);
    } catch (error) {
      return Promise.reject(error);
    }
    const present = exports.get(id);
    if (present) return present;
    const run = exportChain
      .catch(() => {})
      .then(async () => {
        const scope = await currentDownloadScope(config);
        const record = await loadDownloadRecord(id, scope);
        if (!shouldExport()) return false;
        const handle = record.downloadOutputHandle;
        if (!isPrepared(record)) failDownloadCheck('download_not_complete');
        const result = await call('native_file_export', { handle });
        const saved = result?.saved === true;
        if (saved) {
          await currentDownloadScope(config);
          const again = await store.getTransfer(id);
          if (
            again?.downloadOutputHandle !== handle ||
            again.encryptedMetadata !== record.encryptedMetadata
          ) {
            failDownloadCheck('download_scope_mismatch');
          }
          await store.patchTransfer(id, { downloadState: 'saved', downloadOutputHandle: null });
          await call('native_file_discard', { handle }).catch(() => {});
        }
        return saved;
      });
    exportChain = run;
    exports.set(id, run);
    run
      .finally(() => {
        if (exports.get(id) === run) exports.delete(id);
      })
      .catch(() => {});
    return run;
  }

  return {
    setScope: scopes.setScope,
    synchronize,
    enqueue,
    pause,
    cancel,
    prepare,
    export: exportDownload,
  };
}
