// Staging: a source file read chunk by chunk, each chunk sealed and kept in the transfer store,
// then the sealed metadata, leaving a "pending" record ready for an upload. The pieces run as a
// pipeline: the next chunk is read while this one is sealed and hashed, and up to STORE_LANES
// sealed chunks are stored at once, each its own file written in order. Memory bound: two
// plaintext arrays taking turns (one being read, one being sealed), the envelope being made or
// waiting for a lane, and STORE_LANES envelopes being stored: at most (3 + STORE_LANES) x 8 MiB
// of chunk bytes, and a 1 MiB piece array per store lane in the shell. The chunk hashes go into
// the metadata in chunk order, whatever order the stores end in.
//
// A delete request or a cancel always wins: the guard re-reads the record before and after every
// store write and before every chunk, and staging stops as soon as the record is delete-requested,
// cancelled or deleted, leaving it as the deletion left it.

import { vaultIdForKey } from '../vault/vault_key.js';
import { releaseBuffer } from './buffer_release.js';
import {
  isCancelledOrDeleted,
  isDeleteRequested,
  isLocalOnlyRecord,
} from './processor_presence.js';
import { sealTransferChunk, sealTransferMetadata, sha256Hex } from './relay_envelope.js';
import {
  RELAY_CHUNK_SIZE,
  checkFolderMetadata,
  checkTransferShape,
  invalidTransfer,
  sanitizeTransferName,
  transferError,
  transferMime,
} from './relay_shape.js';
import { checkDedupToken } from './transfer_client.js';

const RESTAGEABLE_STATES = new Set(['capturing', 'staging', 'staging_failed']);
/**
 * Chunk stores in flight at once. Inside the shell a store is mostly round trips of the command
 * channel, one 1 MiB piece at a time per file; files written side by side keep the native side
 * busy (four give about 1.4 x the write rate of two on a desktop app).
 */
export const STORE_LANES = 4;

/**
 * @param {object} options
 * @param {import('./transfer_files.js').TransferSource} options.source
 * @param {'transfer' | 'recording'} [options.kind]
 * @param {number} [options.endedAt] the end of a recording
 * @param {number} [options.durationMs]
 * @param {string} options.vaultKey
 * @param {any} options.store the transfer store
 * @param {string | null} [options.destination]
 * @param {string | null} [options.sourceNativeHandle]
 * @param {string | null} [options.sourceRecordingId]
 * @param {string | null} [options.dedupToken]
 * @param {string} [options.id]
 * @param {(event: object) => void} [options.onProgress]
 * @param {AbortSignal} [options.signal]
 * @param {() => number} [options.now]
 * @returns {Promise<any>} the staged record
 */
