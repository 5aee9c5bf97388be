// The sync indicator's idle cost: CPU time of all the app's processes over 10 s while the sync
// ring turns against 10 s while it does not, in the desktop app under Xvfb (where WebKit draws
// through Mesa's software renderer). The two sides alternate over several rounds; reported are
// the CPU seconds of each and min and median of the paired ratios. Goal: within 1.5 x.
//
//   TARNWICK_BUILD_DIR=build/test xvfb-run -a -s "-screen 0 1600x1200x24" \
//     node bench/sync_indicator/run.mjs [rounds=4] [seconds=10]
//
// Needs a test build (automation). The ring is shown by the page's own state attribute, as a
// running sync sets it; nothing else runs meanwhile (no server is configured).
import { readFile } from 'node:fs/promises';
import { setTimeout as delay } from 'node:timers/promises';

import { makeDataHome } from '../../tests/e2e/desktop/support/app.mjs';
import { launchAppIn, loadDatabase } from '../../tests/e2e/desktop/support/sync_device.mjs';
import { waitFor } from '../../tests/e2e/desktop/support/webdriver.mjs';
import { cpuSeconds, pairedRatios, totalSeconds } from '../support/process_cpu.mjs';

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

async function measure(app, pid, spinning) {
  const name = await app.session.executeScript(SHOW, [spinning]);
  if (spinning !== (name !== 'none')) throw new Error(`the ring's animation is ${name}`);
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

const data = await makeDataHome();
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
  await delay(2000);
  const pid = await app.pid();
  const ratios = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    const order = round % 2 === 0 ? [true, false] : [false, true];
    const used = {};
    for (const spinning of order) used[spinning] = await measure(app, pid, spinning);
    ratios.push(used[true].total / Math.max(used[false].total, 0.01));
    const where = (side) => side.threads.map(([t, s]) => `${t} ${s.toFixed(2)}`).join(', ');
    console.log(
      `round ${round + 1}: turning ${used[true].total.toFixed(2)} s CPU (${where(used[true])}), ` +
        `still ${used[false].total.toFixed(2)} s CPU (${where(used[false])}) over ${SECONDS} s`,
    );
  }
  const { min, median } = pairedRatios(ratios);
  console.log(
    `sync ring turning / still: paired ratio min ${min.toFixed(2)} x, median ${median.toFixed(2)} x (goal within ${GOAL} x)`,
  );
  const load = (await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3);
  console.log(`load average ${load.join(' ')}`);
  console.log(median <= GOAL ? 'goal met' : 'goal missed');
} finally {
  await app.stop();
  await data.remove();
}
