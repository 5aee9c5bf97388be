// The relay shape of a file (id, kind, byteLength, chunkSize, chunkCount) and the small checks
// that every relay module of the interface shares. A relay file is cut into chunks of 8 MiB of
// plaintext; only the last may be shorter.

import { checkFolderManifest } from '../folder_transfer/folder_manifest.js';
import { TransferError } from '../native/transfer_error.js';

/** Plaintext bytes of every relay chunk but the last. */
export const RELAY_CHUNK_SIZE = 8_388_608;
/** A relay file holds 1 byte up to this many. */
export const MAX_TRANSFER_BYTES = 1_999_999_999;
/** A chunk envelope: magic, nonce and tag around the ciphertext. */
export const CHUNK_ENVELOPE_OVERHEAD = 32;
export const MAX_CHUNK_ENVELOPE_BYTES = RELAY_CHUNK_SIZE + CHUNK_ENVELOPE_OVERHEAD;
/** A name or media type kept in the metadata is cut to this many UTF-16 code units. */
export const MAX_NAME_UNITS = 240;
export const MAX_MIME_UNITS = 200;
export const UNNAMED_FILE = '未命名文件';
export const DEFAULT_MIME = 'application/octet-stream';

const TRANSFER_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const TRANSFER_KINDS = new Set(['transfer', 'recording']);

/** @param {string} code @param {string} message */
export function transferError(code, message) {
  return new TransferError(message, code, 0);
}

export const invalidTransfer = (message = '文件信息无效') =>
  transferError('invalid_transfer', message);

/**
 * @template T
 * @param {T} value a lower-case UUID text of any version
 * @returns {T}
 */
export function checkTransferId(value) {
  if (typeof value !== 'string' || !TRANSFER_ID.test(value)) {
    throw transferError('invalid_transfer_id', '文件编号无效');
  }
  return value;
}

/** @param {unknown} value */
export const isTransferId = (value) => typeof value === 'string' && TRANSFER_ID.test(value);

/**
 * @typedef {{id: string, kind: 'transfer' | 'recording', byteLength: number, chunkSize: number,
 *   chunkCount: number}} RelayShape
 */

/**
 * A fresh shape with exactly the five fields, checked in this order.
 * @param {any} value
 * @returns {RelayShape}
 */
export function checkTransferShape(value) {
  const { id, kind, byteLength, chunkSize, chunkCount } = value ?? {};
  checkTransferId(id);
  if (!TRANSFER_KINDS.has(kind)) throw invalidTransfer();
  if (!Number.isSafeInteger(byteLength) || byteLength < 1 || byteLength > MAX_TRANSFER_BYTES) {
    throw transferError('transfer_size_limit', '文件需大于 0 字节且小于 2 GB');
  }
  if (chunkSize !== RELAY_CHUNK_SIZE) throw invalidTransfer();
  if (chunkCount !== Math.ceil(byteLength / RELAY_CHUNK_SIZE)) throw invalidTransfer();
  return { id, kind, byteLength, chunkSize, chunkCount };
}

/**
 * Plaintext length of chunk `index` of a checked shape.
 * @param {RelayShape} shape
 * @param {number} index
 */
export function chunkPlainLength(shape, index) {
  return Math.min(shape.chunkSize, shape.byteLength - index * shape.chunkSize);
}

/**
 * @param {RelayShape} shape
 * @param {unknown} index
 * @returns {number}
 */
export function checkChunkIndex(shape, index) {
  if (!Number.isInteger(index) || index < 0 || index >= shape.chunkCount) throw invalidTransfer();
  return /** @type {number} */ (index);
}

/**
 * The first `units` UTF-16 code units of a text, one fewer when the cut would split a
 * surrogate pair (the sealed text must read back as the text shown).
 * @param {string} text
 * @param {number} units
 */
export function cutToCodeUnits(text, units) {
  if (text.length <= units) return text;
  const last = text.charCodeAt(units - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? units - 1 : units);
}

/**
 * The name a relay file carries: the last path component, control characters as spaces,
 * trimmed, cut to 240 code units; nothing usable (also "." or "..", which name no file) gives
 * "未命名文件".
 * @param {unknown} name
 */
export function sanitizeTransferName(name) {
  const text = typeof name === 'string' && name !== '' ? name : UNNAMED_FILE;
  const component = text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1);
  // eslint-disable-next-line no-control-regex
  const cleaned = cutToCodeUnits(
    component.replace(/[\u0000-\u001f\u007f]/g, ' ').trim(),
    MAX_NAME_UNITS,
  );
  return cleaned === '' || cleaned === '.' || cleaned === '..' ? UNNAMED_FILE : cleaned;
}

/**
 * A source's media type as kept in the metadata.
 * @param {unknown} mime
 */
export function transferMime(mime) {
  return typeof mime === 'string' && mime !== ''
    ? cutToCodeUnits(mime, MAX_MIME_UNITS)
    : DEFAULT_MIME;
}

/**
 * The folder manifest of a relay file, which only a packed folder ("<folder>.zip", a
 * "transfer" of type "application/zip") may carry.
 * @param {unknown} folder
 * @param {{kind: string, name: string, mime: string}} file
 */
export function checkFolderMetadata(folder, { kind, name, mime }) {
  if (folder === null || folder === undefined) return null;
  let manifest;
  try {
    manifest = checkFolderManifest(folder);
  } catch {
    throw transferError('invalid_transfer_metadata', '文件夹信息校验失败');
  }
  if (
    kind !== 'transfer' ||
    mime !== 'application/zip' ||
    name !== sanitizeTransferName(`${manifest.name}.zip`)
  ) {
    throw transferError('invalid_transfer_metadata', '文件夹信息与中转文件不匹配');
  }
  return manifest;
}

/** Other names the neighbouring modules use. */
export { checkTransferId as assertTransferId, checkFolderMetadata as checkTransferFolderMetadata };
