// The desktop app's start-up with 10,000 notes in its SQLite file against the same with 100:
// from the app's process start to its first list rows drawn (their elements in the list; the
// page lays them out in its next frame). Goal: within 2 x. Rounds alternate between the two sizes and pair up; min and median of the ratios.
//
//   TARNWICK_BUILD_DIR=build/test xvfb-run -a -s "-screen 0 1600x1200x24" \
//     node bench/notes/desktop_list_bench.mjs [rounds] [small] [large]
//
// The notes go into the database once, in one statement (about 750 characters each, one in 97
// pinned); each round then starts the app on its folder afresh.

import { makeDataHome } from '../../tests/e2e/desktop/support/app.mjs';
import { execute, launchAppIn, loadDatabase } from '../../tests/e2e/desktop/support/sync_device.mjs';
import { waitFor } from '../../tests/e2e/desktop/support/webdriver.mjs';
import { processStartedAt } from '../support/process_start.mjs';

const rounds = Number(process.argv[2] ?? 5);
const sizes = [Number(process.argv[3] ?? 100), Number(process.argv[4] ?? 10000)];

const SEED_NOTES =
  'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1) ' +
  'INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision) ' +
  "SELECT printf('bench-%06d', i), printf('第 %d 篇\n', i) || substr(replace(hex(randomblob(400)), '0', ' '), 1, 750), " +
  '1700000000000 + i, 1700000000000 + i * 1000, NULL, i % 97 = 0, 0 FROM n';

async function seed(count) {
  const data = await makeDataHome();
  const app = await launchAppIn(data.home);
  try {
    await loadDatabase(app.session);
    await execute(app.session, SEED_NOTES, [count]);
  } finally {
    await app.stop();
  }
  return { count, data, firstScreen: [] };
}

async function timeStart(run) {
  const app = await launchAppIn(run.data.home);
  try {
    const startedAt = await processStartedAt(await app.pid());
    const marks = await waitFor(
      () =>
        app.session.executeScript(`
          const [first] = performance.getEntriesByName('tarnwick:first-screen');
          return first ? {
            first: performance.timeOrigin + first.startTime,
            rows: document.querySelectorAll('.note-row').length,
            count: document.getElementById('note-count').textContent,
          } : null;`),
      { what: 'the first rows', timeoutMs: 120_000 },
    );
    if (marks.rows !== Math.min(80, run.count) || marks.count !== `${run.count} 篇`) {
      throw new Error(`${run.count} notes drew ${marks.rows} rows, counted "${marks.count}"`);
    }
    run.firstScreen.push(marks.first - startedAt);
  } finally {
    await app.stop();
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const runs = [];
try {
  for (const count of sizes) runs.push(await seed(count));
  // One discarded start of each warms the page cache for both alike.
  for (const run of runs) {
    await timeStart(run);
    run.firstScreen.length = 0;
  }
  for (let round = 0; round < rounds; round += 1) {
    for (const run of runs) await timeStart(run);
    console.log(
      `round ${round + 1}: ` +
        runs.map((run) => `${run.count} notes ${run.firstScreen.at(-1).toFixed(0)} ms`).join(', '),
    );
  }
  const ratios = runs[1].firstScreen.map((value, index) => value / runs[0].firstScreen[index]);
  for (const run of runs) {
    console.log(
      `${String(run.count).padStart(6)} notes: process start to the first rows drawn, median ` +
        `${median(run.firstScreen).toFixed(0)} ms`,
    );
  }
  const summary = { min: Math.min(...ratios), median: median(ratios) };
  console.log(
    `paired ratio min ${summary.min.toFixed(2)}, median ${summary.median.toFixed(2)} (goal <= 2.00)`,
  );
  console.log(summary.median <= 2 ? 'goal met' : 'goal missed');
} finally {
  for (const run of runs) await run.data.remove();
}
