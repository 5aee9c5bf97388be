// Three-way merge of note texts on node-diff3, with bounded cost.
//
// Tokens: every attachment reference is one token holding its whole text; every other code point
// is a token of its own. Word tokens are never used (and a reference is never merged halfway).
//
// node-diff3's LCS does about (matching token pairs x shorter length) steps, so a merge over whole
// notes can take minutes. Before the call the merge strips what all three texts share:
//   - the common prefix, always: the library's result on the rest, behind the prefix, is exactly
//     its result on the whole texts;
//   - the common suffix too, but only when the prefix-stripped texts are beyond the work bound.
//     The library matches each token as far left as it can, so a stripped suffix can move an
//     insertion that borders equal text to the other side of it. Such a merge may then be clean
//     where the untrimmed one is a conflict, or the reverse; when both are clean, the texts agree.
// Whatever is left must fit MERGE_LIMITS.work, else the answer is "too-large" (a conflict copy:
// nothing is lost). The stripping works on the raw texts and tokenises only what is left, so the
// cost follows the edits, not the note's length.

import { diff3Merge } from 'node-diff3';
import { parseAttachmentReferences } from '../attachments/attachment_record.js';

/** Limits of one merge. */
export const MERGE_LIMITS = Object.freeze({
  // Base, local and remote together; above it the merge is refused before any tokenising.
  codePoints: 200_000,
  // Matching token pairs x shorter length, summed over the library's two comparisons (base with
  // each side): about the library's inner steps, 0.4 to 1 ns each once compiled, so at most about
  // 0.2 s (the page's first merge runs slower, before the library is compiled).
  work: 200_000_000,
  // Prefix-stripped texts longer than this together (UTF-16 units) cannot fit the work bound in
  // practice; they go to the suffix strip without being tokenised first.
  exactSpanUnits: 30_000,
});

/**
 * @typedef {object} MergeResult
 * @property {boolean} clean
 * @property {string} [text] only when clean
 * @property {'identical' | 'remote-only' | 'local-only' | 'missing-base' | 'too-large' |
 *   'overlapping-edits' | 'non-overlapping-edits'} reason
 */

const isHigh = (unit) => unit >= 0xd800 && unit <= 0xdbff;
const isLow = (unit) => unit >= 0xdc00 && unit <= 0xdfff;

function exceedsCodePoints(texts, limit) {
  let units = 0;
  for (const text of texts) units += text.length;
  if (units <= limit) return false;
  let pairs = 0;
  for (const text of texts) {
    for (let index = 0; index + 1 < text.length; index += 1) {
      if (isHigh(text.charCodeAt(index)) && isLow(text.charCodeAt(index + 1))) {
        pairs += 1;
        index += 1;
      }
    }
  }
  return units - pairs > limit;
}

const CHUNK = 512;

function rawCommonPrefix(texts) {
  const [a, b, c] = texts;
  const limit = Math.min(a.length, b.length, c.length);
  let at = 0;
  while (at + CHUNK <= limit) {
    const piece = a.slice(at, at + CHUNK);
    if (piece !== b.slice(at, at + CHUNK) || piece !== c.slice(at, at + CHUNK)) break;
    at += CHUNK;
  }
  while (
    at < limit &&
    a.charCodeAt(at) === b.charCodeAt(at) &&
    a.charCodeAt(at) === c.charCodeAt(at)
  )
    at += 1;
  return at;
}

// `limit` keeps the suffix clear of the stripped prefix.
function rawCommonSuffix(texts, limit) {
  const [a, b, c] = texts;
  let length = 0;
  while (length + CHUNK <= limit) {
    const piece = a.slice(a.length - length - CHUNK, a.length - length);
    if (
      piece !== b.slice(b.length - length - CHUNK, b.length - length) ||
      piece !== c.slice(c.length - length - CHUNK, c.length - length)
    ) {
      break;
    }
    length += CHUNK;
  }
  while (length < limit) {
    const unit = a.charCodeAt(a.length - 1 - length);
    if (
      unit !== b.charCodeAt(b.length - 1 - length) ||
      unit !== c.charCodeAt(c.length - 1 - length)
    )
      break;
    length += 1;
  }
  return length;
}

// References never hold a line feed, so the references of one line depend on that line alone.
function lineReferences(text, position) {
  const start = text.lastIndexOf('\n', position - 1) + 1;
  let end = text.indexOf('\n', position);
  if (end < 0) end = text.length;
  return parseAttachmentReferences(text.slice(start, end)).map((reference) => ({
    index: start + reference.index,
    end: start + reference.end,
  }));
}

