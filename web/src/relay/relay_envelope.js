// Sealing and opening relay files. The relay holds only these envelopes:
//
//   chunk envelope (binary):  "TWT1" | nonce (12) | AES-256-GCM ciphertext (n) | tag (16)
//   metadata envelope (text): "twtm1." b64url(nonce) "." b64url(ciphertext | tag)
//
// Each transfer has its own key: HKDF-SHA-256 over the vault key's 32 bytes, salted with the
// transfer id, with the relay key label as info. The associated data of every part binds it to
// its transfer and its place: "<domain>:<id>:<kind>:<byteLength>:<chunkSize>:<chunkCount>:<tag>",
// where the tag is the chunk index or the metadata's eight-letter word. A chunk envelope has no
// length or index field; its length follows from the shape. Nothing is cached: every part
// derives its key afresh, so a changed vault key takes effect at the next call.

import { RELAY_KEY_LABEL, RELAY_METADATA_PART, RELAY_PART_DOMAIN } from '../domain_texts.js';
import { base64UrlToBytes, bytesToBase64Url } from '../vault/base64.js';
import { vaultKeyBytes } from '../vault/vault_key.js';
import { releaseBuffer } from './buffer_release.js';
import {
  CHUNK_ENVELOPE_OVERHEAD,
  MAX_MIME_UNITS,
  MAX_NAME_UNITS,
  checkChunkIndex,
  checkFolderMetadata,
  checkTransferShape,
  chunkPlainLength,
  invalidTransfer,
  sanitizeTransferName,
  transferError,
} from './relay_shape.js';

const CHUNK_MAGIC = new Uint8Array([0x54, 0x57, 0x54, 0x31]); // "TWT1"
const METADATA_PREFIX = 'twtm1';
const NONCE_BYTES = 12;
const TAG_BYTES = 16;
/** The longest metadata envelope text. */
export const MAX_METADATA_CHARS = 65_536;
const SHA256_HEX = /^[0-9a-f]{64}$/;

const encoder = new TextEncoder();
const strictDecoder = new TextDecoder('utf-8', { fatal: true });

/** @type {(length: number) => Uint8Array} */
let drawNonce = (length) => crypto.getRandomValues(new Uint8Array(length));

/**
 * Test seam: known-answer vectors need a fixed nonce. Answers a function that restores the
 * platform's random source.
 * @param {(length: number) => Uint8Array} source
 */
export function setNonceSourceForTests(source) {
  const previous = drawNonce;
  drawNonce = source;
  return () => {
    drawNonce = previous;
  };
}

const brokenEnvelope = () => transferError('invalid_transfer_envelope', '文件密文格式损坏');
const badMetadata = (message) => transferError('invalid_transfer_metadata', message);

/**
 * @param {BufferSource} bytes
 * @returns {Promise<string>} 64 lower-case hexadecimal digits
 */
export async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  let hex = '';
  for (const byte of digest) hex += byte.toString(16).padStart(2, '0');
  return hex;
}

/**
 * The non-exportable AES-256-GCM key of one transfer.
 * @param {string} vaultKeyText
 * @param {string} id a checked transfer id
 * @returns {Promise<CryptoKey>}
 */
export async function deriveTransferKey(vaultKeyText, id) {
  const base = await crypto.subtle.importKey('raw', vaultKeyBytes(vaultKeyText), 'HKDF', false, [
    'deriveKey',
  ]);
  return crypto.subtle.deriveKey(
    {
      name: 'HKDF',
      hash: 'SHA-256',
      salt: encoder.encode(id),
      info: encoder.encode(RELAY_KEY_LABEL),
    },
    base,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

/**
 * @param {any} shape
 * @param {number | string} partTag a chunk index or the metadata's word
 * @returns {Uint8Array}
 */
export function transferAssociatedData(shape, partTag) {
  const { id, kind, byteLength, chunkSize, chunkCount } = checkTransferShape(shape);
  return encoder.encode(
    [RELAY_PART_DOMAIN, id, kind, byteLength, chunkSize, chunkCount, partTag].join(':'),
  );
}

/**
 * @param {Uint8Array} plain
 * @param {any} shape
 * @param {string} vaultKeyText
 * @param {number | string} partTag
 * @returns {Promise<{nonce: Uint8Array, cipher: Uint8Array}>}
 */
export async function sealTransferPart(plain, shape, vaultKeyText, partTag) {
  const additionalData = transferAssociatedData(shape, partTag);
  const key = await deriveTransferKey(vaultKeyText, shape.id);
  const nonce = drawNonce(NONCE_BYTES);
  const cipher = await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv: nonce, additionalData, tagLength: TAG_BYTES * 8 },
    key,
    plain,
  );
  return { nonce, cipher: new Uint8Array(cipher) };
}

