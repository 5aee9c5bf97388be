// CPU seconds used so far by the app and by its child processes (WebKit's web and network
// processes), read from /proc, per thread name.
import { execFile } from 'node:child_process';
import { readFile, readdir } from 'node:fs/promises';
import { promisify } from 'node:util';

const run = promisify(execFile);

const ticks = (stat) => {
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
};
const comm = (stat) => stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
// A thread or process may end between the listing and the read: it is skipped.
const readStat = (path) => readFile(path, 'utf8').catch(() => null);

/** CPU seconds so far of the app's threads (by name) and of its web and network processes. */
export async function cpuSeconds(appPid) {
  const seconds = {};
  const add = (name, value) => (seconds[name] = (seconds[name] ?? 0) + value);
  for (const task of await readdir(`/proc/${appPid}/task`)) {
    const stat = await readStat(`/proc/${appPid}/task/${task}/stat`);
    if (stat === null) continue;
    add(task === String(appPid) ? 'app: main thread' : `app: ${comm(stat)}`, ticks(stat));
  }
  const { stdout } = await run('pgrep', ['-P', String(appPid)]);
  for (const child of stdout.split('\n').filter(Boolean)) {
    const own = await readStat(`/proc/${child}/stat`);
    if (own === null) continue;
    const process = comm(own);
    for (const task of await readdir(`/proc/${child}/task`).catch(() => [])) {
      const stat = await readStat(`/proc/${child}/task/${task}/stat`);
      if (stat === null) continue;
      const thread = task === child ? 'main thread' : comm(stat).replace(/-\d+$/, '-*');
      add(`${process}: ${thread}`, ticks(stat));
    }
  }
  return seconds;
}

/** The sum over every process and thread. */
export const totalSeconds = (seconds) => Object.values(seconds).reduce((sum, value) => sum + value, 0);

/** Paired ratios: their min and median. */
export function pairedRatios(ratios) {
  const sorted = [...ratios].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  const median = sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  return { min: sorted[0], median };
}
