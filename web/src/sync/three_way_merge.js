// Three-way merge of note texts on node-diff3, with bounded cost.
//
// Tokens: every attachment reference is one token holding its whole text; every other code point
// is a token of its own. Word tokens are never used (and a reference is never merged halfway).
//
// node-diff3's LCS does about (matching token pairs x shorter length) steps, so a merge over whole
// notes can take minutes. The merge keeps the library's work to the edits:
//   - the prefix common to all three texts is stripped: the library's result on the rest, behind
//     the prefix, is exactly its result on the whole texts; a small rest goes to the library
//     whole, so small merges are the library's own;
//   - a larger rest is cut at lines that each text holds exactly once and that no side touched:
//     first one found just after both sides' edits (or between them), else every such line in
//     order; the stretches between them are merged apart, an unchanged stretch without the
//     library;
//   - without such lines, the common suffix is stripped as well.
// Cutting moves the library's choices only where an insertion borders equal text, so such a
// merge may be clean where the untrimmed one is a conflict, or the reverse; when both are clean,
// the texts agree (property-tested). What goes to the library must fit MERGE_LIMITS.work, else
// the answer is "too-large" (a conflict copy: nothing is lost). Cutting works on the raw texts
// and tokenises only the stretches merged, so the cost follows the edits, not the note's length.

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
  // Below this work the library runs on all that follows the common prefix; above it the texts
  // are first split at lines they share, which is far cheaper wherever there are such lines.
  directWork: 1_000_000,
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
 * @property {number} [directWork] defaults to MERGE_LIMITS.directWork
 * @property {typeof diff3Merge} [diff3Merge] the library call
 */

/**
 * A text cut into lines, each with its line feed; `starts` has one entry more than `lines`.
 * @param {string} text
 */
function linesOf(text) {
  const lines = [];
  const starts = [0];
  let at = 0;
  while (at < text.length) {
    let end = text.indexOf('\n', at);
    end = end < 0 ? text.length : end + 1;
    lines.push(text.slice(at, end));
    starts.push(end);
    at = end;
  }
  return { lines, starts };
}

/** The longest subsequence of `items` whose `key` increases (patience sorting). */
function longestIncreasing(items, key) {
  /** @type {number[]} */
  const tails = [];
  const previous = new Array(items.length);
  items.forEach((item, index) => {
    let low = 0;
    let high = tails.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (key(items[tails[middle]]) < key(item)) low = middle + 1;
      else high = middle;
    }
    previous[index] = low > 0 ? tails[low - 1] : -1;
    tails[low] = index;
  });
  const chain = [];
  for (let index = tails.at(-1) ?? -1; index >= 0; index = previous[index])
    chain.push(items[index]);
  return chain.reverse();
}

/**
 * Lines found exactly once in each text, in the same order in all three: [local, base, remote]
 * line indexes.
 * @param {{lines: string[]}[]} split local, base, remote
 */
function anchorLines(split) {
  /** @type {Map<string, number[]>} counts, then line indexes, of local, base and remote */
  const seen = new Map();
  split.forEach(({ lines }, which) => {
    lines.forEach((line, index) => {
      let entry = seen.get(line);
      if (entry === undefined) seen.set(line, (entry = [0, 0, 0, -1, -1, -1]));
      entry[which] += 1;
      entry[3 + which] = index;
    });
  });
  const unique = [];
  for (const entry of seen.values()) {
    if (entry[0] === 1 && entry[1] === 1 && entry[2] === 1) unique.push(entry.slice(3));
  }
  unique.sort((a, b) => a[1] - b[1]);
  return longestIncreasing(
    longestIncreasing(unique, (entry) => entry[0]),
    (entry) => entry[2],
  );
}

/**
 * Where one side's edit lies in the base: [start, end), bounded by the text the two share at
 * either end, on token boundaries.
 * @param {string} base
 * @param {string} side
 */
function editWindow(base, side) {
  const start = tokenPrefix([base, side], rawCommonPrefix([base, side, side]));
  const rests = [base.slice(start), side.slice(start)];
  const room = Math.min(rests[0].length, rests[1].length);
  const suffix = tokenSuffix(rests, rawCommonSuffix([rests[0], rests[1], rests[1]], room));
  return { start, end: base.length - suffix, suffix };
}

/**
 * The first whole line of the base within [from, to) that each text holds exactly once, as
 * [start, end) in the base; null when the first few lines there are not such lines.
 * @param {string[]} texts
 * @param {number} from
 * @param {number} to
 */
function commonLineWithin(texts, from, to) {
  const base = texts[1];
  let start = from;
  if (from > 0 && base[from - 1] !== '\n') {
    start = base.indexOf('\n', from) + 1;
    if (start === 0) return null;
  }
  for (let tries = 0; tries < 8; tries += 1) {
    const end = base.indexOf('\n', start) + 1;
    if (end === 0 || end > to) return null;
    const line = base.slice(start, end);
    const once = texts.every((text) => {
      const at = text.indexOf(line);
      return at >= 0 && text.indexOf(line, at + 1) < 0;
    });
    if (once) return { start, end };
    start = end;
  }
  return null;
}

/**
 * Cuts the texts short of what follows the edits. When each side changed one stretch of the
 * base and a line that neither touched and that each text holds once lies between the two,
 * each side's stretch goes in its place. Else, when such a line follows both stretches, the
 * texts are merged up to it, and it and the rest, the same in all three, follow. Merging on either
 * side of such a line is what the merge between common lines gives, found without reading
 * every line. Null when neither applies.
 * @param {string[]} texts local, base, remote
 * @param {Required<MergeOptions>} options
 * @param {boolean} anchors
 */
