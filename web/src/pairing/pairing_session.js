// Offer, join and the sealed configuration.
//
// The owner publishes an offer, the receiver answers with a join, and the owner seals its sync
// configuration for the receiver. Every record is MAC'd with the 16-byte secret (HMAC-SHA-256
// over the compact JSON text of an array: the domain, the MAC's label and the record's fields in
// a fixed order), so the server that relays them can neither read nor change them unnoticed.
// The session key is ECDH P-256 between the two devices' fresh keys, through HKDF-SHA-256 with the
// secret as salt and the session binding (every field of both records and both MACs) as info;
// the same binding is the AES-256-GCM associated data of the envelope.
//
// Records are checked for exactly their keys and every base64url value is read canonically, on
// each side that makes, sends or receives them.

import {
  IV_BYTES,
  JOIN_AUTH_LABEL,
  JOIN_LABEL,
  MAX_CIPHERTEXT_BYTES,
  MAX_PLAINTEXT_BYTES,
  MIN_CIPHERTEXT_BYTES,
  OFFER_LABEL,
  PAIRING_CLOCK_LEAD_MS,
  PAIRING_DOMAIN,
  PAIRING_PROTOCOL_VERSION,
  PAIRING_TTL_MS,
  PUBLIC_KEY_BYTES,
  SECRET_BYTES,
  TOKEN_BYTES,
} from './pairing_constants.js';
import {
  PairingError,
  decodePairingBase64,
  normalizePairingServer,
  pairingBase64,
  validatePairingConfig,
} from './pairing_config.js';
import { formatPairingCode, pairingId, parsePairingCode, requireSecret } from './pairing_code.js';

export { PAIRING_TTL_MS };

export const OFFER_KEYS = Object.freeze([
  'protocolVersion',
  'id',
  'createdAt',
  'expiresAt',
  'serverUrl',
  'deviceName',
  'publicKey',
  'nonce',
  'mac',
]);
export const JOIN_KEYS = Object.freeze([
  'protocolVersion',
  'id',
  'deviceName',
  'publicKey',
  'nonce',
  'mac',
]);
export const ENVELOPE_KEYS = Object.freeze(['protocolVersion', 'nonce', 'ciphertext']);

const MESSAGE_EXPIRED = '连接码已过期，请在原设备重新生成。';
const MESSAGE_SERVER_MISMATCH = '连接码与所选同步服务不一致。';
const MESSAGE_MAC_FAILED = '配对校验失败，请在原设备重新生成连接码。';
const MESSAGE_OPEN_FAILED = '配对校验失败，原笔记和配置没有改变。';
const MAX_DEVICE_NAME_UNITS = 64;
// C0 controls, DEL and the bidirectional embedding, override and isolate controls.
const DEVICE_NAME_FORBIDDEN = /[\u0000-\u001f\u007f\u202a-\u202e\u2066-\u2069]/;
const ECDH = Object.freeze({ name: 'ECDH', namedCurve: 'P-256' });

const utf8 = (text) => new TextEncoder().encode(text);
const compactJson = (array) => utf8(JSON.stringify(array));
const randomBase64 = (size) => pairingBase64(crypto.getRandomValues(new Uint8Array(size)));

/**
 * @param {unknown} value
 * @param {readonly string[]} keys
 */
export function requireExactKeys(value, keys) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new PairingError();
  const own = Object.keys(value);
  if (own.length !== keys.length || !keys.every((key) => Object.hasOwn(value, key))) {
    throw new PairingError();
  }
}

/** A copy with just `keys`, in their order. */
export function pickKeys(value, keys) {
  return Object.fromEntries(keys.map((key) => [key, value[key]]));
}

/** @param {unknown} name */
export function validateDeviceName(name) {
  if (
    typeof name !== 'string' ||
    name.trim() === '' ||
    name.trim() !== name ||
    name.length > MAX_DEVICE_NAME_UNITS ||
    DEVICE_NAME_FORBIDDEN.test(name)
  ) {
    throw new PairingError();
  }
  return name;
}

