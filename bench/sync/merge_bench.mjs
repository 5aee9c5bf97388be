// Merge benchmark: the same two one-line edits in a 60,000-character note and in a 600-character
// note, 500 interleaved repetitions, once with the edits far apart (a line inserted at the top and
// one appended at the end) and once near each other (two neighbouring lines of one paragraph).
// Every merge must be clean and give the expected text. Reported per case: min and median of the
// paired ratios large/small (each pair measured back to back, the order alternating), and the
// median times. Goal: within 3 x, because the merge's cost must follow the edits, not the note's
// length.
//
//   node bench/sync/merge_bench.mjs [repetitions=500]

import { mergeNoteText } from '../../web/src/sync/three_way_merge.js';

const GOAL = 3;
const REPETITIONS = Number(process.argv[2] ?? 500);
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

const CASES = {
  far: {
    local: (text) => 'A new first line\n' + text,
    remote: (text) => text + '\nA new last line',
  },
  near: {
    local: (text) => text.replace('milk, bread', 'milk, rye bread'),
    remote: (text) => text.replace('on Monday', 'on Tuesday'),
  },
};

function prepare(base, edits) {
  const local = edits.local(base);
  const remote = edits.remote(base);
  return { base, local, remote, expected: edits.remote(local) };
}

function timeMerge({ base, local, remote, expected }) {
  const start = performance.now();
  const result = mergeNoteText(base, local, remote);
  const elapsed = performance.now() - start;
  if (result.reason !== 'non-overlapping-edits' || result.text !== expected)
    throw new Error(`unexpected merge result: ${result.reason}`);
  return elapsed;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const format = (ms) => `${ms.toFixed(3)} ms`;

let met = true;
for (const [name, edits] of Object.entries(CASES)) {
  const small = prepare(note(600), edits);
  const large = prepare(note(60_000), edits);
  // Warm both paths, so that the pairs measure the merge, not the compiler.
  for (let index = 0; index < 20; index += 1) timeMerge(small), timeMerge(large);
  const smallMs = [];
  const largeMs = [];
  const ratios = [];
  for (let index = 0; index < REPETITIONS; index += 1) {
    let a;
    let b;
    if (index % 2 === 0) {
      a = timeMerge(small);
      b = timeMerge(large);
    } else {
      b = timeMerge(large);
      a = timeMerge(small);
    }
    smallMs.push(a);
    largeMs.push(b);
    ratios.push(b / a);
  }
  const ratio = median(ratios);
  met &&= ratio <= GOAL;
  console.log(
    `edits ${name.padEnd(4)}: 600 characters ${format(median(smallMs))}, 60,000 characters ` +
      `${format(median(largeMs))} (medians of ${REPETITIONS}); paired ratio min ` +
      `${Math.min(...ratios).toFixed(2)} x, median ${ratio.toFixed(2)} x (goal within ${GOAL} x)`,
  );
}
console.log(met ? 'goal met' : 'goal missed');
