// Image attachment records and the references to them inside note bodies.
//
// A record holds one image (PNG, JPEG, GIF or WebP, 1 byte to 8 MiB, its type always the one
// detected from the bytes) under a lower-case UUID; a body names it as
// "![" + name + "](attachment:" + id + ")". Records are never deleted: an image that no note
// references any more stays stored.

import { base64ToBytes, bytesToBase64 } from '../vault/base64.js';
import { AttachmentError } from './attachment_error.js';

/**
 * @typedef {object} AttachmentRecord
 * @property {string} id lower-case UUID text
 * @property {string} name sanitised display name, 1 to 180 UTF-16 code units
 * @property {'image/png' | 'image/jpeg' | 'image/gif' | 'image/webp'} mime detected from the bytes
 * @property {number} byteLength 1 to 8388608
 * @property {string} dataBase64 the bytes, standard base64 with padding
 * @property {number} createdAt ms since the Unix epoch
 * @property {string | null} encryptedEnvelope standard base64 of the image envelope
 * @property {string | null} encryptedFor vault id of the key that made encryptedEnvelope
 * @property {string | null} uploadedFor server address without trailing "/", "|", vault id
 */

/**
 * @typedef {object} AttachmentReference
 * @property {string} id lower case
 * @property {string} name as written
 * @property {number} index offset of "!" in UTF-16 code units
 * @property {number} end offset after ")"
 */

export const MAX_IMAGE_BYTES = 8388608;
export const DEFAULT_ATTACHMENT_NAME = '图片';
const MAX_NAME_UNITS = 180;

