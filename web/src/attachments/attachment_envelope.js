// The image attachment envelope, what the server stores under the image's id:
//
//   offset 0   4 bytes   "TWA1"
//   offset 4   12 bytes  AES-GCM initialisation vector, fresh for every sealing
//   offset 16  n + 16    AES-256-GCM ciphertext of the payload, then the 128-bit tag
//
// payload = metadata length L (u32, big-endian) + L bytes of UTF-8 JSON
// {"version":1,"name","mime","byteLength","createdAt"} + the image bytes.
//
// The key is the vault key; the associated data is the image domain text followed by the
// lower-case id, so an envelope stored under another id does not open. An envelope has 37 to
// 8396800 bytes, L is at most 4096 and leaves at least one image byte.

import { ATTACHMENT_DOMAIN } from '../domain_texts.js';
import { vaultCryptoKey } from '../vault/vault_key.js';
import { AttachmentError } from './attachment_error.js';
import {
  createAttachmentRecord,
  decodeAttachmentBase64,
  normalizeAttachmentId,
} from './attachment_record.js';

const MAGIC = [0x54, 0x57, 0x41, 0x31]; // "TWA1"
const IV_BYTES = 12;
const HEADER_BYTES = MAGIC.length + IV_BYTES;
const TAG_BYTES = 16;
const MIN_ENVELOPE_BYTES = 37;
const MAX_ENVELOPE_BYTES = 8396800;
const MAX_METADATA_BYTES = 4096;
const METADATA_VERSION = 1;

const encoder = new TextEncoder();
const strictDecoder = new TextDecoder('utf-8', { fatal: true });

function associatedData(id) {
  return encoder.encode(ATTACHMENT_DOMAIN + id);
}

function gcmParameters(iv, id) {
  return { name: 'AES-GCM', iv, additionalData: associatedData(id), tagLength: TAG_BYTES * 8 };
}

/**
 * Seals a record's image for the vault key.
 * @param {import('./attachment_record.js').AttachmentRecord} record
 * @param {string} keyText
 * @returns {Promise<Uint8Array>}
 */
export async function encryptAttachment(record, keyText) {
  const bytes = decodeAttachmentBase64(record.dataBase64);
  const checked = createAttachmentRecord(
    { bytes, mime: record.mime, name: record.name },
    record.id,
  );
  const metadata = encoder.encode(
    JSON.stringify({
      version: METADATA_VERSION,
      name: checked.name,
      mime: checked.mime,
      byteLength: checked.byteLength,
      createdAt: record.createdAt,
    }),
  );
  const payload = new Uint8Array(4 + metadata.length + bytes.length);
  new DataView(payload.buffer).setUint32(0, metadata.length, false);
  payload.set(metadata, 4);
  payload.set(bytes, 4 + metadata.length);

  const key = await vaultCryptoKey(keyText);
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const sealed = new Uint8Array(
    await crypto.subtle.encrypt(gcmParameters(iv, checked.id), key, payload),
  );
  const envelope = new Uint8Array(HEADER_BYTES + sealed.length);
  envelope.set(MAGIC, 0);
  envelope.set(iv, MAGIC.length);
  envelope.set(sealed, HEADER_BYTES);
  if (envelope.length > MAX_ENVELOPE_BYTES) {
    throw new AttachmentError('图片密文过大', 'image_too_large');
  }
  return envelope;
}

function metadataError() {
  return new AttachmentError('图片元数据损坏', 'invalid_attachment_metadata');
}

/**
 * Opens an envelope stored under `id` into a new record (envelope fields null).
 * @param {Uint8Array | ArrayBuffer} envelope
 * @param {string} id
 * @param {string} keyText
 * @returns {Promise<import('./attachment_record.js').AttachmentRecord>}
 */
export async function decryptAttachment(envelope, id, keyText) {
  const attachmentId = normalizeAttachmentId(id);
  const bytes = envelope instanceof ArrayBuffer ? new Uint8Array(envelope) : envelope;
  if (
    !(bytes instanceof Uint8Array) ||
    bytes.length < MIN_ENVELOPE_BYTES ||
    bytes.length > MAX_ENVELOPE_BYTES ||
    MAGIC.some((value, index) => bytes[index] !== value)
  ) {
    throw new AttachmentError('云端图片不是有效的加密附件', 'invalid_attachment_envelope');
  }
  const key = vaultCryptoKey(keyText);
  let payload;
  try {
    const iv = bytes.subarray(MAGIC.length, HEADER_BYTES);
    payload = new Uint8Array(
      await crypto.subtle.decrypt(
        gcmParameters(iv, attachmentId),
        await key,
        bytes.subarray(HEADER_BYTES),
      ),
    );
  } catch {
    throw new AttachmentError(
      '图片解密失败，请确认加密密钥；本地图片保持不变',
      'attachment_decryption_failed',
    );
  }

  try {
    const metadataLength = new DataView(
      payload.buffer,
      payload.byteOffset,
      payload.byteLength,
    ).getUint32(0, false);
    if (metadataLength > MAX_METADATA_BYTES || metadataLength + 4 >= payload.length) {
      throw metadataError();
    }
    const metadata = JSON.parse(strictDecoder.decode(payload.subarray(4, 4 + metadataLength)));
    const image = payload.subarray(4 + metadataLength);
    if (metadata === null || typeof metadata !== 'object') throw metadataError();
    if (metadata.version !== METADATA_VERSION || metadata.byteLength !== image.length) {
      throw metadataError();
    }
    const record = createAttachmentRecord(
      { bytes: image, mime: metadata.mime, name: metadata.name },
      attachmentId,
    );
    if (Number.isSafeInteger(metadata.createdAt) && metadata.createdAt >= 0)
      record.createdAt = metadata.createdAt;
    return record;
  } catch (error) {
    if (error instanceof AttachmentError) throw error;
    throw metadataError();
  }
}
