// The one-time code and what is derived from it: the secret's text form, the session id, the link
// the QR image carries, and the reader of what the user typed, pasted or scanned.
//
// Code: "TWC1-" and the 16 secret bytes as 26 Crockford base32 symbols (most significant bit
// first, two zero bits of padding at the end), in groups of four: 37 characters. A code is read
// only when it formats back to the same symbols, so every secret has exactly one code.

import { LOCATOR_PREFIX, SECRET_BYTES } from './pairing_constants.js';
import { PairingError, normalizePairingServer, pairingBase64 } from './pairing_config.js';

const ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
const CODE_PREFIX = 'TWC1';
const SYMBOLS = 26;
const MAX_CODE_CHARS = 128;
const MAX_INPUT_CHARS = 1024;
const CODE_CHARACTERS = /^[A-Za-z0-9 \t\r\n-]+$/;
const CODE_SEPARATORS = /[ \t\r\n-]/g;
const CANONICAL_BODY = /^TWC1[0-9A-HJKMNP-TV-Z]{26}$/;
const LINK_FRAGMENT = /^#pair=TWC1-[0-9A-HJKMNP-TV-Z-]+$/i;
const LINK_START = /^https:\/\//i;
const LINK_HASH = '#pair=';
const PAIR_LINK_PATH = '/' + LINK_HASH;

const MESSAGE_INCOMPLETE = '请填写完整的一次性连接码。';
const MESSAGE_SERVER_MISMATCH = '二维码与所选同步服务不一致。';

/** @param {unknown} secret */
export function requireSecret(secret) {
  if (!(secret instanceof Uint8Array) || secret.length !== SECRET_BYTES) throw new PairingError();
  return secret;
}

/** @param {Uint8Array} bytes @returns {string} the 26 symbols */
function encodeSymbols(bytes) {
  let symbols = '';
  let buffer = 0;
  let bits = 0;
  for (const byte of bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      symbols += ALPHABET[(buffer >> bits) & 31];
    }
    buffer &= (1 << bits) - 1;
  }
  if (bits > 0) symbols += ALPHABET[(buffer << (5 - bits)) & 31];
  return symbols;
}

/**
 * @param {Uint8Array} secret 16 bytes
 * @returns {string} the 37-character code
 */
export function formatPairingCode(secret) {
  const symbols = encodeSymbols(requireSecret(secret));
  const groups = symbols.match(/.{1,4}/g) ?? [];
  return [CODE_PREFIX, ...groups].join('-');
}

/**
 * The secret of a code, however it was typed: any letter case, blanks, line breaks and hyphens
 * anywhere.
 * @param {unknown} text
 * @returns {Uint8Array}
 */
export function parsePairingCode(text) {
  if (typeof text !== 'string' || text.length > MAX_CODE_CHARS || !CODE_CHARACTERS.test(text)) {
    throw new PairingError('pairing_invalid', MESSAGE_INCOMPLETE);
  }
  const body = text.trim().toUpperCase().replace(CODE_SEPARATORS, '');
  if (!CANONICAL_BODY.test(body)) throw new PairingError('pairing_invalid', MESSAGE_INCOMPLETE);
  const symbols = body.slice(CODE_PREFIX.length);
  const secret = new Uint8Array(SECRET_BYTES);
  let length = 0;
  let buffer = 0;
  let bits = 0;
  for (const symbol of symbols) {
    buffer = (buffer << 5) | ALPHABET.indexOf(symbol);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      secret[length++] = (buffer >> bits) & 0xff;
      buffer &= (1 << bits) - 1;
    }
  }
  if (length !== SECRET_BYTES || encodeSymbols(secret) !== symbols) throw new PairingError();
  return secret;
}

/** @param {unknown} code @returns {string} */
function canonicalCode(code) {
  return formatPairingCode(parsePairingCode(code));
}

/**
 * The session id: base64url of SHA-256 over the locator prefix and the secret.
 * @param {Uint8Array} secret
 * @returns {Promise<string>}
 */
export async function pairingId(secret) {
  requireSecret(secret);
  const prefix = new TextEncoder().encode(LOCATOR_PREFIX);
  const input = new Uint8Array(prefix.length + secret.length);
  input.set(prefix);
  input.set(secret, prefix.length);
  return pairingBase64(new Uint8Array(await crypto.subtle.digest('SHA-256', input)));
}

/**
 * @param {string} serverUrl
 * @param {string} code
 * @returns {string} origin + "/#pair=" + the canonical code
 */
export function pairingLink(serverUrl, code) {
  return normalizePairingServer(serverUrl) + PAIR_LINK_PATH + canonicalCode(code);
}

/**
 * Reads a typed or pasted text, a scanned QR code or a QR picture: a pairing link, or a bare code
 * for the given server.
 * @param {unknown} input
 * @param {string} [serverUrl] the server chosen in the form; empty for none
 * @returns {{serverUrl: string, code: string}}
 */
export function readPairingInput(input, serverUrl = '') {
  if (typeof input !== 'string' || input.length > MAX_INPUT_CHARS) throw new PairingError();
  const trimmed = input.trim();
  if (!LINK_START.test(trimmed)) {
    return { serverUrl: normalizePairingServer(serverUrl), code: canonicalCode(input) };
  }
  let url;
  try {
    url = new URL(trimmed);
  } catch {
    throw new PairingError();
  }
  if (
    url.username !== '' ||
    url.password !== '' ||
    url.pathname !== '/' ||
    url.search !== '' ||
    !LINK_FRAGMENT.test(url.hash)
  ) {
    throw new PairingError();
  }
  const server = normalizePairingServer(url.origin);
  if (serverUrl !== '' && serverUrl != null && normalizePairingServer(serverUrl) !== server) {
    throw new PairingError('pairing_server_mismatch', MESSAGE_SERVER_MISMATCH);
  }
  return { serverUrl: server, code: canonicalCode(url.hash.slice(LINK_HASH.length)) };
}
