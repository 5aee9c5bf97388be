// The two base64 forms of the sealing code: standard base64 with padding (image records, the
// command channel) and unpadded base64url (keys, ids, envelopes). Bytes become characters in
// slices, so a large input never turns into one oversized argument list.

const SLICE_BYTES = 32768;
const BASE64URL_TEXT = /^[A-Za-z0-9_-]+$/;

/**
 * Standard base64 with "=" padding, no line breaks.
 * @param {Uint8Array} bytes
 * @returns {string}
 */
export function bytesToBase64(bytes) {
  if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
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
  return bytesToBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/**
 * Decodes unpadded base64url: at least one character of the alphabet, padding added here. Spare
 * low bits of the last character are ignored. Answers null for a text it refuses.
 * @param {unknown} text
 * @returns {Uint8Array | null}
 */
export function base64UrlToBytes(text) {
  if (typeof text !== 'string' || !BASE64URL_TEXT.test(text) || text.length % 4 === 1) return null;
  try {
    if (typeof Uint8Array.fromBase64 === 'function') {
      return Uint8Array.fromBase64(text, { alphabet: 'base64url' });
    }
    const standard = text.replace(/-/g, '+').replace(/_/g, '/');
    return base64ToBytes(standard.padEnd(Math.ceil(standard.length / 4) * 4, '='));
  } catch {
    return null;
  }
}
