// node bench/crypto/run_note_envelope_bench.mjs [count]
import { readFileSync } from 'node:fs';

import { reportLines, runNoteEnvelopeBench } from './note_envelope_bench.mjs';

const count = Number(process.argv[2] ?? 10000);
const loadBefore = readFileSync('/proc/loadavg', 'utf8').trim();
const result = await runNoteEnvelopeBench({ count });
console.log(`load before ${loadBefore}, after ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
for (const line of reportLines(result, 'Node')) console.log(line);
