// How a note becomes the text of a Markdown file and back: the identity marker that ties a file
// to its note, the size limits, safe file names from titles, relative paths inside the chosen
// folder, the merge of a file with its note and the matching of a folder scan to the index.

import { stripAttachmentReferences } from '../attachments/attachment_record.js';
import { autoTitle } from '../editor/auto_title.js';
import { mergeNoteText } from '../sync/three_way_merge.js';
import { estimateSealedBodySize, utf8ByteLength } from '../sync/wire_protocol.js';
import { base64UrlToBytes, bytesToBase64Url } from '../vault/base64.js';

export const MAX_MARKDOWN_FILE_BYTES = 2_000_000;
export const MAX_MARKDOWN_ID_CODE_POINTS = 200;
export const MAX_TITLE_CODE_POINTS = 24;
export const MAX_LEGACY_FILE_NAME_BYTES = 180;

const MARKER_PREFIX = '<!-- tarnwick:v1:';
const MARKER_SUFFIX = ' -->';
const MAX_ENCODED_ID_LENGTH = Math.ceil((MAX_MARKDOWN_ID_CODE_POINTS * 4 * 4) / 3);
const TRAILING_MARKER = /\n<!-- tarnwick:v1:([A-Za-z0-9_-]+) -->\r?\n$/;
const LEADING_MARKER = /^<!-- tarnwick:v1:([A-Za-z0-9_-]+) -->\r?\n/;
const UNTITLED = '未命名笔记';
const FALLBACK_STEM = '笔记';
const DEVICE_NAME = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\.|$)/i;
// Reserved file-name characters, control characters and lone surrogates.
const UNSAFE_NAME_CHARACTERS = /[<>:"/\\|?*\p{Cc}]|[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/gu;
export const CONTROL_OR_LONE_SURROGATE = /\p{Cc}|[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/u;
const HEADING_MARK = /^\s*#{1,6}\s+/;

export const MarkdownFormatText = Object.freeze({
  invalidId: 'Markdown 笔记编号无效',
  bodyNotText: 'Markdown 正文必须是字符串',
  fileNotText: 'Markdown 文件必须是字符串',
  tooLarge: 'Markdown 文件过大，请拆分笔记',
  invalidPath: 'Markdown 文件路径必须在已选择文件夹内',
  invalidNumberedName: 'Markdown 重名文件名无效',
  listsNotArrays: 'Markdown 文件清单必须是数组',
  ambiguous: 'Markdown 笔记索引存在重复编号或路径',
  duplicatePath: 'Markdown 扫描包含重复路径',
});

/** An error of this module: a code for the callers' status texts and a message for the user. */
export class MarkdownFormatError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'MarkdownFormatError';
    this.code = code;
  }
}

const fail = (code, message) => {
  throw new MarkdownFormatError(code, message);
};
const codePoints = (text) => Array.from(text);
const strictDecoder = new TextDecoder('utf-8', { fatal: true });

export function validateMarkdownNoteId(id) {
  if (
    typeof id !== 'string' ||
    id.trim() === '' ||
    codePoints(id).length > MAX_MARKDOWN_ID_CODE_POINTS ||
    CONTROL_OR_LONE_SURROGATE.test(id)
  )
    fail('invalid_markdown_id', MarkdownFormatText.invalidId);
  return id;
}

/** A body that fits a sync operation once sealed; the sync size check's error otherwise. */
export function validateMarkdownBody(body) {
  if (typeof body !== 'string') throw new TypeError(MarkdownFormatText.bodyNotText);
  estimateSealedBodySize(body);
  return body;
}

export function validateMarkdownPath(path) {
  const valid =
    typeof path === 'string' &&
    path !== '' &&
    !path.includes('\\') &&
    !CONTROL_OR_LONE_SURROGATE.test(path) &&
    path.split('/').every((segment) => segment !== '' && segment !== '.' && segment !== '..');
  if (!valid) fail('invalid_markdown_path', MarkdownFormatText.invalidPath);
  return path;
}

export function encodeMarkdownNoteId(id) {
  validateMarkdownNoteId(id);
  return bytesToBase64Url(new TextEncoder().encode(id));
}

