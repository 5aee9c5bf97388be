// The purge proof: proves to every device that a holder of the vault key asked for this purge.
//
//   "twp1." + base64url(12-byte IV) + "." + base64url(AES-256-GCM ciphertext + 16-byte tag)
//
// sealed with the vault key over the UTF-8 JSON of exactly six keys, in this order:
//   {"action":"purge","id","opId","expectedRevision","expectedDeletedAt","emptyBody"}
// The associated data is the purge domain text followed by the note id, so a proof made for one
// note never opens for another. A sealed proof has at most 4096 characters.

import { PURGE_PROOF_DOMAIN } from '../domain_texts.js';
import { SYNC_MESSAGES } from '../sync/sync_errors.js';
import { base64UrlToBytes, bytesToBase64Url } from '../vault/base64.js';
import { SyncEncryptionError } from '../vault/sync_encryption_error.js';
import { vaultCryptoKey } from '../vault/vault_key.js';

const PROOF_TAG = 'twp1.';
const PROOF_KEYS = ['action', 'id', 'opId', 'expectedRevision', 'expectedDeletedAt', 'emptyBody'];
const MAX_SEALED_CHARS = 4096;
const MAX_ID_CHARS = 128;
const MAX_EMPTY_BODY_CHARS = 256;
const IV_BYTES = 12;
const TAG_BYTES = 16;

const INVALID_PROOF = '彻底删除授权信息无效';

/**
 * @typedef {object} PurgeProof
 * @property {'purge'} action
 * @property {string} id
 * @property {string} opId
 * @property {number} expectedRevision
 * @property {number} expectedDeletedAt
 * @property {string} emptyBody
 */

const encoder = new TextEncoder();
const strictDecoder = new TextDecoder('utf-8', { fatal: true });

const shortText = (value, max) =>
  typeof value === 'string' && value.length >= 1 && value.length <= max;

/** @param {any} proof */
function isValidProof(proof) {
  if (proof === null || typeof proof !== 'object' || Array.isArray(proof)) return false;
  const keys = Object.keys(proof);
  return (
    keys.length === PROOF_KEYS.length &&
    PROOF_KEYS.every((key) => keys.includes(key)) &&
    proof.action === 'purge' &&
    shortText(proof.id, MAX_ID_CHARS) &&
    shortText(proof.opId, MAX_ID_CHARS) &&
    Number.isSafeInteger(proof.expectedRevision) &&
    proof.expectedRevision > 0 &&
    proof.expectedRevision < Number.MAX_SAFE_INTEGER &&
    Number.isSafeInteger(proof.expectedDeletedAt) &&
    proof.expectedDeletedAt > 0 &&
    typeof proof.emptyBody === 'string' &&
    proof.emptyBody.startsWith('tw1.') &&
    proof.emptyBody.length <= MAX_EMPTY_BODY_CHARS
  );
}

/** @param {string} noteId */
function gcmParameters(iv, noteId) {
  return {
    name: 'AES-GCM',
    iv,
    additionalData: encoder.encode(PURGE_PROOF_DOMAIN + noteId),
    tagLength: TAG_BYTES * 8,
  };
}

/**
 * @param {PurgeProof} proof
 * @param {string} keyText
 * @returns {Promise<string>}
 */
export async function sealPurgeProof(proof, keyText) {
  if (!isValidProof(proof)) throw new SyncEncryptionError(INVALID_PROOF, 'invalid_purge_proof');
  const ordered = Object.fromEntries(PROOF_KEYS.map((key) => [key, proof[key]]));
  const key = await vaultCryptoKey(keyText);
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const sealed = await crypto.subtle.encrypt(
    gcmParameters(iv, proof.id),
    key,
    encoder.encode(JSON.stringify(ordered)),
  );
  const text = PROOF_TAG + bytesToBase64Url(iv) + '.' + bytesToBase64Url(new Uint8Array(sealed));
  if (text.length > MAX_SEALED_CHARS) {
    throw new SyncEncryptionError(INVALID_PROOF, 'invalid_purge_proof');
  }
  return text;
}

/**
 * Opens a sealed proof made for `noteId`.
 * @param {unknown} text
 * @param {string} noteId
 * @param {string} keyText
 * @returns {Promise<PurgeProof>}
 */
export async function openPurgeProof(text, noteId, keyText) {
  const unverifiable = () =>
    new SyncEncryptionError(SYNC_MESSAGES.purgeProofUnverifiable, 'invalid_purge_proof');
  if (typeof text !== 'string' || !text.startsWith(PROOF_TAG) || text.length > MAX_SEALED_CHARS) {
    throw unverifiable();
  }
  const pieces = text.split('.');
  if (pieces.length !== 3) throw unverifiable();
  const iv = base64UrlToBytes(pieces[1]);
  const sealed = base64UrlToBytes(pieces[2]);
  if (iv === null || sealed === null || iv.length !== IV_BYTES || sealed.length < TAG_BYTES) {
    throw unverifiable();
  }
  let proof;
  try {
    const key = await vaultCryptoKey(keyText);
    const plain = await crypto.subtle.decrypt(gcmParameters(iv, noteId), key, sealed);
    proof = JSON.parse(strictDecoder.decode(plain));
  } catch {
    throw unverifiable();
  }
  if (!isValidProof(proof) || proof.id !== noteId) throw unverifiable();
  return proof;
}
