// The sync indicator's idle cost: CPU time of all the app's processes over 10 s while the sync
// ring turns against 10 s while it does not, in the desktop app under Xvfb (no GPU: the web view
// paints in software, as the app sets it). The two sides alternate over several rounds; reported are
// the CPU seconds of each and min and median of the paired ratios. Goal: within 1.5 x.
//
// Measured the same way in the same rounds: the cheapest ring a web view can draw (bare_ring.c,
// a window of the app's size painting a page with only the ring). What its turn costs above its
// own stillness is the floor for any painted ring; the app's cost of turning is set against it.
//
//   TARNWICK_BUILD_DIR=build/test xvfb-run -a -s "-screen 0 1600x1200x24" \
//     node bench/sync_indicator/run.mjs [rounds=4] [seconds=10]
//
// Needs a test build (automation). The ring is shown by the page's own state attribute, as a
// running sync sets it; nothing else runs meanwhile (no server is configured).
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { setTimeout as delay } from 'node:timers/promises';

import { makeDataHome } from '../../tests/e2e/desktop/support/app.mjs';
import { launchAppIn, loadDatabase } from '../../tests/e2e/desktop/support/sync_device.mjs';
import { waitFor } from '../../tests/e2e/desktop/support/webdriver.mjs';
import { cpuSeconds, pairedRatios, totalSeconds } from '../support/process_cpu.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const ROUNDS = Number(process.argv[2] ?? 4);
const SECONDS = Number(process.argv[3] ?? 10);
const GOAL = 1.5;

const SHOW = `
  const [spinning] = arguments;
  const button = document.getElementById('sync-button');
  if (spinning) {
    button.dataset.stateBeforeBench ??= button.dataset.state ?? '';
    button.dataset.state = 'syncing';
  } else {
    button.dataset.state = button.dataset.stateBeforeBench ?? '';
  }
  return getComputedStyle(button.querySelector('.status-dot')).animationName;`;

async function showInApp(app, spinning) {
  const name = await app.session.executeScript(SHOW, [spinning]);
  if (spinning !== (name !== 'none')) throw new Error(`the ring's animation is ${name}`);
}

async function measure(pid, show, spinning) {
  await show(spinning);
  await delay(500);
  const before = await cpuSeconds(pid);
  await delay(SECONDS * 1000);
  const after = await cpuSeconds(pid);
  const threads = Object.entries(after)
    .map(([thread, seconds]) => [thread, seconds - (before[thread] ?? 0)])
    .filter(([, seconds]) => seconds >= 0.05)
    .sort((a, b) => b[1] - a[1]);
  return { total: totalSeconds(after) - totalSeconds(before), threads };
}

async function startBareRing(dir) {
  const output = join(dir, 'bare_ring');
  const { stdout } = await run('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1']);
  await run('cc', ['-O2', join(here, 'bare_ring.c'), '-o', output, ...stdout.trim().split(/\s+/)]);
  const child = spawn(output, [], { stdio: ['pipe', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    pid: child.pid,
    show: async (spinning) => void child.stdin.write(spinning ? 'turn\n' : 'still\n'),
    // Its page is loaded once its web process has started and gone quiet.
    ready: () =>
      waitFor(
        async () =>
          Object.keys(await cpuSeconds(child.pid)).some((t) => t.startsWith('WebKitWebProces')),
        { what: 'the bare ring window', timeoutMs: 20_000 },
      ).then(() => delay(2000)),
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}

/** One round of both sides of one program, in the given order: the ratio and a line to print. */
async function round(pid, show, order) {
  const used = {};
  for (const spinning of order) used[spinning] = await measure(pid, show, spinning);
  const where = (side) => side.threads.map(([t, s]) => `${t} ${s.toFixed(2)}`).join(', ');
  return {
    ratio: used[true].total / Math.max(used[false].total, 0.01),
    turning: used[true].total - used[false].total,
    still: used[false].total,
    line:
      `turning ${used[true].total.toFixed(2)} s CPU (${where(used[true])}), ` +
      `still ${used[false].total.toFixed(2)} s CPU (${where(used[false])})`,
  };
}

const median = (values) => pairedRatios(values).median;

const work = await mkdtemp(join(tmpdir(), 'tarnwick-bench-ring-'));
const data = await makeDataHome();
const bare = await startBareRing(work);
const app = await launchAppIn(data.home);
try {
  await loadDatabase(app.session);
  // Start-up asks for the settings when none are stored; closed, as a user would.
  await waitFor(
    () => app.session.executeScript(`return !document.getElementById('settings-overlay').hidden;`),
    { what: 'the settings prompt', timeoutMs: 20_000 },
  ).catch(() => {});
  await app.session.executeScript(
    `document.getElementById('close-settings')?.click(); return true;`,
  );
  await bare.ready();
  await delay(2000);
  const pid = await app.pid();
  const rounds = { app: [], bare: [] };
  for (let index = 0; index < ROUNDS; index += 1) {
    const order = index % 2 === 0 ? [true, false] : [false, true];
    const sides = [
      ['app', () => round(pid, (spinning) => showInApp(app, spinning), order)],
      ['bare', () => round(bare.pid, bare.show, order)],
    ];
    if (index % 2) sides.reverse();
    for (const [side, measureSide] of sides) {
      const result = await measureSide();
      rounds[side].push(result);
      const name = side === 'app' ? 'app' : 'bare ring';
      console.log(`round ${index + 1}, ${name}: ${result.line} over ${SECONDS} s`);
    }
  }
  const ratios = (side) => pairedRatios(rounds[side].map((r) => r.ratio));
  const { min, median: appMedian } = ratios('app');
  const bareRatios = ratios('bare');
  const appTurning = median(rounds.app.map((r) => r.turning));
  const bareTurning = median(rounds.bare.map((r) => r.turning));
  console.log(
    `sync ring turning / still: paired ratio min ${min.toFixed(2)} x, median ${appMedian.toFixed(2)} x (goal within ${GOAL} x)`,
  );
  console.log(
    `bare ring turning / still: paired ratio min ${bareRatios.min.toFixed(2)} x, median ${bareRatios.median.toFixed(2)} x`,
  );
  console.log(
    `CPU of turning above still, median per ${SECONDS} s: app ${appTurning.toFixed(2)} s, bare ring ${bareTurning.toFixed(2)} s ` +
      `= ${(appTurning / Math.max(bareTurning, 0.01)).toFixed(2)} x the floor; the goal allows the app ` +
      `${(median(rounds.app.map((r) => r.still)) * (GOAL - 1)).toFixed(2)} s`,
  );
  const load = (await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3);
  console.log(`load average ${load.join(' ')}`);
  console.log(appMedian <= GOAL ? 'goal met' : 'goal missed');
} finally {
  await app.stop();
  await bare.stop();
  await data.remove();
  await rm(work, { recursive: true, force: true });
}
