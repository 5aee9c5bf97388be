// When a process started, on the wall clock, from /proc: its start in clock ticks after boot
// against the time since boot, both read now (10 ms steps; the boot time itself is only whole
// seconds, too coarse to compare with a page's clock).
import { readFile } from 'node:fs/promises';

const TICKS_PER_SECOND = 100;

/** The wall-clock time (ms since the epoch) at which `pid` started. */
export async function processStartedAt(pid) {
  const [stat, uptime] = await Promise.all([
    readFile(`/proc/${pid}/stat`, 'utf8'),
    readFile('/proc/uptime', 'utf8'),
  ]);
  const now = Date.now();
  const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const age = Number(uptime.split(' ')[0]) - startTicks / TICKS_PER_SECOND;
  return now - age * 1000;
}