/**
 * @param {Uint8Array} nonce
 * @param {Uint8Array} cipher ciphertext with its tag
 * @param {any} shape
 * @param {string} vaultKeyText
 * @param {number | string} partTag
 * @returns {Promise<Uint8Array>}
 */
export async function openTransferPart(nonce, cipher, shape, vaultKeyText, partTag) {
  if (nonce?.length !== NONCE_BYTES || !(cipher?.length >= TAG_BYTES)) throw brokenEnvelope();
  const additionalData = transferAssociatedData(shape, partTag);
  const key = await deriveTransferKey(vaultKeyText, shape.id);
  try {
    const plain = await crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: nonce, additionalData, tagLength: TAG_BYTES * 8 },
      key,
      cipher,
    );
    return new Uint8Array(plain);
  } catch {
    throw transferError(
      'transfer_decryption_failed',
      '文件解密校验失败，请检查同步密钥；未保存不完整文件',
    );
  }
}

/**
 * The envelope of chunk `index`, whose plaintext must be exactly that chunk's length.
 * @param {Uint8Array} plain
 * @param {any} shape
 * @param {string} vaultKeyText
 * @param {number} index
 * @returns {Promise<Uint8Array>}
 */
export async function sealTransferChunk(plain, shape, vaultKeyText, index) {
  const checked = checkTransferShape(shape);
  checkChunkIndex(checked, index);
  if (plain?.length !== chunkPlainLength(checked, index)) {
    throw transferError('transfer_source_changed', '读取到的文件长度发生变化，请重新选择文件');
  }
  const { nonce, cipher } = await sealTransferPart(plain, checked, vaultKeyText, index);
  const envelope = new Uint8Array(CHUNK_MAGIC.length + NONCE_BYTES + cipher.length);
  envelope.set(CHUNK_MAGIC, 0);
  envelope.set(nonce, CHUNK_MAGIC.length);
  envelope.set(cipher, CHUNK_MAGIC.length + NONCE_BYTES);
  releaseBuffer(cipher);
  return envelope;
}

/**
 * The plaintext of chunk `index`, checked against the item's chunk hashes when it has them.
 * @param {Uint8Array} envelope
 * @param {any} item a relay shape, or an opened item with metadata.chunkHashes
 * @param {string} vaultKeyText
 * @param {number} index
 * @returns {Promise<Uint8Array>}
 */
export async function openTransferChunk(envelope, item, vaultKeyText, index) {
  const shape = checkTransferShape(item);
  checkChunkIndex(shape, index);
  const expected = chunkPlainLength(shape, index) + CHUNK_ENVELOPE_OVERHEAD;
  if (
    !(envelope instanceof Uint8Array) ||
    envelope.length !== expected ||
    !hasChunkMagic(envelope)
  ) {
    throw transferError('invalid_transfer_chunk', '下载的文件分块不完整');
  }
  const nonce = envelope.subarray(CHUNK_MAGIC.length, CHUNK_MAGIC.length + NONCE_BYTES);
  const cipher = envelope.subarray(CHUNK_MAGIC.length + NONCE_BYTES);
  const plain = await openTransferPart(nonce, cipher, shape, vaultKeyText, index);
  const hashes = item?.metadata?.chunkHashes;
  if (Array.isArray(hashes) && (await sha256Hex(plain)) !== hashes[index]) {
    throw transferError('transfer_checksum_failed', '文件完整性校验失败');
  }
  return plain;
}

