// A note save through the desktop app's real path: the page's store (its outbox read over the SQL
// plugin, then "native_save_queued_note") in the app's own web view, against a bare SQLite
// transaction of the same statements (note_save_bench --bare). Rounds alternate between the two
// and pair up; min and median of the ratios. Goal: within 3 x.
//
//   TARNWICK_BUILD_DIR=build/test xvfb-run -a node bench/note_save/run_webview_save_bench.mjs [rounds] [saves]

import { execFile } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { buildDir, launchApp } from '../../tests/e2e/desktop/support/app.mjs';
import { pageScript } from '../support/page_script.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const rounds = Number(process.argv[2] ?? 5);
const saves = Number(process.argv[3] ?? 200);
const bareBench = join(buildDir, 'bench', 'note_save', 'note_save_bench');

// The page's own store modules, over the page's own bridge; the same note saved again and again,
// its body about 1,000 characters as the bare side's.
const entry = `
import { createSqlStore } from ${JSON.stringify(join(here, '../../web/src/store/sql_store.js'))};
import { createShellSqlDatabase } from ${JSON.stringify(join(here, '../../web/src/store/sql_plugin.js'))};
import { invoke } from ${JSON.stringify(join(here, '../../web/src/shell/core.js'))};

const store = createSqlStore({ database: createShellSqlDatabase(), invoke });
let next = 0;
const note = () => {
  next += 1;
  return { id: 'bench-n1', body: 'note ' + next + ' ' + 'x'.repeat(1000), createdAt: 1,
    updatedAt: next, deletedAt: null, pinned: false, serverRevision: 0, syncedBody: null };
};
export async function timeSaves(count) {
  await store.loadLocalDatabase();
  for (let i = 0; i < 20; i += 1) await store.saveQueuedNote(note());
  const started = performance.now();
  for (let i = 0; i < count; i += 1) await store.saveQueuedNote(note());
  return ((performance.now() - started) * 1000) / count;
}`;
const script = await pageScript(
  { stdin: { contents: entry, resolveDir: here, loader: 'js' } },
  'bench.timeSaves(arguments[0])',
);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const app = await launchApp();
try {
  await app.session.setTimeouts({ script: 600_000 });
  const ratios = [];
  for (let round = 0; round < rounds; round += 1) {
    const page = await app.session.executeAsyncScript(script, [saves]);
    if (page.error) throw new Error(page.error);
    const bare = Number((await run(bareBench, [String(saves), '--bare'])).stdout.trim());
    ratios.push(page / bare);
    console.log(
      `round ${round + 1}: page ${page.toFixed(0)} us per save, bare ${bare.toFixed(0)} us, ` +
        `ratio ${(page / bare).toFixed(2)}`,
    );
  }
  const summary = { min: Math.min(...ratios), median: median(ratios) };
  console.log(
    `paired ratio min ${summary.min.toFixed(2)}, median ${summary.median.toFixed(2)} (goal <= 3.00)`,
  );
  console.log(summary.median <= 3 ? 'goal met' : 'goal missed');
} finally {
  await app.close();
}