/** The id of an encoding, or null; only the one canonical encoding of an id is accepted. */
export function decodeMarkdownNoteId(text) {
  if (typeof text !== 'string' || text.length > MAX_ENCODED_ID_LENGTH || text.length % 4 === 1) return null;
  try {
    const bytes = base64UrlToBytes(text);
    if (!bytes) return null;
    const id = strictDecoder.decode(bytes);
    return encodeMarkdownNoteId(id) === text ? id : null;
  } catch {
    return null;
  }
}

/** A note made from a file: new on this device, never synced. */
export function noteFromFile(id, body, time) {
  return { id, body, createdAt: time, updatedAt: time, deletedAt: null, pinned: false, serverRevision: 0, syncedBody: null };
}

/** @param {{id: string, body: string} | string} noteOrId @param {string} [body] */
export function formatMarkdownFile(noteOrId, body) {
  const [id, text] = typeof noteOrId === 'object' && noteOrId !== null ? [noteOrId.id, noteOrId.body] : [noteOrId, body];
  validateMarkdownBody(text);
  return `${text}\n${MARKER_PREFIX}${encodeMarkdownNoteId(id)}${MARKER_SUFFIX}\n`;
}

/** @returns {{noteId: string | null, body: string}} */
export function parseMarkdownFile(text) {
  if (typeof text !== 'string') throw new TypeError(MarkdownFormatText.fileNotText);
  if (utf8ByteLength(text) > MAX_MARKDOWN_FILE_BYTES) fail('markdown_too_large', MarkdownFormatText.tooLarge);
  let parsed = { noteId: null, body: text };
  const trailing = TRAILING_MARKER.exec(text);
  const trailingId = trailing && decodeMarkdownNoteId(trailing[1]);
  if (trailingId !== null && trailing) {
    parsed = { noteId: trailingId, body: text.slice(0, trailing.index) };
  } else {
    const leading = LEADING_MARKER.exec(text);
    const leadingId = leading && decodeMarkdownNoteId(leading[1]);
    if (leadingId !== null && leading) parsed = { noteId: leadingId, body: text.slice(leading[0].length) };
  }
  validateMarkdownBody(parsed.body);
  return parsed;
}

/** Reserved characters, white space, dots, the empty name and device names. */
function safeNameBase(title) {
  let name = String(title ?? '')
    .normalize('NFC')
    .replace(UNSAFE_NAME_CHARACTERS, ' ')
    .replace(/\s+/gu, ' ')
    .replace(/^[. ]+|[. ]+$/g, '');
  if (name === '') name = UNTITLED;
  if (DEVICE_NAME.test(name)) name = `${FALLBACK_STEM} ${name}`;
  return name;
}

const trimNameEnd = (name) => name.replace(/\s+$/u, '').replace(/[. ]+$/, '');

export function fileStem(title, suffix = '') {
  const keep = Math.max(1, MAX_TITLE_CODE_POINTS - codePoints(suffix).length);
  let stem = trimNameEnd(codePoints(safeNameBase(title)).slice(0, keep).join(''));
  if (stem === '') stem = FALLBACK_STEM;
  return `${stem}${suffix}.md`;
}

export function managedFileName(note) {
  validateMarkdownNoteId(note?.id);
  validateMarkdownBody(note?.body);
  return fileStem(autoTitle(note.body).title ?? UNTITLED);
}

export function numberedFileName(name, n) {
  const valid =
    typeof name === 'string' &&
    name.endsWith('.md') &&
    !/[/\\]/.test(name) &&
    !CONTROL_OR_LONE_SURROGATE.test(name) &&
    Number.isSafeInteger(n) &&
    n >= 1 &&
    n <= 1_000_000;
  if (!valid) fail('invalid_markdown_path', MarkdownFormatText.invalidNumberedName);
  return fileStem(name.slice(0, -'.md'.length), ` (${n})`);
}

/** The longest prefix of whole code points within `maxBytes` UTF-8 bytes. */
export function truncateUtf8(text, maxBytes) {
  let bytes = 0;
  let end = 0;
  for (const point of String(text)) {
    const size = utf8ByteLength(point);
    if (bytes + size > maxBytes) break;
    bytes += size;
    end += point.length;
  }
  return String(text).slice(0, end);
}

