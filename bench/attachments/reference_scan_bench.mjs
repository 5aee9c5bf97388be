// Reference scan benchmark: finding and stripping image references in a one-line body of
// 1,000,000 characters of "![" (every position a reference that never closes), against one of
// plain text of the same length. Goal: the "![" body within 2 x the plain one, since list
// summaries, the editor, merge and image sync scan every body and another device can send this
// one. Also shown, without a goal: the same body closed by one "]" at its end, and lines of
// 49 "![" and a "]" (no reference), which the old pattern also rescanned at every "![". Each
// timed run scans a body 20 times; the median of five runs each, after a warm-up.
//
//   node bench/attachments/reference_scan_bench.mjs

import {
  parseAttachmentReferences,
  stripAttachmentReferences,
} from '../../web/src/attachments/attachment_record.js';

const GOAL = 2;
const LENGTH = 1_000_000;
const RUNS = 5;
const SCANS_PER_RUN = 20;

const openings = '!['.repeat(LENGTH / 2);
const plain = 'plain words of a note '.repeat(Math.ceil(LENGTH / 22)).slice(0, LENGTH);

function scan(body) {
  const found = parseAttachmentReferences(body).length;
  const stripped = stripAttachmentReferences(body).length;
  if (found !== 0 || stripped !== body.length) throw new Error('a reference where none is');
}

function medianMs(body) {
  const times = [];
  for (let run = 0; run < RUNS; run += 1) {
    const start = performance.now();
    for (let scanCount = 0; scanCount < SCANS_PER_RUN; scanCount += 1) scan(body);
    times.push((performance.now() - start) / SCANS_PER_RUN);
  }
  return times.sort((a, b) => a - b)[Math.floor(RUNS / 2)];
}

scan(openings.slice(0, 10_000));
scan(plain.slice(0, 10_000));
const openingsMs = medianMs(openings);
const plainMs = medianMs(plain);
const closedMs = medianMs(openings.slice(1) + ']');
const linesMs = medianMs(('!['.repeat(49) + ']\n').repeat(LENGTH / 100));
const ratio = openingsMs / plainMs;
console.log(`1,000,000 characters of "![": ${openingsMs.toFixed(2)} ms`);
console.log(`1,000,000 characters of text: ${plainMs.toFixed(2)} ms`);
console.log(`the same closed by one "]":   ${closedMs.toFixed(2)} ms`);
console.log(`lines of 49 "![" and a "]":   ${linesMs.toFixed(2)} ms`);
console.log(`ratio: ${ratio.toFixed(2)} x; goal within ${GOAL} x`);
console.log(ratio <= GOAL ? 'goal met' : 'goal missed');