function offerMacInput(offer) {
  return [
    PAIRING_DOMAIN,
    OFFER_LABEL,
    offer.protocolVersion,
    offer.id,
    offer.createdAt,
    offer.expiresAt,
    offer.serverUrl,
    offer.deviceName,
    offer.publicKey,
    offer.nonce,
  ];
}

function joinMacInput(offer, join) {
  return [
    PAIRING_DOMAIN,
    JOIN_LABEL,
    ...offerMacInput(offer),
    offer.mac,
    join.protocolVersion,
    join.id,
    join.deviceName,
    join.publicKey,
    join.nonce,
  ];
}

function sessionBinding(offer, join) {
  return [...joinMacInput(offer, join), join.mac];
}

function hmacKey(secret, usage) {
  return crypto.subtle.importKey(
    'raw',
    requireSecret(secret),
    { name: 'HMAC', hash: 'SHA-256' },
    false,
    [usage],
  );
}

async function pairingMac(secret, array) {
  const key = await hmacKey(secret, 'sign');
  return pairingBase64(new Uint8Array(await crypto.subtle.sign('HMAC', key, compactJson(array))));
}

async function verifyPairingMac(secret, array, mac) {
  const bytes = decodePairingBase64(mac, TOKEN_BYTES);
  const key = await hmacKey(secret, 'verify');
  if (!(await crypto.subtle.verify('HMAC', key, bytes, compactJson(array)))) {
    throw new PairingError('pairing_auth_failed', MESSAGE_MAC_FAILED);
  }
}

async function generatePairingKeyPair() {
  const pair = await crypto.subtle.generateKey(ECDH, false, ['deriveBits']);
  const raw = new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey));
  return { privateKey: pair.privateKey, publicKey: pairingBase64(raw) };
}

async function importPairingPublicKey(text) {
  const raw = decodePairingBase64(text, PUBLIC_KEY_BYTES);
  if (raw[0] !== 0x04) throw new PairingError();
  try {
    return await crypto.subtle.importKey('raw', raw, ECDH, true, []);
  } catch {
    throw new PairingError();
  }
}

