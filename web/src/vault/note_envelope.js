// The note body envelope, a text:
//
//   "tw1." + base64url(12-byte nonce) + "." + base64url(AES-256-GCM ciphertext + 16-byte tag)
//
// sealed with the vault key over the body's UTF-8 bytes. The associated data is the note-body
// domain text followed by the note id, so an envelope moved to another note does not open. A
// body of n UTF-8 bytes gives 21 + ceil((n + 16) * 4 / 3) characters; the sync batching relies
// on that length.

import { NOTE_BODY_DOMAIN } from '../domain_texts.js';
import { base64UrlToBytes, bytesToBase64Url } from './base64.js';
import { SyncEncryptionError } from './sync_encryption_error.js';
import { vaultCryptoKey } from './vault_key.js';

const ENVELOPE_TAG = 'tw1.';
const NONCE_BYTES = 12;
const TAG_BYTES = 16;

const MESSAGE_UNENCRYPTED = '云端返回了未加密或不兼容的笔记数据；本地内容没有被修改';
const MESSAGE_INVALID = '云端密文格式损坏';
const MESSAGE_UNDECRYPTABLE = '无法解密云端笔记，请检查所有设备是否使用同一把加密密钥';

const encoder = new TextEncoder();
// A body may itself begin with U+FEFF; the decoder would otherwise drop it as a byte order mark.
const strictDecoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

// encode makes a fresh buffer each call and takes six times as long as encodeInto in WebKit; the
// cipher copies its input when called, so one scratch buffer serves every sealing.
const SCRATCH_BYTES = 65536;
let scratch = null;

/** The body's UTF-8 bytes, valid only until the next call. */
function bodyBytes(body) {
  if (body.length * 3 > SCRATCH_BYTES) return encoder.encode(body);
  scratch ??= new Uint8Array(SCRATCH_BYTES);
  return scratch.subarray(0, encoder.encodeInto(body, scratch).written);
}

function associatedData(noteId) {
  return encoder.encode(NOTE_BODY_DOMAIN + noteId);
}

/**
 * Seals a note body for its note.
 * @param {string} body
 * @param {string} noteId
 * @param {string} keyText
 * @returns {Promise<string>}
 */
export async function encryptNoteBody(body, noteId, keyText) {
  const key = await vaultCryptoKey(keyText);
  const nonce = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
  const sealed = await crypto.subtle.encrypt(
    {
      name: 'AES-GCM',
      iv: nonce,
      additionalData: associatedData(noteId),
      tagLength: TAG_BYTES * 8,
    },
    key,
    bodyBytes(body),
  );
  return ENVELOPE_TAG + bytesToBase64Url(nonce) + '.' + bytesToBase64Url(new Uint8Array(sealed));
}

/**
 * Opens a note body envelope sealed for `noteId`.
 * @param {unknown} envelope
 * @param {string} noteId
 * @param {string} keyText
 * @returns {Promise<string>}
 */
export async function decryptNoteBody(envelope, noteId, keyText) {
  if (typeof envelope !== 'string' || !envelope.startsWith(ENVELOPE_TAG)) {
    throw new SyncEncryptionError(MESSAGE_UNENCRYPTED, 'unencrypted_remote_data');
  }
  const pieces = envelope.split('.');
  if (pieces.length !== 3) throw new SyncEncryptionError(MESSAGE_INVALID, 'invalid_envelope');
  const nonce = base64UrlToBytes(pieces[1]);
  const sealed = base64UrlToBytes(pieces[2]);
  if (
    nonce === null ||
    sealed === null ||
    nonce.length !== NONCE_BYTES ||
    sealed.length < TAG_BYTES
  ) {
    throw new SyncEncryptionError(MESSAGE_INVALID, 'invalid_envelope');
  }
  try {
    const key = await vaultCryptoKey(keyText);
    const plain = await crypto.subtle.decrypt(
      {
        name: 'AES-GCM',
        iv: nonce,
        additionalData: associatedData(noteId),
        tagLength: TAG_BYTES * 8,
      },
      key,
      sealed,
    );
    return strictDecoder.decode(plain);
  } catch (error) {
    if (error instanceof SyncEncryptionError) throw error;
    throw new SyncEncryptionError(MESSAGE_UNDECRYPTABLE, 'decryption_failed');
  }
}