export async function stageTransfer({
  source,
  kind = 'transfer',
  endedAt,
  durationMs,
  vaultKey,
  store,
  destination = null,
  sourceNativeHandle = null,
  sourceRecordingId = null,
  dedupToken = null,
  id = crypto.randomUUID(),
  onProgress,
  signal,
  now = Date.now,
}) {
  const byteLength = source?.byteLength;
  const shape = checkTransferShape({
    id,
    kind,
    byteLength,
    chunkSize: RELAY_CHUNK_SIZE,
    chunkCount: Math.ceil(byteLength / RELAY_CHUNK_SIZE),
  });
  if (typeof source.read !== 'function') throw invalidTransfer();
  const recording = kind === 'recording';
  if (recording && !(Number.isSafeInteger(endedAt) && endedAt > 0)) {
    throw invalidTransfer('录音结束时间无效');
  }
  if (dedupToken !== null && dedupToken !== undefined) {
    if (!recording) throw transferError('invalid_recording_dedup_token', '只有录音支持内容去重');
    checkDedupToken(dedupToken);
  }

  const existing = await store.getTransfer(id);
  if (isDeleteRequested(existing)) {
    throw transferError(
      existing.kind === 'recording' ? 'recording_delete_pending' : 'transfer_delete_pending',
      '这份文件正在删除，未重新上传',
    );
  }
  if (existing && (!RESTAGEABLE_STATES.has(existing.localState) || existing.encryptedMetadata)) {
    throw transferError('transfer_exists', '此文件编号已存在，请使用原任务重试');
  }
  const vaultId = await vaultIdForKey(vaultKey);
  if (existing?.vaultId && existing.vaultId !== vaultId) {
    throw transferError('transfer_vault_changed', '此录音或文件属于另一套同步密钥，未上传');
  }
  if (existing?.destination && destination && existing.destination !== destination) {
    throw transferError('transfer_destination_changed', '此文件属于另一台同步服务，未上传');
  }

  const name = sanitizeTransferName(source.name);
  const mime = transferMime(source.mime ?? source.type);
  const folder = checkFolderMetadata(source.folder ?? existing?.metadata?.folder, {
    kind,
    name,
    mime,
  });
  if (existing) await store.deleteTransferChunks(id);

  const metadata = { version: 1, name, mime };
  if (folder !== null) metadata.folder = folder;
  Object.assign(metadata, {
    createdAt: now(),
    durationMs: Number.isFinite(durationMs) ? Math.max(0, durationMs) : null,
    chunkHashes: [],
  });
  const record = {
    ...existing,
    ...shape,
    localState: 'staging',
    vaultId,
    createdAt: existing?.createdAt ?? now(),
    endedAt: endedAt ?? null,
    remoteInitializationAttempted:
      !existing || isLocalOnlyRecord(existing) ? false : existing.remoteInitializationAttempted,
    destination: destination ?? existing?.destination ?? null,
    dedupToken: dedupToken ?? existing?.dedupToken ?? null,
    sourceNativeHandle: sourceNativeHandle ?? existing?.sourceNativeHandle ?? null,
    sourceRecordingId: sourceRecordingId ?? existing?.sourceRecordingId ?? null,
    userPaused: false,
    metadata,
  };
  delete record.encryptedMetadata;

  const guard = async () => {
    if (signal?.aborted) throw signal.reason;
    const stored = await store.getTransfer(id);
    if (isDeleteRequested(stored) || isCancelledOrDeleted(stored)) {
      throw transferError(
        recording ? 'recording_delete_pending' : 'transfer_delete_pending',
        '这份文件已取消或正在删除，未继续上传',
      );
    }
  };

  await guard();
  await store.putTransfer(record);
  await guard();
  const chunkEnd = (index) => Math.min((index + 1) * RELAY_CHUNK_SIZE, byteLength);
  // Two plaintext arrays take turns: chunk k + 2 is read only after chunk k was sealed and hashed.
  // A source that takes `into` reads there, so no chunk needs a fresh array of its own.
  const plainBuffers = [];
  const readChunk = (index) => {
    plainBuffers[index % 2] ??= new Uint8Array(Math.min(RELAY_CHUNK_SIZE, byteLength));
    const reading = Promise.resolve(
      source.read(index * RELAY_CHUNK_SIZE, chunkEnd(index), {
        signal,
        into: plainBuffers[index % 2],
      }),
    );
    // A read left behind by a stop is never awaited; its failure is no one's.
    reading.catch(() => {});
    return reading;
  };
  // Chunks being stored; each is its own file, so several are written at once.
  const storing = new Set();
  const hashes = [];
  let storeFailure = null;
  let storedBytes = 0;
  // The hashes of the chunks stored so far, in chunk order.
  const keepStoredHashes = () => {
    while (hashes[metadata.chunkHashes.length]?.stored) {
      metadata.chunkHashes.push(hashes[metadata.chunkHashes.length].hash);
    }
  };
  // Waits until one store ends (any of them, so a lane frees as soon as it can); the first
  // failure of any store is the staging's failure.
  const settleOne = async () => {
    if (storing.size > 0) await Promise.race(storing);
    if (storeFailure) throw storeFailure.error;
  };
  let next = null;
  try {
    for (let index = 0; index < shape.chunkCount; index += 1) {
      if (storeFailure) throw storeFailure.error;
      // The read was asked for ahead; nothing of this chunk is sealed or stored unless the guard
      // passed after it.
      const [plain] = await Promise.all([next ?? readChunk(index), guard()]);
      next = index + 1 < shape.chunkCount ? readChunk(index + 1) : null;
      const [envelope, hash] = await Promise.all([
        sealTransferChunk(plain, shape, vaultKey, index),
        sha256Hex(plain),
      ]);
      // Sealed while the stores ran: a lane that frees is filled after one guard.
      while (storing.size >= STORE_LANES) await settleOne();
      await guard();
      const chunkBytes = plain.length;
      const entry = { hash, stored: false };
      hashes[index] = entry;
      const stored = store
        .putTransferChunk(id, index, envelope)
        .then(guard)
        .then(() => {
          entry.stored = true;
          keepStoredHashes();
          storedBytes += chunkBytes;
          onProgress?.({ phase: 'encrypting', loaded: storedBytes, total: byteLength, id });
        })
        .catch((error) => {
          storeFailure ??= { error };
        })
        .finally(() => {
          storing.delete(stored);
          // Both stores copy what they keep, so the envelope's memory can serve the next chunk
          // at once rather than wait for the collector.
          releaseBuffer(envelope);
        });
      storing.add(stored);
    }
    while (storing.size > 0) await settleOne();
    if (storeFailure) throw storeFailure.error;
    await guard();
    record.encryptedMetadata = await sealTransferMetadata(metadata, shape, vaultKey);
    record.localState = 'pending';
    await guard();
    await store.putTransfer(record);
    await guard();
    return record;
  } catch (failure) {
    // A store still running could otherwise leave its chunk behind the clean-up.
    await Promise.allSettled([...storing]);
    await keepFailedStaging(store, record).catch(() => {});
    throw failure;
  }
}

// Leaves a failed staging restageable, unless a cancel or a delete request owns the record now.
async function keepFailedStaging(store, record) {
  const stored = await store.getTransfer(record.id);
  if (isDeleteRequested(stored) || isCancelledOrDeleted(stored)) return;
  const { encryptedMetadata: _sealed, ...unsealed } = record;
  await store.putTransfer({
    ...unsealed,
    localState: 'staging_failed',
    userPaused: stored?.userPaused ?? record.userPaused,
  });
  await store.deleteTransferChunks(record.id).catch(() => {});
}

/** Other names the neighbouring modules use. */
export { stageTransfer as stageRelayFile };
