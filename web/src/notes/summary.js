// The title and preview a list row shows for a note body, and the editor's word count.

import { parseAttachmentReferences, stripAttachmentReferences } from '../attachments/attachment_record.js';
import { frontMatterEnd } from './front_matter.js';

/** Longest title and preview, in UTF-16 code units, the ellipsis included. */
export const TITLE_LIMIT = 160;
export const PREVIEW_LIMIT = 240;

export const SummaryText = Object.freeze({
  imageNote: '图片笔记',
  newNote: '新笔记',
  imageCount: ' 张图片',
  joiner: ' · ',
  ellipsis: '…',
});

const HEADING_MARKS = /^#{1,6}\s*/;

function isHighSurrogate(unit) {
  return unit >= 0xd800 && unit <= 0xdbff;
}

function isLowSurrogate(unit) {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

/**
 * The text within `limit` units: longer texts are cut to limit minus one (one less again rather
 * than split a surrogate pair), lose their trailing whitespace and get "…".
 * @param {string} text
 * @param {number} limit
 */
export function shortenText(text, limit) {
  if (text.length <= limit) return text;
  let cut = limit - 1;
  if (cut > 0 && isHighSurrogate(text.charCodeAt(cut - 1)) && isLowSurrogate(text.charCodeAt(cut))) cut -= 1;
  return text.slice(0, cut).trimEnd() + SummaryText.ellipsis;
}

/**
 * @param {string} body
 * @returns {{body: string, title: string, preview: string}}
 */
export function summarizeNote(body) {
  const text = String(body ?? '');
  const rest = stripAttachmentReferences(text.slice(frontMatterEnd(text)));
  let title = '';
  let preview = '';
  let titleTaken = false;
  for (const rawLine of rest.split('\n')) {
    const line = rawLine.trim();
    if (line === '') continue;
    if (!titleTaken) {
      titleTaken = true;
      title = shortenText(line.replace(HEADING_MARKS, ''), TITLE_LIMIT);
      continue;
    }
    preview = preview === '' ? line : `${preview} ${line}`;
    if (preview.length >= PREVIEW_LIMIT) break;
  }
  preview = shortenText(preview, PREVIEW_LIMIT);

  const images = parseAttachmentReferences(text).length;
  if (title === '') title = images > 0 ? SummaryText.imageNote : SummaryText.newNote;
  const parts = [preview, images > 0 ? `${images}${SummaryText.imageCount}` : ''].filter(
    (part) => part !== '',
  );
  return { body: text, title, preview: parts.join(SummaryText.joiner) };
}

// Held weakly by the note record; reused while the body is unchanged.
const summaries = new WeakMap();

/**
 * The summary of a note record, from the cache while its body has not changed.
 * @param {{body: string}} note
 */
export function noteSummary(note) {
  const cached = summaries.get(note);
  if (cached && cached.body === note.body) return cached;
  const summary = summarizeNote(note.body);
  summaries.set(note, summary);
  return summary;
}

/**
 * Unicode code points of the body without its image references.
 * @param {string} body
 */
export function countWords(body) {
  const text = stripAttachmentReferences(body);
  let count = 0;
  for (let index = 0; index < text.length; index += 1) {
    if (isHighSurrogate(text.charCodeAt(index)) && isLowSurrogate(text.charCodeAt(index + 1))) index += 1;
    count += 1;
  }
  return count;
}

/** Length of the start two texts share. */
function sharedStart(a, b) {
  const limit = Math.min(a.length, b.length);
  let low = 0;
  // Halving on slices compares many units at a time; the last few one by one.
  let step = 1;
  while (step * 2 <= limit) step *= 2;
  for (; step >= 16; step >>= 1) {
    if (low + step <= limit && a.slice(low, low + step) === b.slice(low, low + step)) low += step;
  }
  while (low < limit && a.charCodeAt(low) === b.charCodeAt(low)) low += 1;
  return low;
}

/** Length of the end two texts share, within the last `limit` units of each. */
function sharedEnd(a, b, limit) {
  let low = 0;
  let step = 1;
  while (step * 2 <= limit) step *= 2;
  for (; step >= 16; step >>= 1) {
    if (
      low + step <= limit &&
      a.slice(a.length - low - step, a.length - low) === b.slice(b.length - low - step, b.length - low)
    )
      low += step;
  }
  while (low < limit && a.charCodeAt(a.length - 1 - low) === b.charCodeAt(b.length - 1 - low)) low += 1;
  return low;
}

/**
 * The word count of `body`, from the count of an earlier body: only the lines the edit touched
 * are counted again. References never cross a line feed, so whole lines count alone.
 * @param {string} before
 * @param {number} beforeCount countWords(before)
 * @param {string} body
 */
export function countWordsAfterEdit(before, beforeCount, body) {
  if (before === body) return beforeCount;
  const start = sharedStart(before, body);
  const end = sharedEnd(before, body, Math.min(before.length, body.length) - start);
  const lineStart = start === 0 ? 0 : before.lastIndexOf('\n', start - 1) + 1;
  const lineEnd = (text) => {
    const feed = text.indexOf('\n', text.length - end);
    return feed < 0 ? text.length : feed + 1;
  };
  return (
    beforeCount -
    countWords(before.slice(lineStart, lineEnd(before))) +
    countWords(body.slice(lineStart, lineEnd(body)))
  );
}

