// Timing a measure against its bare counterpart, and the peak memory of a process.
import { readFileSync } from 'node:fs';

/** Milliseconds `run` takes. */
export async function timed(run) {
  const start = process.hrtime.bigint();
  await run();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

/** Prints one measure against its bare run and notes in `results` whether it met its goal. */
export function reportRatio(results, what, measured, bare, goal) {
  const ratio = measured / bare;
  results.push(ratio <= goal);
  console.log(`${what}: ${measured.toFixed(0)} ms against ${bare.toFixed(0)} ms bare = ${ratio.toFixed(2)} x (goal ${goal} x)`);
}

/** The peak resident memory of process `pid`, in bytes. */
export function peakRss(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+)/.exec(status)[1]) * 1024;
}
