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

/** CPU seconds so far of the app's threads (by name) and of its web and network processes. */
export async function cpuSeconds(appPid) {
  const seconds = {};
  const add = (name, value) => (seconds[name] = (seconds[name] ?? 0) + value);
  for (const task of await readdir(`/proc/${appPid}/task`)) {
    const stat = await readFile(`/proc/${appPid}/task/${task}/stat`, 'utf8');
    add(task === String(appPid) ? 'app: main thread' : `app: ${comm(stat)}`, ticks(stat));
  }
  const { stdout } = await run('pgrep', ['-P', String(appPid)]);
  for (const child of stdout.split('\n').filter(Boolean)) {
    const process = comm(await readFile(`/proc/${child}/stat`, 'utf8'));
    for (const task of await readdir(`/proc/${child}/task`)) {
      const stat = await readFile(`/proc/${child}/task/${task}/stat`, 'utf8');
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
