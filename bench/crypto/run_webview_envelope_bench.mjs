// The note envelope benchmark in the desktop app's own web view: the same module, bundled and run
// in the app's page, sealing and opening envelopes against bare Web Crypto calls in that page.
// Goal: within 1.3 x; min and median of the paired ratios (short rounds, alternating).
//
//   TARNWICK_BUILD_DIR=build/test xvfb-run -a node bench/crypto/run_webview_envelope_bench.mjs [count]

import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchApp } from '../../tests/e2e/desktop/support/app.mjs';
import { pageScript } from '../support/page_script.mjs';
import { reportLines } from './note_envelope_bench.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const count = Number(process.argv[2] ?? 10000);
const load = () => readFileSync('/proc/loadavg', 'utf8').trim();

const script = await pageScript(
  { entryPoints: [join(here, 'note_envelope_bench.mjs')] },
  'bench.runNoteEnvelopeBench({ count: arguments[0] })',
);

const app = await launchApp();
try {
  await app.session.setTimeouts({ script: 600_000 });
  const loadBefore = load();
  const result = await app.session.executeAsyncScript(script, [count]);
  if (result.error) throw new Error(result.error);
  console.log(`load before ${loadBefore}, after ${load()}`);
  for (const line of reportLines(result, 'web view')) console.log(line);
} finally {
  await app.close();
}
