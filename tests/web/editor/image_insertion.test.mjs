import assert from 'node:assert/strict';
import { test } from 'node:test';

import { insertImageReferences } from '../../../web/src/editor/image_insertion.js';

const R1 = '![a](attachment:0f8fad5b-d9cb-469f-a165-70867728950e)';
const R2 = '![b](attachment:7c9e6679-7425-40de-944b-e07fc1f90ae7)';

test('references go at the target while the body is unchanged, each on its own line', () => {
  const target = (body, start, end = start) => ({ noteId: 'n', body, start, end });
  const cases = [
    ['into the middle of a line', 'abcd', target('abcd', 2), [R1, R2], `ab\n${R1}\n${R2}\n\ncd`],
    ['over a selection', 'a[sel]b', target('a[sel]b', 1, 6), [R1], `a\n${R1}\n\nb`],
    ['at the start of a line', 'a\nb', target('a\nb', 2), [R1], `a\n${R1}\n\nb`],
    ['at the end of a line before a line break', 'a\nb', target('a\nb', 1), [R1], `a\n${R1}\n\nb`],
    ['into an empty body', '', target('', 0), [R1], `${R1}\n`],
    ['the body changed meanwhile: at the end', 'changed', target('old', 1), [R1], `changed\n${R1}\n`],
    ['at the end after a line break', 'x\n', target('x\n', 2), [R1], `x\n${R1}\n`],
  ];
  for (const [label, body, at, references, expected] of cases) {
    const result = insertImageReferences(body, at, references);
    assert.equal(result.body, expected, label);
    const afterBlock = expected.length - (body.length - (body === at.body ? at.end : body.length));
    assert.equal(result.caret, afterBlock, `${label}: caret`);
  }
});
