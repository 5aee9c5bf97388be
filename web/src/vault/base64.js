// The two base64 forms of the sealing code: standard base64 with padding (image records, the
// command channel) and unpadded base64url (keys, ids, envelopes). Bytes become characters in
// slices, so a large input never turns into one oversized argument list.

const SLICE_BYTES = 32768;
const BASE64URL_TEXT = /^[A-Za-z0-9_-]+$/;
const BASE64_TEXT = /^[A-Za-z0-9+/]*$/;
const ASCII_WHITESPACE = /[\t\n\f\r ]/g;
// Node's own codec where there is no built-in one: its btoa and atob take seconds per megabyte.
const NodeBuffer = typeof window === 'undefined' ? globalThis.Buffer : undefined;

/**
 * The text atob would accept, without whitespace and padding, or null where atob throws.
 * @param {string} text
 */
function forgivingBase64(text) {
  let data = text.replace(ASCII_WHITESPACE, '');
  if (data.length % 4 === 0) data = data.replace(/={1,2}$/, '');
  return data.length % 4 === 1 || !BASE64_TEXT.test(data) ? null : data;
}

/**
 * Standard base64 with "=" padding, no line breaks.
 * @param {Uint8Array} bytes
 * @returns {string}
 */
export function bytesToBase64(bytes) {
  if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
  if (NodeBuffer) {
    return NodeBuffer.from(bytes.buffer, bytes.byteOffset, bytes.length).toString('base64');
  }
  const pieces = [];
  for (let start = 0; start < bytes.length; start += SLICE_BYTES) {
    pieces.push(String.fromCharCode.apply(null, bytes.subarray(start, start + SLICE_BYTES)));
  }
  return btoa(pieces.join(''));
}

/**
 * Decodes standard base64; throws on text that does not decode.
 * @param {string} text
 * @returns {Uint8Array}
 */
export function base64ToBytes(text) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
  if (NodeBuffer) {
    const data = forgivingBase64(String(text));
    if (data === null) {
      throw new DOMException('The string to be decoded is not correctly encoded.', 'InvalidCharacterError');
    }
    return new Uint8Array(NodeBuffer.from(data, 'base64'));
  }
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
  return bytes;
}

/**
 * Unpadded base64url.
 * @param {Uint8Array} bytes
 * @returns {string}
 */
export function bytesToBase64Url(bytes) {
  if (typeof bytes.toBase64 === 'function') {
    return bytes.toBase64({ alphabet: 'base64url', omitPadding: true });
  }
  if (NodeBuffer) {
    return NodeBuffer.from(bytes.buffer, bytes.byteOffset, bytes.length).toString('base64url');
  }
  return bytesToBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/**
 * Decodes unpadded base64url: at least one character of the alphabet, padding added here. Spare
 * low bits of the last character are ignored. Answers null for a text it refuses.
 * @param {unknown} text
 * @returns {Uint8Array | null}
 */
export function base64UrlToBytes(text) {
  if (typeof text !== 'string' || text.length === 0 || text.length % 4 === 1) return null;
  if (typeof Uint8Array.fromBase64 === 'function') return engineBase64UrlToBytes(text);
  if (!BASE64URL_TEXT.test(text)) return null;
  if (NodeBuffer) return new Uint8Array(NodeBuffer.from(text, 'base64url'));
  try {
    const standard = text.replace(/-/g, '+').replace(/_/g, '/');
    return base64ToBytes(standard.padEnd(Math.ceil(standard.length / 4) * 4, '='));
  } catch {
    return null;
  }
}

/**
 * The engine's decoder throws on any character outside the alphabet but white space and "="
 * padding, which it skips; a text holding one of those decodes to fewer bytes than its length
 * gives. In WebKit the alphabet's regular expression costs as much as the decoding.
 * @param {string} text at least one character, a length that does not leave 1 after division by 4
 */
function engineBase64UrlToBytes(text) {
  let bytes;
  try {
    bytes = Uint8Array.fromBase64(text, { alphabet: 'base64url' });
  } catch {
    return null;
  }
  return bytes.length === Math.floor((text.length * 3) / 4) ? bytes : null;
}
