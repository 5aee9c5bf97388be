// Start-up benchmark: the app against the smallest WebKitGTK window program (minimal_window.c),
// side by side in one run. For each, from the program's process start to the moment the page's
// scripts have run, and the memory of the
// program with all its web processes once the page has settled. Goal: within 1.2x of minimal.
// Also measured, for what the page itself costs: the minimal window with the app's web view
// settings ("minimal+", see minimal_window.c).
//
//   xvfb-run -a node bench/startup/run.mjs [rounds]      (TARNWICK_BUILD_DIR: a test build)
import { execFile } from 'node:child_process';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { setTimeout as delay } from 'node:timers/promises';

import { binary as appBinary } from '../../tests/e2e/desktop/support/app.mjs';
import { Session, startDriver, waitFor } from '../../tests/e2e/desktop/support/webdriver.mjs';
import { processStartedAt } from '../support/process_start.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const rounds = Number(process.argv[2] ?? 5);
const settleMs = 3_000;

async function buildMinimal(dir) {
  const output = join(dir, 'minimal_window');
  const { stdout } = await run('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1']);
  await run('cc', [
    '-O2',
    join(here, 'minimal_window.c'),
    '-o',
    output,
    ...stdout.trim().split(/\s+/),
  ]);
  return output;
}

async function parentsByPid() {
  const parents = new Map();
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(entry), Number(fields[1]));
    } catch {
      // gone meanwhile
    }
  }
  return parents;
}

async function descendants(root) {
  const parents = await parentsByPid();
  const found = [];
  const queue = [root];
  while (queue.length) {
    const pid = queue.shift();
    for (const [child, parent] of parents) {
      if (parent === pid) {
        found.push(child);
        queue.push(child);
      }
    }
  }
  return found;
}

async function memoryKiB(pid) {
  const read = async (file, key) => {
    try {
      const text = await readFile(`/proc/${pid}/${file}`, 'utf8');
      return Number(text.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm'))?.[1] ?? 0);
    } catch {
      return 0;
    }
  };
  return { rss: await read('status', 'VmRSS'), pss: await read('smaps_rollup', 'Pss') };
}

async function measure([binary, ...extraArgs]) {
  const home = await mkdtemp(join(tmpdir(), 'tarnwick-bench-'));
  const driver = await startDriver({ env: { XDG_DATA_HOME: home } });
  try {
    const session = await Session.create(driver.url, {
      binary,
      args: ['--automation', ...extraArgs],
    });
    // The driver's child is the program; every process below it is one of its web processes.
    const [program] = (await descendants(driver.process.pid)).slice(0, 1);
    const startedAt = await processStartedAt(program);
    const loadedAt = await waitFor(
      () =>
        session.executeScript(`
          // The minimal page stamps its one script; the app's scripts have all run by the time
          // DOMContentLoaded starts (they are modules).
          if (typeof globalThis.firstScriptAt === "number") return performance.timeOrigin + firstScriptAt;
          const [navigation] = performance.getEntriesByType("navigation");
          return navigation && navigation.domContentLoadedEventStart > 0
            ? performance.timeOrigin + navigation.domContentLoadedEventStart : null;`),
      { what: "the page's scripts" },
    );
    await delay(settleMs);
    const processes = [program, ...(await descendants(program))];
    let rss = 0;
    let pss = 0;
    const parts = [];
    for (const pid of processes) {
      const memory = await memoryKiB(pid);
      rss += memory.rss;
      pss += memory.pss;
      const name = (await readFile(`/proc/${pid}/comm`, 'utf8').catch(() => '?')).trim();
      parts.push(`${name} ${(memory.pss / 1024).toFixed(0)}`);
    }
    await session.delete().catch(() => {});
    return { startMs: loadedAt - startedAt, rssMiB: rss / 1024, pssMiB: pss / 1024, parts };
  } finally {
    await driver.stop();
    await rm(home, { recursive: true, force: true });
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const work = await mkdtemp(join(tmpdir(), 'tarnwick-bench-build-'));
try {
  const minimal = await buildMinimal(work);
  const programs = {
    tarnwick: [appBinary],
    minimal: [minimal],
    'minimal+': [minimal, '--app-settings'],
  };
  const results = Object.fromEntries(Object.keys(programs).map((name) => [name, []]));
  // One discarded round of each warms the page cache for all alike.
  for (const program of Object.values(programs)) await measure(program);
  for (let round = 0; round < rounds; round++) {
    for (const [name, program] of Object.entries(programs)) {
      const result = await measure(program);
      results[name].push(result);
      console.log(
        `${name.padEnd(9)} round ${round + 1}: start ${result.startMs.toFixed(0)} ms, ` +
          `RSS ${result.rssMiB.toFixed(1)} MiB, PSS ${result.pssMiB.toFixed(1)} MiB ` +
          `(PSS MiB: ${result.parts.join(', ')})`,
      );
    }
  }
  const summary = {};
  for (const [name, list] of Object.entries(results)) {
    summary[name] = {
      startMs: median(list.map((r) => r.startMs)),
      rssMiB: median(list.map((r) => r.rssMiB)),
      pssMiB: median(list.map((r) => r.pssMiB)),
    };
  }
  console.log('\nmedians        start (ms)   RSS (MiB)   PSS (MiB)');
  for (const [name, s] of Object.entries(summary)) {
    console.log(
      `${name.padEnd(14)} ${s.startMs.toFixed(0).padStart(10)} ${s.rssMiB.toFixed(1).padStart(11)} ${s.pssMiB.toFixed(1).padStart(11)}`,
    );
  }
  // Rounds alternate, so the programs of one round form a pair.
  const pairedWith = (reference) => {
    const paired = (key) => {
      const ratios = results.tarnwick.map((r, index) => r[key] / results[reference][index][key]);
      return { min: Math.min(...ratios), median: median(ratios) };
    };
    return { start: paired('startMs'), RSS: paired('rssMiB'), PSS: paired('pssMiB') };
  };
  const line = (ratios) =>
    Object.entries(ratios)
      .map(([name, r]) => `${name} min ${r.min.toFixed(2)}x, median ${r.median.toFixed(2)}x`)
      .join('; ');
  const ratios = pairedWith('minimal');
  console.log(`\npaired ratios tarnwick / minimal (goal <= 1.2): ${line(ratios)}`);
  console.log(
    `paired ratios tarnwick / minimal+ (the page's own cost): ${line(pairedWith('minimal+'))}`,
  );
  const load = (await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3);
  console.log(`load average ${load.join(' ')}`);
  const met = ratios.start.median <= 1.2 && ratios.RSS.median <= 1.2 && ratios.PSS.median <= 1.2;
  console.log(met ? 'goal met' : 'goal missed');
} finally {
  await rm(work, { recursive: true, force: true });
}