function mergeAroundEdits(texts, options, anchors) {
  const [local, base, remote] = texts;
  const mine = editWindow(base, local);
  const theirs = editWindow(base, remote);
  const [first, firstSide, second, secondSide] =
    mine.end <= theirs.end ? [mine, local, theirs, remote] : [theirs, remote, mine, local];
  if (first.end < second.start && commonLineWithin(texts, first.end, second.start) !== null) {
    const text =
      firstSide.slice(0, firstSide.length - first.suffix) +
      base.slice(first.end, second.start) +
      secondSide.slice(second.start);
    return { clean: true, text };
  }
  const line = commonLineWithin(texts, second.end, base.length);
  if (line === null) return null;
  const fromEnd = base.length - line.start;
  const result = mergeSpan(
    texts.map((text) => text.slice(0, text.length - fromEnd)),
    options,
    anchors,
  );
  return result.clean ? { clean: true, text: result.text + base.slice(line.start) } : result;
}

/** The library on the tokens, or the reason it is not clean. */
function libraryMerge(tokens, merge) {
  const blocks = merge(tokens[0], tokens[1], tokens[2], { excludeFalseConflicts: true });
  if (blocks.some((block) => block.conflict)) return { clean: false, reason: 'overlapping-edits' };
  return { clean: true, text: blocks.map((block) => block.ok.join('')).join('') };
}

/**
 * Merges between lines that all three texts hold once and in the same order, each stretch
 * between two such lines on its own. Null when there is no such line.
 * @param {string[]} texts local, base, remote
 * @param {Required<MergeOptions>} options
 */
function anchoredMerge(texts, options) {
  const split = texts.map(linesOf);
  const anchors = anchorLines(split);
  if (anchors.length === 0) return null;
  const end = split.map(({ lines }) => lines.length);
  let merged = '';
  let from = [0, 0, 0];
  for (const anchor of [...anchors, end]) {
    const stretch = texts.map((text, which) =>
      text.slice(split[which].starts[from[which]], split[which].starts[anchor[which]]),
    );
    const result = mergeSpan(stretch, options, false);
    if (!result.clean) return result;
    merged += result.text;
    if (anchor !== end) merged += split[0].lines[anchor[0]];
    from = anchor.map((index) => index + 1);
  }
  return { clean: true, text: merged };
}

/**
 * The merge of one span: rules on equal texts, then the library on what is left after the
 * common prefix, or between common lines, or without the common suffix, within the work bound.
 * @param {string[]} texts local, base, remote
 * @param {Required<MergeOptions>} options
 * @param {boolean} anchors whether common lines may split the span
 * @returns {{clean: boolean, text?: string, reason?: string}}
 */
function mergeSpan(texts, options, anchors) {
  const [local, base, remote] = texts;
  if (local === remote) return { clean: true, text: local };
  if (local === base) return { clean: true, text: remote };
  if (remote === base) return { clean: true, text: local };

  const prefix = tokenPrefix(texts, rawCommonPrefix(texts));
  const rests = texts.map((text) => text.slice(prefix));
  const behindPrefix = (result) =>
    result.clean ? { clean: true, text: local.slice(0, prefix) + result.text } : result;
  let tokens = null;
  let work = Infinity;
  if (rests[0].length + rests[1].length + rests[2].length <= options.exactSpanUnits) {
    tokens = rests.map(tokenizeForMerge);
    work = mergeWork(tokens[0], tokens[1], tokens[2]);
    if (work <= options.directWork) return behindPrefix(libraryMerge(tokens, options.diff3Merge));
  }
  const around = mergeAroundEdits(rests, options, anchors);
  if (around !== null) return behindPrefix(around);
  if (anchors) {
    const result = anchoredMerge(rests, options);
    if (result !== null && result.reason !== 'too-large') return behindPrefix(result);
  }
  if (tokens !== null && work <= options.workLimit)
    return behindPrefix(libraryMerge(tokens, options.diff3Merge));
  const room = Math.min(...rests.map((rest) => rest.length));
  const suffix = tokenSuffix(rests, rawCommonSuffix(rests, room));
  tokens = rests.map((rest) => tokenizeForMerge(rest.slice(0, rest.length - suffix)));
  if (mergeWork(tokens[0], tokens[1], tokens[2]) > options.workLimit)
    return { clean: false, reason: 'too-large' };
  const result = libraryMerge(tokens, options.diff3Merge);
  return result.clean
    ? behindPrefix({ clean: true, text: result.text + local.slice(local.length - suffix) })
    : result;
}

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
    directWork = MERGE_LIMITS.directWork,
    diff3Merge: merge = diff3Merge,
  } = options;
  if (local === remote) return { clean: true, text: local, reason: 'identical' };
  if (local === base) return { clean: true, text: remote, reason: 'remote-only' };
  if (remote === base) return { clean: true, text: local, reason: 'local-only' };
  if (typeof base !== 'string') return { clean: false, reason: 'missing-base' };
  const texts = [local, base, remote];
  if (exceedsCodePoints(texts, MERGE_LIMITS.codePoints))
    return { clean: false, reason: 'too-large' };
  const result = mergeSpan(
    texts,
    { workLimit, exactSpanUnits, directWork, diff3Merge: merge },
    true,
  );
  if (!result.clean) return { clean: false, reason: result.reason ?? 'overlapping-edits' };
  return { clean: true, text: result.text, reason: 'non-overlapping-edits' };
}