// The raw prefix, shortened so that it ends on a token boundary in all three texts. Before the
// first reference that crosses the cut the texts are identical, so their tokens are too.
function tokenPrefix(texts, raw) {
  let cut = raw;
  for (const text of texts) {
    for (const reference of lineReferences(text, raw)) {
      if (reference.index < raw && reference.end > raw) cut = Math.min(cut, reference.index);
    }
  }
  if (
    cut === raw &&
    cut > 0 &&
    isHigh(texts[0].charCodeAt(cut - 1)) &&
    texts.some((t) => isLow(t.charCodeAt(cut)))
  ) {
    cut -= 1;
  }
  return cut;
}

// The raw suffix, shortened until no text has a token crossing its start; from there on the
// texts are identical and tokenise alike.
function tokenSuffix(texts, raw) {
  let length = raw;
  const references = texts.map((text) => lineReferences(text, text.length - raw));
  for (let moved = true; moved && length > 0;) {
    moved = false;
    texts.forEach((text, which) => {
      const start = text.length - length;
      for (const reference of references[which]) {
        if (reference.index < start && reference.end > start) {
          length = text.length - reference.end;
          moved = true;
          return;
        }
      }
      if (start > 0 && isHigh(text.charCodeAt(start - 1)) && isLow(text.charCodeAt(start))) {
        length -= 1;
        moved = true;
      }
    });
  }
  return length;
}

/**
 * The merge tokens of a text.
 * @param {string} text
 * @returns {string[]}
 */
export function tokenizeForMerge(text) {
  const tokens = [];
  let at = 0;
  for (const reference of parseAttachmentReferences(text)) {
    for (const point of text.slice(at, reference.index)) tokens.push(point);
    tokens.push(text.slice(reference.index, reference.end));
    at = reference.end;
  }
  for (const point of text.slice(at)) tokens.push(point);
  return tokens;
}

function matchingPairs(origin, side) {
  const counts = new Map();
  for (const token of origin) counts.set(token, (counts.get(token) ?? 0) + 1);
  let pairs = 0;
  for (const token of side) pairs += counts.get(token) ?? 0;
  return pairs;
}

/**
 * The merge's estimate of the library's steps for these token arrays.
 * @param {string[]} local
 * @param {string[]} base
 * @param {string[]} remote
 * @returns {number}
 */
export function mergeWork(local, base, remote) {
  return (
    matchingPairs(base, local) * Math.min(base.length, local.length) +
    matchingPairs(base, remote) * Math.min(base.length, remote.length)
  );
}

/**
 * @typedef {object} MergeOptions
 * @property {number} [workLimit] defaults to MERGE_LIMITS.work
 * @property {number} [exactSpanUnits] defaults to MERGE_LIMITS.exactSpanUnits
 * @property {typeof diff3Merge} [diff3Merge] the library call
 */

/**
 * Merges local and remote edits of one note against their common base.
 * @param {string | null | undefined} base
 * @param {string} local
 * @param {string} remote
 * @param {MergeOptions} [options]
 * @returns {MergeResult}
 */
export function mergeNoteText(base, local, remote, options = {}) {
  const {
    workLimit = MERGE_LIMITS.work,
    exactSpanUnits = MERGE_LIMITS.exactSpanUnits,
    diff3Merge: merge = diff3Merge,
  } = options;
  if (local === remote) return { clean: true, text: local, reason: 'identical' };
  if (local === base) return { clean: true, text: remote, reason: 'remote-only' };
  if (remote === base) return { clean: true, text: local, reason: 'local-only' };
  if (typeof base !== 'string') return { clean: false, reason: 'missing-base' };
  const texts = [local, base, remote];
  if (exceedsCodePoints(texts, MERGE_LIMITS.codePoints))
    return { clean: false, reason: 'too-large' };

  const prefix = tokenPrefix(texts, rawCommonPrefix(texts));
  const rests = texts.map((text) => text.slice(prefix));
  let tokens = null;
  let suffix = 0;
  if (rests[0].length + rests[1].length + rests[2].length <= exactSpanUnits) {
    tokens = rests.map(tokenizeForMerge);
    if (mergeWork(tokens[0], tokens[1], tokens[2]) > workLimit) tokens = null;
  }
  if (tokens === null) {
    const room = Math.min(...rests.map((rest) => rest.length));
    suffix = tokenSuffix(rests, rawCommonSuffix(rests, room));
    tokens = rests.map((rest) => tokenizeForMerge(rest.slice(0, rest.length - suffix)));
    if (mergeWork(tokens[0], tokens[1], tokens[2]) > workLimit)
      return { clean: false, reason: 'too-large' };
  }

  const blocks = merge(tokens[0], tokens[1], tokens[2], { excludeFalseConflicts: true });
  if (blocks.some((block) => block.conflict)) return { clean: false, reason: 'overlapping-edits' };
  const middle = blocks.map((block) => block.ok.join('')).join('');
  return {
    clean: true,
    text: local.slice(0, prefix) + middle + local.slice(local.length - suffix),
    reason: 'non-overlapping-edits',
  };
}