async function derivePairingKey(state, join) {
  const peer = state.role === 'owner' ? join.publicKey : state.offer.publicKey;
  const bits = await crypto.subtle.deriveBits(
    { name: 'ECDH', public: await importPairingPublicKey(peer) },
    state.privateKey,
    256,
  );
  const material = await crypto.subtle.importKey('raw', bits, 'HKDF', false, ['deriveKey']);
  return crypto.subtle.deriveKey(
    {
      name: 'HKDF',
      hash: 'SHA-256',
      salt: requireSecret(state.secret),
      info: compactJson(sessionBinding(state.offer, join)),
    },
    material,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

const currentTime = (now) => (now === undefined ? Date.now() : now);

/**
 * Checks an offer's form, lifetime and server; no MAC.
 * @param {unknown} offer
 * @param {{serverUrl?: string, now?: number}} [options]
 */
export function validatePairingOffer(offer, { serverUrl, now } = {}) {
  requireExactKeys(offer, OFFER_KEYS);
  const record = /** @type {Record<string, any>} */ (offer);
  const time = currentTime(now);
  if (
    record.protocolVersion !== PAIRING_PROTOCOL_VERSION ||
    !Number.isSafeInteger(record.createdAt) ||
    !Number.isSafeInteger(record.expiresAt) ||
    record.expiresAt - record.createdAt !== PAIRING_TTL_MS ||
    record.createdAt > time + PAIRING_CLOCK_LEAD_MS
  ) {
    throw new PairingError();
  }
  if (record.expiresAt <= time) throw new PairingError('pairing_expired', MESSAGE_EXPIRED);
  decodePairingBase64(record.id, TOKEN_BYTES);
  decodePairingBase64(record.nonce, TOKEN_BYTES);
  decodePairingBase64(record.mac, TOKEN_BYTES);
  decodePairingBase64(record.publicKey, PUBLIC_KEY_BYTES);
  validateDeviceName(record.deviceName);
  if (
    normalizePairingServer(record.serverUrl) !== record.serverUrl ||
    (serverUrl !== undefined && normalizePairingServer(serverUrl) !== record.serverUrl)
  ) {
    throw new PairingError('pairing_server_mismatch', MESSAGE_SERVER_MISMATCH);
  }
  return offer;
}

/**
 * Checks an offer and that it was made with `secret`.
 * @param {unknown} offer
 * @param {Uint8Array} secret
 * @param {{serverUrl?: string, now?: number}} [options]
 */
export async function verifyPairingOffer(offer, secret, options = {}) {
  const record = /** @type {Record<string, any>} */ (validatePairingOffer(offer, options));
  if ((await pairingId(secret)) !== record.id) throw new PairingError('pairing_auth_failed');
  await importPairingPublicKey(record.publicKey);
  await verifyPairingMac(secret, offerMacInput(record), record.mac);
  return offer;
}

function validatePairingJoin(offer, join) {
  requireExactKeys(join, JOIN_KEYS);
  if (
    join.protocolVersion !== PAIRING_PROTOCOL_VERSION ||
    join.id !== offer.id ||
    join.publicKey === offer.publicKey ||
    join.nonce === offer.nonce
  ) {
    throw new PairingError();
  }
  validateDeviceName(join.deviceName);
  decodePairingBase64(join.nonce, TOKEN_BYTES);
  decodePairingBase64(join.mac, TOKEN_BYTES);
  decodePairingBase64(join.publicKey, PUBLIC_KEY_BYTES);
  return join;
}

/**
 * The owner's session: a fresh secret, key pair and offer.
 * @param {{serverUrl: string, deviceName: string, now?: number}} options
 */
export async function createPairingOffer({ serverUrl, deviceName, now }) {
  const time = currentTime(now);
  const secret = crypto.getRandomValues(new Uint8Array(SECRET_BYTES));
  const keys = await generatePairingKeyPair();
  const offer = {
    protocolVersion: PAIRING_PROTOCOL_VERSION,
    id: await pairingId(secret),
    createdAt: time,
    expiresAt: time + PAIRING_TTL_MS,
    serverUrl: normalizePairingServer(serverUrl),
    deviceName: validateDeviceName(deviceName),
    publicKey: keys.publicKey,
    nonce: randomBase64(TOKEN_BYTES),
    mac: '',
  };
  offer.mac = await pairingMac(secret, offerMacInput(offer));
  validatePairingOffer(offer, { serverUrl, now: time });
  return {
    role: 'owner',
    secret,
    privateKey: keys.privateKey,
    offer,
    code: formatPairingCode(secret),
  };
}

/**
 * The receiver's session for a code and the offer the server holds for it.
 * @param {{code: string, offer: unknown, deviceName: string, serverUrl?: string, now?: number}} options
 */
export async function createPairingJoin({ code, offer, deviceName, serverUrl, now }) {
  const secret = parsePairingCode(code);
  const checked = /** @type {Record<string, any>} */ (
    await verifyPairingOffer(offer, secret, { serverUrl, now })
  );
  const keys = await generatePairingKeyPair();
  const join = {
    protocolVersion: PAIRING_PROTOCOL_VERSION,
    id: checked.id,
    deviceName: validateDeviceName(deviceName),
    publicKey: keys.publicKey,
    nonce: randomBase64(TOKEN_BYTES),
    mac: '',
  };
  join.mac = await pairingMac(secret, joinMacInput(checked, join));
  return {
    role: 'receiver',
    secret,
    privateKey: keys.privateKey,
    offer: structuredClone(checked),
    join,
    receiverToken: randomBase64(TOKEN_BYTES),
  };
}

/**
 * Checks a join against the owner's session.
 * @param {any} state the owner state
 * @param {unknown} join
 * @param {{now?: number}} [options]
 */
export async function verifyPairingJoin(state, join, { now } = {}) {
  if (state?.role !== 'owner') throw new PairingError();
  await verifyPairingOffer(state.offer, state.secret, { serverUrl: state.offer.serverUrl, now });
  const record = validatePairingJoin(state.offer, join);
  await importPairingPublicKey(record.publicKey);
  await verifyPairingMac(state.secret, joinMacInput(state.offer, record), record.mac);
  return join;
}

/** The receiver's proof towards the server that it holds the code. */
export async function pairingJoinAuth(secret) {
  return pairingMac(secret, [PAIRING_DOMAIN, JOIN_AUTH_LABEL, await pairingId(secret)]);
}

/** What the owner registers so the server can check the join authorisation. */
export async function pairingJoinAuthHash(secret) {
  const auth = decodePairingBase64(await pairingJoinAuth(secret), TOKEN_BYTES);
  return pairingBase64(new Uint8Array(await crypto.subtle.digest('SHA-256', auth)));
}

/**
 * Seals the owner's configuration for the receiver of `join`.
 * @param {any} state the owner state
 * @param {any} join
 * @param {unknown} config
 * @param {{now?: number}} [options]
 */
export async function sealPairingConfig(state, join, config, { now } = {}) {
  await verifyPairingJoin(state, join, { now });
  const plain = validatePairingConfig(config, state.offer.serverUrl);
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const key = await derivePairingKey(state, join);
  const sealed = await crypto.subtle.encrypt(
    {
      name: 'AES-GCM',
      iv,
      additionalData: compactJson(sessionBinding(state.offer, join)),
      tagLength: 128,
    },
    key,
    utf8(JSON.stringify(plain)),
  );
  return {
    protocolVersion: PAIRING_PROTOCOL_VERSION,
    nonce: pairingBase64(iv),
    ciphertext: pairingBase64(new Uint8Array(sealed)),
  };
}

/**
 * Checks an envelope's form (not its content) and reads its IV and ciphertext.
 * @param {unknown} envelope
 */
export function readPairingEnvelope(envelope) {
  requireExactKeys(envelope, ENVELOPE_KEYS);
  const record = /** @type {Record<string, any>} */ (envelope);
  if (record.protocolVersion !== PAIRING_PROTOCOL_VERSION) throw new PairingError();
  return {
    iv: decodePairingBase64(record.nonce, IV_BYTES),
    ciphertext: decodePairingBase64(record.ciphertext, MIN_CIPHERTEXT_BYTES, MAX_CIPHERTEXT_BYTES),
  };
}

/**
 * Opens the envelope the owner sealed for this receiver.
 * @param {any} state the receiver state
 * @param {unknown} envelope
 * @param {{now?: number}} [options]
 * @returns {Promise<{serverUrl: string, serverToken: string, vaultKey: string}>}
 */
export async function openPairingConfig(state, envelope, { now } = {}) {
  if (state?.role !== 'receiver') throw new PairingError();
  await verifyPairingOffer(state.offer, state.secret, { serverUrl: state.offer.serverUrl, now });
  validatePairingJoin(state.offer, state.join);
  await verifyPairingMac(state.secret, joinMacInput(state.offer, state.join), state.join.mac);
  const { iv, ciphertext } = readPairingEnvelope(envelope);
  const key = await derivePairingKey(state, state.join);
  try {
    const plain = new Uint8Array(
      await crypto.subtle.decrypt(
        {
          name: 'AES-GCM',
          iv,
          additionalData: compactJson(sessionBinding(state.offer, state.join)),
          tagLength: 128,
        },
        key,
        ciphertext,
      ),
    );
    if (plain.length > MAX_PLAINTEXT_BYTES) throw new Error('too long');
    const text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(plain);
    return validatePairingConfig(JSON.parse(text), state.offer.serverUrl);
  } catch {
    throw new PairingError('pairing_auth_failed', MESSAGE_OPEN_FAILED);
  }
}
