// The pairing checks that the local store applies before it imports a configuration received by
// pairing: the session id, the server origin and the configuration itself.

import { base64UrlToBytes, bytesToBase64Url } from '../vault/base64.js';
import { normalizeVaultKey } from '../vault/vault_key.js';

const DEFAULT_CODE = 'pairing_invalid';
const DEFAULT_MESSAGE = '连接信息无效，请重新配对。';
const MESSAGE_NOT_HTTPS = '设备配对只支持正式 HTTPS 同步服务。';
const MESSAGE_INVALID_CONFIG = '原设备的同步配置不完整，未更换任何配置。';
const MAX_SERVER_URL_CHARS = 512;
const SESSION_ID_BYTES = 32;
const VAULT_KEY_BYTES = 32;
const VAULT_KEY_PREFIX_CHARS = 'twk1.'.length;
const BASE64URL_TEXT = /^[A-Za-z0-9_-]+$/;
const SERVER_TOKEN = /^[\x21-\x7e]{32,512}$/;
const CONFIG_KEYS = ['serverUrl', 'serverToken', 'vaultKey'];

export class PairingError extends Error {
  /**
   * @param {string} [code]
   * @param {string} [message]
   */
  constructor(code = DEFAULT_CODE, message = DEFAULT_MESSAGE) {
    super(message);
    this.name = 'PairingError';
    this.code = code;
  }
}

/** Unpadded base64url, the vault's own encoder under the name pairing uses. */
export { bytesToBase64Url as pairingBase64 };

/**
 * The strict base64url reader of pairing: no padding, min..max bytes, and the canonical text
 * (no non-zero spare bits). Throws PairingError "pairing_invalid".
 * @param {unknown} text
 * @param {number} min
 * @param {number} [max]
 * @returns {Uint8Array}
 */
export function decodePairingBase64(text, min, max = min) {
  if (
    typeof text !== 'string' ||
    !BASE64URL_TEXT.test(text) ||
    text.length > Math.ceil((max * 4) / 3)
  ) {
    throw new PairingError();
  }
  const bytes = base64UrlToBytes(text);
  if (
    bytes === null ||
    bytes.length < min ||
    bytes.length > max ||
    bytesToBase64Url(bytes) !== text
  ) {
    throw new PairingError();
  }
  return bytes;
}

/**
 * The id unchanged when it is the canonical base64url text of 32 bytes.
 * @param {unknown} id
 * @returns {string}
 */
export function validatePairingId(id) {
  decodePairingBase64(id, SESSION_ID_BYTES);
  return /** @type {string} */ (id);
}

/**
 * The https origin of a server address, without a trailing "/".
 * @param {unknown} url
 * @returns {string}
 */
export function normalizePairingServer(url) {
  if (typeof url !== 'string' || url.length > MAX_SERVER_URL_CHARS) throw new PairingError();
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    throw new PairingError(DEFAULT_CODE, MESSAGE_NOT_HTTPS);
  }
  if (
    parsed.protocol !== 'https:' ||
    parsed.username !== '' ||
    parsed.password !== '' ||
    parsed.search !== '' ||
    parsed.hash !== '' ||
    parsed.pathname !== '/'
  ) {
    throw new PairingError(DEFAULT_CODE, MESSAGE_NOT_HTTPS);
  }
  return parsed.origin;
}

/**
 * A fresh {serverUrl, serverToken, vaultKey} when the configuration is complete and names
 * `serverUrl`; otherwise PairingError "pairing_invalid_config".
 * @param {unknown} config
 * @param {string} serverUrl the expected server
 * @returns {{serverUrl: string, serverToken: string, vaultKey: string}}
 */
export function validatePairingConfig(config, serverUrl) {
  try {
    if (config === null || typeof config !== 'object' || Array.isArray(config)) throw new Error();
    const keys = Object.keys(config);
    if (keys.length !== CONFIG_KEYS.length || !CONFIG_KEYS.every((key) => keys.includes(key))) {
      throw new Error();
    }
    const { serverUrl: server, serverToken, vaultKey } = config;
    if (normalizePairingServer(server) !== server || normalizePairingServer(serverUrl) !== server) {
      throw new Error();
    }
    if (typeof serverToken !== 'string' || !SERVER_TOKEN.test(serverToken)) throw new Error();
    if (typeof vaultKey !== 'string' || normalizeVaultKey(vaultKey) !== vaultKey) throw new Error();
    // The native import reads the key body canonically; refusing here too keeps the owner from
    // sealing a key that the receiver could never store.
    decodePairingBase64(vaultKey.slice(VAULT_KEY_PREFIX_CHARS), VAULT_KEY_BYTES);
    return { serverUrl: server, serverToken, vaultKey };
  } catch {
    throw new PairingError('pairing_invalid_config', MESSAGE_INVALID_CONFIG);
  }
}
