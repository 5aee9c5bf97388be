// The note envelope benchmark in the desktop app's own web view: the same module, bundled and run
// in the app's page, sealing and opening envelopes against bare Web Crypto calls in that page.
// Goal: within 1.3 x; min and median of the paired ratios (rounds of 500 alternate).
//
//   TARNWICK_BUILD_DIR=build/test xvfb-run -a node bench/crypto/run_webview_envelope_bench.mjs [count]

import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchApp } from '../../tests/e2e/desktop/support/app.mjs';
import { pageScript } from '../support/page_script.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const count = Number(process.argv[2] ?? 10000);

const script = await pageScript(
  { entryPoints: [join(here, 'note_envelope_bench.mjs')] },
  'bench.runNoteEnvelopeBench({ count: arguments[0] })',
);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const app = await launchApp();
try {
  await app.session.setTimeouts({ script: 600_000 });
  const result = await app.session.executeAsyncScript(script, [count]);
  if (result.error) throw new Error(result.error);
  console.log(
    `web view: ${result.count} envelopes of ${result.bodyBytes} B sealed and opened in ` +
      `${result.envelopeMs.toFixed(0)} ms, bare Web Crypto ${result.bareMs.toFixed(0)} ms`,
  );
  const ratio = { min: Math.min(...result.ratios), median: median(result.ratios) };
  console.log(
    `paired ratio min ${ratio.min.toFixed(2)}, median ${ratio.median.toFixed(2)} (goal <= 1.30)`,
  );
  console.log(ratio.median <= 1.3 ? 'goal met' : 'goal missed');
} finally {
  await app.close();
}