const ATTACHMENT_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
// What follows a reference's name: "](attachment:" (any case), the UUID, ")".
const REFERENCE_TAIL =
  /\]\(attachment:([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\)/iy;
const NAME_BLANKED = /[\u0000-\u001f\u007f[\]]/g;

/**
 * The id in lower case; throws "invalid_attachment_id" for anything that is not a UUID text.
 * @param {unknown} id
 * @returns {string}
 */
export function normalizeAttachmentId(id) {
  if (typeof id !== 'string' || !ATTACHMENT_ID.test(id)) {
    throw new AttachmentError('图片编号无效', 'invalid_attachment_id');
  }
  return id.toLowerCase();
}

/** The same check under the name the image saver and the pairing side use. */
export const checkAttachmentId = normalizeAttachmentId;

/**
 * Standard base64 text to bytes.
 * @param {unknown} text
 * @returns {Uint8Array}
 */
export function decodeAttachmentBase64(text) {
  if (typeof text !== 'string') throw new AttachmentError('图片内容无效', 'invalid_attachment');
  try {
    return base64ToBytes(text);
  } catch {
    throw new AttachmentError('图片内容损坏', 'invalid_attachment');
  }
}

/**
 * Bytes to standard padded base64 without line breaks.
 * @param {Uint8Array} bytes
 * @returns {string}
 */
export function encodeAttachmentBase64(bytes) {
  return bytesToBase64(bytes);
}

/**
 * References in reading order, without overlap; the same id may come more than once.
 *
 * A reference is "![" + name + "](attachment:" + UUID + ")", the name being anything but "]"
 * and line feed (possibly empty; "[" and "(" may stand in it), matched leftmost first. A name
 * that starts at a "![" ends at the first "]" or line feed after it, so every "![" before that
 * stop shares it: the first of them is a reference when "](attachment:" + UUID + ")" stands
 * there, and otherwise none of them is, and the scan goes on after the stop. The next "]" and
 * the next line feed are looked up again only once passed, so each character is read a bounded
 * number of times however many "![" a line holds.
 * @param {string | null | undefined} text
 * @returns {AttachmentReference[]}
 */
export function parseAttachmentReferences(text) {
  const value = String(text ?? '');
  const references = [];
  const nextFrom = (character, from) => {
    const found = value.indexOf(character, from);
    return found < 0 ? Infinity : found;
  };
  let nextBracket = -1;
  let nextLineFeed = -1;
  for (let position = 0; ; ) {
    const index = value.indexOf('![', position);
    if (index < 0) break;
    const nameStart = index + 2;
    if (nextBracket < nameStart) nextBracket = nextFrom(']', nameStart);
    // Every name ends with "]": no reference starts after the last one.
    if (nextBracket === Infinity) break;
    if (nextLineFeed < nameStart) nextLineFeed = nextFrom('\n', nameStart);
    if (nextLineFeed < nextBracket) {
      position = nextLineFeed + 1;
      continue;
    }
    REFERENCE_TAIL.lastIndex = nextBracket;
    const tail = REFERENCE_TAIL.exec(value);
    if (tail === null) {
      position = nextBracket + 1;
      continue;
    }
    position = REFERENCE_TAIL.lastIndex;
    references.push({
      id: tail[1].toLowerCase(),
      name: value.slice(nameStart, nextBracket),
      index,
      end: position,
    });
  }
  return references;
}

/**
 * The text without the characters of its references; nothing else changes.
 * @param {string | null | undefined} text
 * @returns {string}
 */
export function stripAttachmentReferences(text) {
  const value = String(text ?? '');
  const pieces = [];
  let kept = 0;
  for (const reference of parseAttachmentReferences(value)) {
    pieces.push(value.slice(kept, reference.index));
    kept = reference.end;
  }
  if (kept === 0) return value;
  pieces.push(value.slice(kept));
  return pieces.join('');
}

/**
 * The written form of a record's reference.
 * @param {{id: string, name?: string}} record
 * @returns {string}
 */
export function attachmentReferenceText(record) {
  const id = normalizeAttachmentId(record.id);
  return '![' + sanitizeAttachmentName(record.name) + '](attachment:' + id + ')';
}

/**
 * The last path component with control characters and square brackets blanked, trimmed and cut
 * to 180 code units (never inside a surrogate pair); "图片" when nothing is left.
 * @param {unknown} [name]
 * @returns {string}
 */
export function sanitizeAttachmentName(name = DEFAULT_ATTACHMENT_NAME) {
  if (typeof name !== 'string') return DEFAULT_ATTACHMENT_NAME;
  const lastPart = name.slice(Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\')) + 1);
  let clean = lastPart.replace(NAME_BLANKED, ' ').trim();
  if (clean.length > MAX_NAME_UNITS) {
    const cut = isHighSurrogate(clean.charCodeAt(MAX_NAME_UNITS - 1))
      ? MAX_NAME_UNITS - 1
      : MAX_NAME_UNITS;
    clean = clean.slice(0, cut);
  }
  return clean === '' ? DEFAULT_ATTACHMENT_NAME : clean;
}

function isHighSurrogate(unit) {
  return unit >= 0xd800 && unit <= 0xdbff;
}

function startsWith(bytes, offset, ascii) {
  if (bytes.length < offset + ascii.length) return false;
  for (let index = 0; index < ascii.length; index += 1) {
    const expected = typeof ascii === 'string' ? ascii.charCodeAt(index) : ascii[index];
    if (bytes[offset + index] !== expected) return false;
  }
  return true;
}

/**
 * The image type from the leading bytes; throws "unsupported_image" for anything else.
 * @param {Uint8Array} bytes
 * @returns {'image/png' | 'image/jpeg' | 'image/gif' | 'image/webp'}
 */
export function detectImageType(bytes) {
  if (startsWith(bytes, 0, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return 'image/png';
  if (startsWith(bytes, 0, [0xff, 0xd8, 0xff])) return 'image/jpeg';
  if (startsWith(bytes, 0, 'GIF87a') || startsWith(bytes, 0, 'GIF89a')) return 'image/gif';
  if (startsWith(bytes, 0, 'RIFF') && startsWith(bytes, 8, 'WEBP')) return 'image/webp';
  throw new AttachmentError('支持 PNG、JPEG、WebP 或 GIF 图片', 'unsupported_image');
}

function asBytes(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (ArrayBuffer.isView(bytes)) {
    return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }
  return new Uint8Array(0);
}

/**
 * A new record with the three envelope fields null.
 * @param {{bytes: Uint8Array | ArrayBuffer, mime?: string, name?: string}} source
 * @param {string} [id] a new random UUID when not given
 * @returns {AttachmentRecord}
 */
export function createAttachmentRecord({ bytes, mime, name }, id = crypto.randomUUID()) {
  const data = asBytes(bytes);
  if (data.length < 1 || data.length > MAX_IMAGE_BYTES) {
    throw new AttachmentError('每张图片需大于 0 字节且不超过 8 MB', 'image_too_large');
  }
  const detected = detectImageType(data);
  if (mime != null && mime !== '' && mime !== 'application/octet-stream' && mime !== detected) {
    throw new AttachmentError('图片格式与文件内容不一致', 'invalid_image_type');
  }
  return {
    id: normalizeAttachmentId(id),
    name: sanitizeAttachmentName(name),
    mime: detected,
    byteLength: data.length,
    dataBase64: encodeAttachmentBase64(data),
    createdAt: Date.now(),
    encryptedEnvelope: null,
    encryptedFor: null,
    uploadedFor: null,
  };
}
