// The formatting toolbar's one text rule: give the lines of a selection a Markdown line prefix
// (heading, bullet, checklist, quote), or take it away when every line has it already. Lines that
// a prefix would break are refused whole: front matter, fenced and indented code, and lines with
// an image reference.
//
// Positions are UTF-16 offsets, as a text area's selection gives them.

import { parseAttachmentReferences } from '../attachments/attachment_record.js';

/** The prefix each format adds. */
export const FORMAT_PREFIXES = Object.freeze({
  heading: '## ',
  bullet: '- ',
  checklist: '- [ ] ',
  quote: '> ',
});

// Tried in this order on the text after the indent.
const MARKERS = [
  { kind: 'checklist', pattern: /^[-*+][ \t]\[[ xX]\](?:[ \t]|$)/ },
  { kind: 'hashes', pattern: /^#{1,6}(?:[ \t]|$)/ },
  { kind: 'bullet', pattern: /^[-*+][ \t]/ },
  { kind: 'other', pattern: /^\d{1,9}[.)][ \t]/ },
  { kind: 'quote', pattern: /^>(?:[ \t]|$)/ },
];

const BYTE_ORDER_MARK = '\uFEFF';
const FENCE_OPENING = /^\s*(`{3,}|~{3,})/;
const FRONT_MATTER_CLOSING = /^(?:---|\.\.\.)[ \t]*$/;

/**
 * @typedef {object} TextLine
 * @property {number} start offset of its content
 * @property {number} end offset after its content
 * @property {number} after offset after its line break
 * @property {string} text
 * @property {string} newline "\r\n", "\n", "\r" or "" for the last line
 */

/** @returns {TextLine[]} */
function splitLines(text) {
  const lines = [];
  let start = 0;
  const breaks = /\r\n|\n|\r/g;
  for (const match of text.matchAll(breaks)) {
    lines.push({
      start,
      end: match.index,
      after: match.index + match[0].length,
      text: text.slice(start, match.index),
      newline: match[0],
    });
    start = match.index + match[0].length;
  }
  lines.push({ start, end: text.length, after: text.length, text: text.slice(start), newline: '' });
  return lines;
}

function analyse(line, isFirst) {
  let indent = '';
  let rest = line.text;
  if (isFirst && rest.startsWith(BYTE_ORDER_MARK)) {
    indent = BYTE_ORDER_MARK;
    rest = rest.slice(1);
  }
  const whitespace = /^[ \t]*/.exec(rest)[0];
  indent += whitespace;
  rest = rest.slice(whitespace.length);

  let prefix = '';
  let kind = 'none';
  for (const marker of MARKERS) {
    const match = marker.pattern.exec(rest);
    if (!match) continue;
    prefix = match[0];
    kind = marker.kind === 'hashes' ? (/^##(?:[ \t]|$)/.test(prefix) ? 'heading' : 'other') : marker.kind;
    break;
  }
  const blank = /^\s*$/.test(rest);
  const indentedCode = !blank && (whitespace.includes('\t') || whitespace.length >= 4);
  return { indent, prefix, kind, content: rest.slice(prefix.length), blank, indentedCode };
}

function protectedLines(lines) {
  const guarded = new Array(lines.length).fill(false);
  const first = lines[0].text.startsWith(BYTE_ORDER_MARK) ? lines[0].text.slice(1) : lines[0].text;
  if (first === '---') {
    let close = lines.findIndex((line, index) => index > 0 && FRONT_MATTER_CLOSING.test(line.text));
    if (close < 0) close = lines.length - 1;
    for (let index = 0; index <= close; index += 1) guarded[index] = true;
  }
  for (let index = 0; index < lines.length; index += 1) {
    if (guarded[index]) continue;
    const opening = FENCE_OPENING.exec(lines[index].text);
    if (!opening) continue;
    const mark = opening[1][0];
    const closing = new RegExp(`^\\s*\\${mark}{${opening[1].length},}\\s*$`);
    guarded[index] = true;
    let next = index + 1;
    while (next < lines.length && !closing.test(lines[next].text)) {
      guarded[next] = true;
      next += 1;
    }
    if (next < lines.length) guarded[next] = true;
    index = next;
  }
  return guarded;
}

function splitsPair(text, position) {
  if (position <= 0 || position >= text.length) return false;
  const before = text.charCodeAt(position - 1);
  const at = text.charCodeAt(position);
  const surrogatePair = before >= 0xd800 && before <= 0xdbff && at >= 0xdc00 && at <= 0xdfff;
  return surrogatePair || (before === 0x0d && at === 0x0a);
}

/**
 * @typedef {object} PrefixChange
 * @property {string} body the new text
 * @property {number} start the new selection
 * @property {number} end
 * @property {number} replacementStart the replaced range of the old text
 * @property {number} replacementEnd
 * @property {string} replacement the new text of that range
 */

/**
 * @param {string} text
 * @param {number} start selection start
 * @param {number} end selection end
 * @param {string} format "heading", "bullet", "checklist" or "quote"
 * @returns {PrefixChange | null} null when refused
 */
export function toggleLinePrefix(text, start, end, format) {
  if (typeof text !== 'string' || typeof format !== 'string' || !Object.hasOwn(FORMAT_PREFIXES, format))
    return null;
  if (!Number.isInteger(start) || !Number.isInteger(end) || start < 0 || start > end || end > text.length)
    return null;
  if (splitsPair(text, start) || splitsPair(text, end)) return null;

  const lines = splitLines(text);
  const lineOf = (position) => {
    const found = lines.findIndex((line) => line.after > position);
    return found < 0 ? lines.length - 1 : found;
  };
  const firstIndex = lineOf(start);
  const lastIndex = start === end ? firstIndex : lineOf(end - 1);

  const guarded = protectedLines(lines);
  const references = parseAttachmentReferences(text);
  const selected = [];
  for (let index = firstIndex; index <= lastIndex; index += 1) {
    const line = lines[index];
    const analysis = analyse(line, index === 0);
    const hasReference = references.some(
      (reference) => reference.index < line.after && reference.end > line.start,
    );
    if (guarded[index] || analysis.indentedCode || hasReference) return null;
    selected.push({ line, analysis });
  }

  const toChange = start === end ? selected : selected.filter(({ analysis }) => !analysis.blank);
  if (toChange.length === 0) return null;

  const prefix = FORMAT_PREFIXES[format];
  const toggleOff = toChange.every(({ analysis }) => analysis.kind === format);
  const newPrefixes = new Map();
  for (const { line, analysis } of toChange) {
    let next = prefix;
    if (toggleOff) next = '';
    else if (analysis.kind === format) next = analysis.prefix;
    newPrefixes.set(line, next);
  }

  const replacementStart = lines[firstIndex].start;
  const replacementEnd = lines[lastIndex].end;
  const replacement = selected
    .map(({ line, analysis }, position) => {
      const own = newPrefixes.has(line)
        ? analysis.indent + newPrefixes.get(line) + analysis.content
        : line.text;
      return position < selected.length - 1 ? own + line.newline : own;
    })
    .join('');
  if (replacement === text.slice(replacementStart, replacementEnd)) return null;

  const body = text.slice(0, replacementStart) + replacement + text.slice(replacementEnd);
  let selectionStart = replacementStart;
  let selectionEnd = replacementStart + replacement.length;
  if (start === end) {
    const { line, analysis } = selected[0];
    const contentStart = line.start + analysis.indent.length;
    let caret = start;
    if (start >= contentStart) {
      caret =
        contentStart +
        newPrefixes.get(line).length +
        Math.max(0, start - (contentStart + analysis.prefix.length));
    }
    selectionStart = caret;
    selectionEnd = caret;
  }
  return { body, start: selectionStart, end: selectionEnd, replacementStart, replacementEnd, replacement };
}