/** The id-suffixed name older versions gave a managed file. */
export async function legacyManagedFileName(note, subtle = globalThis.crypto.subtle) {
  validateMarkdownNoteId(note?.id);
  validateMarkdownBody(note?.body);
  const digest = new Uint8Array(await subtle.digest('SHA-256', new TextEncoder().encode(note.id)));
  const hex = Array.from(digest.subarray(0, 10), (byte) => byte.toString(16).padStart(2, '0')).join('');
  const firstLine =
    stripAttachmentReferences(note.body)
      .split(/\r?\n/)
      .find((line) => line.trim() !== '') ?? UNTITLED;
  const suffix = `--${hex}.md`;
  const base = safeNameBase(firstLine.normalize('NFC').replace(HEADING_MARK, ''));
  let stem = trimNameEnd(truncateUtf8(base, MAX_LEGACY_FILE_NAME_BYTES - utf8ByteLength(suffix)));
  if (stem === '') stem = UNTITLED;
  return `${stem}${suffix}`;
}

/** The three-way merge of notes, with every text held to the body rule. */
export function mergeMarkdownText(base, local, remote) {
  if (base !== null && base !== undefined) validateMarkdownBody(base);
  validateMarkdownBody(local);
  validateMarkdownBody(remote);
  const result = mergeNoteText(base ?? null, local, remote);
  if (result.clean) validateMarkdownBody(result.text);
  return result;
}

/**
 * Ties scanned files to the index's entries: which file is which note, which are new, and which
 * notes' files are gone.
 * @param {{path: string, noteId?: string | null}[]} files in scan order
 * @param {{path: string, noteId: string}[]} entries
 */
export function matchScannedFiles(files, entries) {
  if (!Array.isArray(files) || !Array.isArray(entries)) throw new TypeError(MarkdownFormatText.listsNotArrays);
  const entryByPath = new Map();
  const entryById = new Map();
  for (const entry of entries) {
    validateMarkdownPath(entry?.path);
    validateMarkdownNoteId(entry?.noteId);
    if (entryByPath.has(entry.path) || entryById.has(entry.noteId))
      fail('ambiguous_markdown_mapping', MarkdownFormatText.ambiguous);
    entryByPath.set(entry.path, entry);
    entryById.set(entry.noteId, entry);
  }

  const seen = new Set();
  const scanned = files.map((file) => {
    validateMarkdownPath(file?.path);
    if (seen.has(file.path)) fail('duplicate_markdown_path', MarkdownFormatText.duplicatePath);
    seen.add(file.path);
    const explicitId = file.noteId === null || file.noteId === undefined ? null : validateMarkdownNoteId(file.noteId);
    return { path: file.path, explicitId, candidate: explicitId ?? entryByPath.get(file.path)?.noteId ?? null };
  });

  const groups = new Map();
  for (const file of scanned) {
    if (file.candidate === null) continue;
    if (!groups.has(file.candidate)) groups.set(file.candidate, []);
    groups.get(file.candidate).push(file);
  }
  const winners = new Map();
  for (const [noteId, group] of groups) {
    group.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
    const recorded = entryById.get(noteId)?.path;
    const winner =
      group.find((file) => file.path === recorded) ?? group.find((file) => file.explicitId !== null) ?? group[0];
    winners.set(noteId, winner);
  }

  const matches = scanned.map((file) => {
    if (file.candidate === null) return { path: file.path, noteId: null, kind: 'new', reason: 'unidentified' };
    if (winners.get(file.candidate) !== file)
      return { path: file.path, noteId: null, kind: 'new', reason: 'duplicate-id', sourceNoteId: file.candidate };
    const entry = entryById.get(file.candidate);
    if (!entry) return { path: file.path, noteId: file.candidate, kind: 'linked', reason: 'id' };
    if (entry.path === file.path) return { path: file.path, noteId: file.candidate, kind: 'linked', reason: 'same-path' };
    return { path: file.path, noteId: file.candidate, kind: 'linked', reason: 'renamed', previousPath: entry.path };
  });
  const missing = entries
    .filter((entry) => !winners.has(entry.noteId))
    .map((entry) => ({ path: entry.path, noteId: entry.noteId }));
  return { matches, missing };
}
