// Where image references go in a body: at the selection taken when the images were chosen, while
// the body is still the one it was taken from; at the end otherwise. Each reference stands on a
// line of its own, and the text around the block stays on lines of its own.

/**
 * @typedef {object} InsertionTarget
 * @property {string} noteId
 * @property {string} body the body when the target was taken
 * @property {number} start
 * @property {number} end
 */

/**
 * @param {string} body the note's current body
 * @param {InsertionTarget} target
 * @param {string[]} references written references, in order
 * @returns {{body: string, caret: number}} the caret stands after the inserted block
 */
export function insertImageReferences(body, target, references) {
  const atTarget = body === target.body;
  const start = atTarget ? target.start : body.length;
  const end = atTarget ? target.end : body.length;
  const before = body.slice(0, start);
  const after = body.slice(end);
  const block =
    (before !== '' && !before.endsWith('\n') ? '\n' : '') +
    references.join('\n') +
    '\n' +
    (after !== '' && !after.startsWith('\n') ? '\n' : '');
  return { body: before + block + after, caret: before.length + block.length };
}
