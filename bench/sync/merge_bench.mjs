// Merge benchmark: two non-overlapping edits, the same in a 60,000-character note and in a
// 600-character note. Goal: the large merge within 3 x the small one, because the merge's cost
// must follow the edits, not the note's length (node-diff3 on all tokens of the large note takes
// minutes). One timed run each, after a warm-up of both paths on other text.
//
//   node bench/sync/merge_bench.mjs

import { mergeNoteText } from '../../web/src/sync/three_way_merge.js';

const GOAL = 3;
const WORDS =
  'note sync merge device server line word text edit paragraph quiet local remote copy base'.split(
    ' ',
  );

let seed = 12345;
const random = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;

function prose(length) {
  let text = '';
  while (text.length < length)
    text += WORDS[Math.floor(random() * WORDS.length)] + (random() < 0.12 ? '\n' : ' ');
  return text.slice(0, length);
}

// The edited paragraph sits in the middle; both notes carry it and differ only in the text around it.
const EDITED = '\nShopping: milk, bread and eggs.\nCall the office on Monday.\n';
function note(length) {
  const around = length - EDITED.length;
  return prose(Math.floor(around / 2)) + EDITED + prose(Math.ceil(around / 2));
}
const editLocal = (text) => text.replace('milk, bread', 'milk, rye bread');
const editRemote = (text) => text.replace('on Monday', 'on Tuesday');

function timeMerge(base, options) {
  const local = editLocal(base);
  const remote = editRemote(base);
  const start = performance.now();
  const result = mergeNoteText(base, local, remote, options);
  const elapsed = performance.now() - start;
  if (result.reason !== 'non-overlapping-edits' || result.text !== editRemote(local)) {
    throw new Error(`unexpected merge result: ${result.reason}`);
  }
  return elapsed;
}

// Warm both paths on other text, so that each timed run measures the merge, not the compiler.
timeMerge(note(600));
timeMerge(note(60_000));
const small = note(600);
const large = note(60_000);
const smallMs = timeMerge(small);
const largeMs = timeMerge(large);
// Like for like: the small note through the same stripped path the large one takes.
const smallStrippedMs = timeMerge(small, { exactSpanUnits: -1 });

const format = (ms) => `${ms.toFixed(2)} ms`;
console.log(
  `600-character note:    ${format(smallMs)} (exact path: the library on all text after the common prefix)`,
);
console.log(
  `                       ${format(smallStrippedMs)} (with the common suffix stripped too)`,
);
console.log(`60,000-character note: ${format(largeMs)}`);
const ratio = largeMs / smallMs;
const strippedRatio = largeMs / smallStrippedMs;
console.log(
  `ratio large/small: ${ratio.toFixed(2)} x; like for like: ${strippedRatio.toFixed(2)} x; goal within ${GOAL} x`,
);
console.log(ratio <= GOAL ? 'goal met' : 'goal missed');