/** @param {Uint8Array} bytes */
function hasChunkMagic(bytes) {
  return CHUNK_MAGIC.every((byte, i) => bytes[i] === byte);
}

/**
 * @typedef {object} TransferMetadata
 * @property {1} version
 * @property {string} name
 * @property {string} mime
 * @property {object} [folder] a folder manifest, only for a packed folder
 * @property {number} createdAt
 * @property {number | null} durationMs
 * @property {string[]} chunkHashes
 */

/**
 * The metadata record's JSON text, keys in their fixed order.
 * @param {TransferMetadata} metadata
 */
export function transferMetadataText(metadata) {
  const record = { version: 1, name: metadata.name, mime: metadata.mime };
  if (metadata.folder) record.folder = metadata.folder;
  record.createdAt = metadata.createdAt;
  record.durationMs = metadata.durationMs ?? null;
  record.chunkHashes = metadata.chunkHashes;
  return JSON.stringify(record);
}

/**
 * The metadata envelope text of a sealed file.
 * @param {TransferMetadata} metadata
 * @param {any} shape
 * @param {string} vaultKeyText
 * @returns {Promise<string>}
 */
export async function sealTransferMetadata(metadata, shape, vaultKeyText) {
  const plain = encoder.encode(transferMetadataText(metadata));
  const { nonce, cipher } = await sealTransferPart(plain, shape, vaultKeyText, RELAY_METADATA_PART);
  const text = `${METADATA_PREFIX}.${bytesToBase64Url(nonce)}.${bytesToBase64Url(cipher)}`;
  if (text.length > MAX_METADATA_CHARS) throw invalidTransfer();
  return text;
}

/**
 * Opens and checks the metadata of a server item (or of a record): the opened record with a
 * sanitized name, and its folder manifest when it has one.
 * @param {any} item
 * @param {string} vaultKeyText
 * @returns {Promise<TransferMetadata>}
 */
export async function openTransferMetadata(item, vaultKeyText) {
  const shape = checkTransferShape(item);
  const text = item.encryptedMetadata;
  if (typeof text !== 'string' || text.length > MAX_METADATA_CHARS) {
    throw badMetadata('文件信息过大或损坏');
  }
  const pieces = text.split('.');
  if (pieces.length !== 3 || pieces[0] !== METADATA_PREFIX) throw badMetadata('文件密文格式不兼容');
  const nonce = base64UrlToBytes(pieces[1]);
  const cipher = base64UrlToBytes(pieces[2]);
  if (nonce === null || cipher === null) throw brokenEnvelope();
  const plain = await openTransferPart(nonce, cipher, shape, vaultKeyText, RELAY_METADATA_PART);
  let record;
  try {
    record = JSON.parse(strictDecoder.decode(plain));
  } catch {
    throw badMetadata('文件信息损坏');
  }
  if (!isMetadataRecord(record, shape.chunkCount)) throw badMetadata('文件信息校验失败');
  const name = sanitizeTransferName(record.name);
  const folder = checkFolderMetadata(record.folder, { kind: shape.kind, name, mime: record.mime });
  /** @type {TransferMetadata} */
  const metadata = {
    version: 1,
    name,
    mime: record.mime,
    chunkHashes: record.chunkHashes,
    createdAt: record.createdAt,
    durationMs: Number.isFinite(record.durationMs) ? record.durationMs : null,
  };
  if (folder !== null) metadata.folder = folder;
  return metadata;
}

/**
 * @param {any} record
 * @param {number} chunkCount
 */
function isMetadataRecord(record, chunkCount) {
  return (
    record !== null &&
    typeof record === 'object' &&
    record.version === 1 &&
    typeof record.name === 'string' &&
    record.name.length <= MAX_NAME_UNITS &&
    typeof record.mime === 'string' &&
    record.mime.length <= MAX_MIME_UNITS &&
    Array.isArray(record.chunkHashes) &&
    record.chunkHashes.length === chunkCount &&
    record.chunkHashes.every((hash) => typeof hash === 'string' && SHA256_HEX.test(hash))
  );
}
