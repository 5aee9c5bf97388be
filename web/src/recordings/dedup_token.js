// The deduplication token of a recording: a keyed fingerprint of its content within one vault.
//
//   token = "twrd1." + base64url(HMAC-SHA-256(K, M)), 49 characters
//   K     = HKDF-SHA-256(the vault key's 32 raw bytes, salt, info), used only to sign
//   M     = UTF-8 of {"version":1,"byteLength":N,"chunkSize":8388608,"leaves":[hex, ...]}
//
// A leaf is the lower-case hex SHA-256 of one 8 MiB slice of the plain bytes, the last one
// possibly shorter. Only the bytes, their count and the key enter it: never the name, the media
// type, a time or the key's prefix. The source is read once, one slice at a time.

import { sha256Hex } from '../relay/relay_envelope.js';
import { bytesToBase64Url } from '../vault/base64.js';
import { vaultKeyBytes } from '../vault/vault_key.js';
import {
  DEDUP_HKDF_INFO,
  DEDUP_HKDF_SALT,
  DEDUP_LEAF_BYTES,
  DEDUP_TOKEN_PREFIX,
} from './recording_constants.js';
import { invalidBundle, isReadableSource, readSourceRange } from './recording_source_read.js';

const ascii = (text) => new TextEncoder().encode(text);

/** @param {string} vaultKey */
async function dedupSigningKey(vaultKey) {
  const material = await crypto.subtle.importKey('raw', vaultKeyBytes(vaultKey), 'HKDF', false, [
    'deriveKey',
  ]);
  return crypto.subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: ascii(DEDUP_HKDF_SALT), info: ascii(DEDUP_HKDF_INFO) },
    material,
    { name: 'HMAC', hash: 'SHA-256', length: 256 },
    false,
    ['sign'],
  );
}

/**
 * @param {object} options
 * @param {import('../relay/transfer_files.js').TransferSource} options.source
 * @param {string} options.vaultKey
 * @param {(progress: {phase: 'fingerprinting', loaded: number, total: number}) => void} [options.onProgress]
 * @param {AbortSignal} [options.signal]
 * @returns {Promise<string>}
 */
export async function computeRecordingDedupToken({ source, vaultKey, onProgress, signal }) {
  if (!isReadableSource(source)) throw invalidBundle();
  const total = source.byteLength;
  const leaves = [];
  for (let start = 0; start < total; start += DEDUP_LEAF_BYTES) {
    signal?.throwIfAborted();
    const end = Math.min(start + DEDUP_LEAF_BYTES, total);
    leaves.push(await sha256Hex(await readSourceRange(source, start, end)));
    onProgress?.({ phase: 'fingerprinting', loaded: end, total });
  }
  signal?.throwIfAborted();
  const key = await dedupSigningKey(vaultKey);
  const message = JSON.stringify({
    version: 1,
    byteLength: total,
    chunkSize: DEDUP_LEAF_BYTES,
    leaves,
  });
  const mac = new Uint8Array(await crypto.subtle.sign('HMAC', key, ascii(message)));
  return DEDUP_TOKEN_PREFIX + bytesToBase64Url(mac);
}

export { computeRecordingDedupToken as computeDedupToken };

/**
 * The local duplicate check of staging: the first stored record, other than the new transfer,
 * that carries the same token in the same sync space and was staged, uploaded or settled as a
 * duplicate. The freshly imported file is then not uploaded again.
 * @param {Iterable<any>} records the transfer store's records
 * @param {{id: string, dedupToken: string, vaultId: string, destination: string}} wanted
 * @returns {any | null}
 */
export function findLocalRecordingDuplicate(records, { id, dedupToken, vaultId, destination }) {
  for (const record of records) {
    if (
      record?.id !== id &&
      record.dedupToken === dedupToken &&
      record.vaultId === vaultId &&
      record.destination === destination &&
      (Boolean(record.encryptedMetadata) || record.localState === 'duplicate')
    ) {
      return record;
    }
  }
  return null;
}

/**
 * Whether staging may discard the freshly imported native file after a local duplicate: not when
 * it is that duplicate's own source file.
 * @param {any} duplicate
 * @param {string | null | undefined} handle
 */
export const mayDiscardImportedFile = (duplicate, handle) =>
  Boolean(handle) && duplicate?.sourceNativeHandle !== handle;

/** What the dialog's status line says when staging finds a recording already known. */
export const recordingDuplicateTexts = Object.freeze({
  local: '这份录音已经在Tarnwick中，不会重复上传或整理。',
  relay: '相同录音已经上传过，已关联原任务，不会再次扣费整理。',
});

/**
 * The transfer record staging stores when the relay already holds a recording with this token:
 * a "duplicate" pointing at the canonical task; nothing is uploaded.
 * @param {{id: string, kind: string, dedupToken: string, vaultId: string, destination: string,
 *   receipt: {id: string, noteId: string | null}, createdAt: number, byteLength: number,
 *   name: string, mime: string}} fields
 */
export function relayDuplicateRecord({
  id,
  kind,
  dedupToken,
  vaultId,
  destination,
  receipt,
  createdAt,
  byteLength,
  name,
  mime,
}) {
  return {
    id,
    kind,
    dedupToken,
    vaultId,
    destination,
    localState: 'duplicate',
    canonicalId: receipt.id,
    duplicateReceipt: receipt,
    noteId: receipt.noteId,
    createdAt,
    byteLength,
    metadata: { name, mime },
  };
}
