// The vault key: 32 random bytes written as "twk1." (or the older "qxk1.") and 43 base64url
// characters. The raw bytes are the AES-256-GCM key itself; the only thing derived from them is
// the vault id, "twv1." + base64url of the first 18 bytes of their SHA-256.
//
// Imported keys are cached per normalised key text for the life of the page, so a key text is
// imported once however many envelopes it seals or opens. A failed import stays cached and fails
// every later use of that text. Vault ids are cached the same way: the queues ask for one before
// every piece they move, and a digest each time would wait behind the chunks being sealed or
// opened in the page's crypto work.

import { base64UrlToBytes, bytesToBase64Url } from './base64.js';
import { SyncEncryptionError } from './sync_encryption_error.js';

export const VAULT_KEY_PREFIX = 'twk1.';
export const LEGACY_VAULT_KEY_PREFIX = 'qxk1.';
const VAULT_ID_PREFIX = 'twv1.';
const KEY_BYTES = 32;
const VAULT_ID_DIGEST_BYTES = 18;

const MESSAGE_PREFIX = '加密密钥必须以 twk1. 或 qxk1. 开头';
const MESSAGE_FORMAT = '加密密钥格式不正确';
const MESSAGE_LENGTH = '加密密钥长度不正确';

/** @type {Map<string, Promise<CryptoKey>>} */
const importedKeys = new Map();
/** @type {Map<string, Promise<string>>} */
const vaultIds = new Map();

function keyError(message) {
  return new SyncEncryptionError(message, 'invalid_key');
}

/**
 * Normalises and decodes a key text.
 * @param {unknown} keyText
 * @returns {{text: string, raw: Uint8Array}}
 */
function readVaultKey(keyText) {
  const text = typeof keyText === 'string' ? keyText.trim() : '';
  let body;
  if (text.startsWith(VAULT_KEY_PREFIX)) body = text.slice(VAULT_KEY_PREFIX.length);
  else if (text.startsWith(LEGACY_VAULT_KEY_PREFIX))
    body = text.slice(LEGACY_VAULT_KEY_PREFIX.length);
  else throw keyError(MESSAGE_PREFIX);
  const raw = base64UrlToBytes(body);
  if (raw === null) throw keyError(MESSAGE_FORMAT);
  if (raw.length !== KEY_BYTES) throw keyError(MESSAGE_LENGTH);
  return { text, raw };
}

/**
 * The key text as stored and compared: trimmed, otherwise as given (a "qxk1." key keeps its
 * prefix). Throws SyncEncryptionError "invalid_key".
 * @param {string} keyText
 * @returns {string}
 */
export function normalizeVaultKey(keyText) {
  return readVaultKey(keyText).text;
}

/**
 * The 32 raw bytes of a key text (a fresh copy), for keys derived from it. Throws
 * SyncEncryptionError "invalid_key".
 * @param {string} keyText
 * @returns {Uint8Array}
 */
export function vaultKeyBytes(keyText) {
  return readVaultKey(keyText).raw.slice();
}

/**
 * A new key text from 32 bytes of the platform's cryptographic random source.
 * @returns {string}
 */
export function generateVaultKey() {
  return VAULT_KEY_PREFIX + bytesToBase64Url(crypto.getRandomValues(new Uint8Array(KEY_BYTES)));
}

/**
 * The vault id of a key text: 29 characters.
 * @param {string} keyText
 * @returns {Promise<string>}
 */
export async function vaultIdForKey(keyText) {
  const { text, raw } = readVaultKey(keyText);
  let id = vaultIds.get(text);
  if (id === undefined) {
    id = crypto.subtle
      .digest('SHA-256', raw)
      .then(
        (digest) =>
          VAULT_ID_PREFIX + bytesToBase64Url(new Uint8Array(digest, 0, VAULT_ID_DIGEST_BYTES)),
      );
    // A failed digest is not kept: the next use tries again.
    id.catch(() => vaultIds.delete(text));
    vaultIds.set(text, id);
  }
  return id;
}

/**
 * The non-extractable AES-GCM key (encrypt and decrypt) of a key text, from the page's cache.
 * Throws SyncEncryptionError "invalid_key" at once for a malformed text.
 * @param {string} keyText
 * @returns {Promise<CryptoKey>}
 */
export function vaultCryptoKey(keyText) {
  const { text, raw } = readVaultKey(keyText);
  let imported = importedKeys.get(text);
  if (imported === undefined) {
    imported = crypto.subtle.importKey('raw', raw, { name: 'AES-GCM' }, false, [
      'encrypt',
      'decrypt',
    ]);
    // Kept even when it fails: a later use of the same text fails the same way.
    imported.catch(() => {});
    importedKeys.set(text, imported);
  }
  return imported;
}
