// node bench/crypto/run_note_envelope_bench.mjs [count]
import { runNoteEnvelopeBench } from './note_envelope_bench.mjs';

const count = Number(process.argv[2] ?? 10000);
const result = await runNoteEnvelopeBench({ count });
console.log(
  `${result.count} envelopes of ${result.bodyBytes} B: sealed and opened in ${result.envelopeMs.toFixed(0)} ms, ` +
    `bare Web Crypto ${result.bareMs.toFixed(0)} ms, ratio ${result.ratio.toFixed(2)} (goal <= 1.30)`,
);
