// Front matter at the head of a body: an opening line "---" (after an optional byte-order mark),
// up to and including the first later line that is exactly "---" or "...", but never the line
// right after the opening one. Lines end in "\n" or "\r\n"; the closing line may end the text.
// Without a closing line there is no front matter.

const OPENING = /^\uFEFF?---\r?\n/;

/**
 * The offset just past the front matter, or 0 when the body has none.
 * @param {string} body
 * @returns {number}
 */
export function frontMatterEnd(body) {
  const opening = OPENING.exec(body);
  if (!opening) return 0;
  let lineStart = opening[0].length;
  let lineNumber = 1;
  while (lineStart <= body.length) {
    const newline = body.indexOf('\n', lineStart);
    const lineEnd = newline < 0 ? body.length : newline;
    let line = body.slice(lineStart, lineEnd);
    if (newline >= 0 && line.endsWith('\r')) line = line.slice(0, -1);
    if (lineNumber > 1 && (line === '---' || line === '...')) {
      return newline < 0 ? body.length : newline + 1;
    }
    if (newline < 0) return 0;
    lineStart = newline + 1;
    lineNumber += 1;
  }
  return 0;
}
