// node --expose-gc bench/recordings/dedup_token_bench.mjs [MiB] [rounds]
//
// The recording deduplication token over a 1 GiB source in Node, against a bare loop making the
// same reads and the same Web Crypto SHA-256 of each 8 MiB slice, in the same run. Rounds
// alternate in order; min and median of the paired ratios of CPU time (wall time printed too).
// Goal: within 1.1 x.

import { computeRecordingDedupToken } from '../../web/src/recordings/dedup_token.js';

// CPU time of the whole process (the digests run on the thread pool), which a loaded machine
// disturbs far less than wall time.
async function timed(run) {
  // The garbage of the run before is collected here, not charged to this run.
  globalThis.gc?.();
  const before = process.cpuUsage();
  const wall = performance.now();
  await run();
  const used = process.cpuUsage(before);
  return { cpu: (used.user + used.system) / 1000, wall: performance.now() - wall };
}

const mib = Number(process.argv[2] ?? 1024);
const rounds = Number(process.argv[3] ?? 5);
const LEAF = 8_388_608;
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';

// One slice of random bytes stands for every slice; each read copies it, as a real read would.
const pattern = new Uint8Array(LEAF);
for (let i = 0; i < LEAF; i += 65_536) crypto.getRandomValues(pattern.subarray(i, i + 65_536));
const source = {
  name: 'bench.m4a',
  mime: 'audio/mp4',
  byteLength: mib * 1024 * 1024,
  read: async (start, end) => pattern.slice(0, end - start),
};

async function bare() {
  const leaves = [];
  for (let start = 0; start < source.byteLength; start += LEAF) {
    const bytes = await source.read(start, Math.min(start + LEAF, source.byteLength));
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    leaves.push(Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join(''));
  }
  return leaves;
}

const ratios = [];
for (let round = 0; round < rounds; round += 1) {
  // The order swaps each round, so neither side always runs on a warmer machine.
  const token = () => timed(() => computeRecordingDedupToken({ source, vaultKey: KEY }));
  let measured;
  let baseline;
  if (round % 2 === 0) {
    measured = await token();
    baseline = await timed(bare);
  } else {
    baseline = await timed(bare);
    measured = await token();
  }
  ratios.push(measured.cpu / baseline.cpu);
  console.log(
    `round ${round + 1}: token ${measured.cpu.toFixed(0)} ms CPU (${measured.wall.toFixed(0)} ms wall), ` +
      `bare ${baseline.cpu.toFixed(0)} ms CPU (${baseline.wall.toFixed(0)} ms wall) = ` +
      `${(measured.cpu / baseline.cpu).toFixed(3)} x CPU`,
  );
}
ratios.sort((a, b) => a - b);
const median = ratios[Math.floor(ratios.length / 2)];
console.log(
  `${mib} MiB: min ${ratios[0].toFixed(3)} x, median ${median.toFixed(3)} x CPU time (goal 1.1 x)`,
);
console.log(median <= 1.1 ? 'goal met' : 'goal missed');
