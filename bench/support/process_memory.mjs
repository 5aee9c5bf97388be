// The resident memory of a process and everything it started (the desktop app: its UI, web and
// network processes), summed from /proc at each sample.

import { readFile, readdir } from 'node:fs/promises';

/** The pid and every descendant of it, from /proc. */
async function processTree(root) {
  const children = new Map();
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => null);
    if (!stat) continue;
    const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(entry));
  }
  const tree = [];
  const visit = (pid) => {
    tree.push(pid);
    for (const child of children.get(pid) ?? []) visit(child);
  };
  visit(root);
  return tree;
}

async function residentMemory(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8').catch(() => '');
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)?.[1] ?? 0) * 1024;
  return { pid, name: /Name:\s+(\S+)/.exec(status)?.[1] ?? String(pid), bytes: field('VmRSS') };
}

/**
 * Samples the summed resident memory of the app's processes (the UI process and the web and
 * network processes it started) every `intervalMs` until stopped.
 */
export function sampleMemory(rootPid, { intervalMs = 50 } = {}) {
  let pids = [];
  let stopped = false;
  const samples = [];
  const loop = (async () => {
    let lastTree = 0;
    while (!stopped) {
      if (performance.now() - lastTree > 1000) {
        pids = await processTree(rootPid);
        lastTree = performance.now();
      }
      const each = await Promise.all(pids.map(residentMemory));
      samples.push({
        at: performance.now(),
        bytes: each.reduce((sum, process) => sum + process.bytes, 0),
        each,
      });
      await new Promise((resolve) => setTimeout(resolve, intervalMs));
    }
  })();
  return {
    samples,
    /** Stops sampling; answers the samples. */
    async stop() {
      stopped = true;
      await loop;
      return samples;
    },
    processes: () => pids.length,
  };
}
