// The pickers over the core host (scripted dialogs) against the bare tools doing the same work:
//   folder pick of a tree of 100 files, N MiB in all        vs  zip -0 -r -X + sync   ≤ 1.3 x
//   folder pick of 10,000 entries of 1 KiB files            vs  zip -0 -r -X + sync   ≤ 3 x
//   peak RSS of a fresh host packing the 100 files of N MiB and 100 files of 1 MiB in all:
//   equal (within 10 %); the 10,000-entry tree's is shown beside them
//   file pick of one N MiB file                             vs  cp + sync             ≤ 1.2 x
// Each measure is the best of three alternating rounds, the trees read once beforehand so both
// sides start from a warm cache.
// Run: TARNWICK_CORE_HOST=<test build>/tests/native/core_host/tarnwick_core_host \
//        node bench/folder_transfer/pick_bench.mjs [MiB, default 1024]

import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { closeSync, mkdirSync, openSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { peakRss, reportRatio, timed } from '../support/ratios.mjs';
import { startCoreHost } from '../../tests/web/store/support/core_host.mjs';
import { choose, startDialogScript } from '../../tests/support/dialog_script.mjs';

const mib = Number(process.argv[2] ?? 1024);
const ROUNDS = 3;
const results = [];

const report = (...args) => reportRatio(results, ...args);

function writeFilled(path, bytes, block) {
  const fd = openSync(path, 'w');
  for (let written = 0; written < bytes; written += block.length)
    writeSync(fd, block, 0, Math.min(block.length, bytes - written));
  closeSync(fd);
}

const work = await mkdtemp(join(tmpdir(), 'tarnwick-pick-bench-'));
const dialogs = await startDialogScript();
try {
  const block = randomBytes(1048576);
  const large = join(work, 'Large');
  mkdirSync(large);
  const tiny = join(work, 'Tiny');
  mkdirSync(tiny);
  for (let index = 0; index < 100; index += 1) {
    writeFilled(join(large, `file-${index}.bin`), Math.floor((mib * 1048576) / 100), block);
    writeFilled(join(tiny, `file-${index}.bin`), 10485, block);
  }
  // The root, 99 folders and 9,900 files: 10,000 entries.
  const small = join(work, 'Small');
  for (let folder = 0; folder < 99; folder += 1) {
    mkdirSync(join(small, `d${folder}`), { recursive: true });
    for (let file = 0; file < 100; file += 1) writeFileSync(join(small, `d${folder}`, `f${file}.txt`), block.subarray(file, file + 1024));
  }
  const single = join(work, 'single.bin');
  writeFilled(single, mib * 1048576, block);
  execFileSync('sync');
  // Through a pipe: tar writing to /dev/null itself skips reading the files.
  for (const path of [large, small, single]) execFileSync('sh', ['-c', 'tar -cf - "$1" | wc -c', 'warm', path], { stdio: 'ignore' });

  const host = await startCoreHost({ env: { TARNWICK_TEST_DIALOGS: dialogs.socketPath } });
  const pick = async (command, path) => {
    dialogs.queue(choose(path));
    const record = await host.invoke(command, {});
    await host.invoke('native_file_discard', { request: { handle: record.handle } });
  };
  const bareZip = (tree) => () => {
    const output = join(work, 'bare.zip');
    execFileSync('zip', ['-q', '-0', '-r', '-X', output, tree.split('/').pop()], { cwd: work });
    execFileSync('sync');
    rmSync(output);
  };
  const bareCopy = () => {
    execFileSync('cp', [single, join(work, 'copied.bin')]);
    execFileSync('sync');
    rmSync(join(work, 'copied.bin'));
  };
  // Rounds alternate, so both sides meet the same load and the same pending frees of the disk.
  for (const [what, measure, bare, goal] of [
    [`folder pick of 100 files, ${mib} MiB`, () => pick('native_folder_pick', large), bareZip(large), 1.3],
    ['folder pick of 10,000 entries', () => pick('native_folder_pick', small), bareZip(small), 3],
    [`file pick of ${mib} MiB`, () => pick('native_file_pick', single), bareCopy, 1.2],
  ]) {
    let picked = Infinity;
    let fastest = Infinity;
    for (let round = 0; round < ROUNDS; round += 1) {
      picked = Math.min(picked, await timed(measure));
      fastest = Math.min(fastest, await timed(bare));
    }
    report(what, picked, fastest, goal);
  }
  await host.close();

  const rss = [];
  for (const tree of [large, tiny, small]) {
    const packer = await startCoreHost({ env: { TARNWICK_TEST_DIALOGS: dialogs.socketPath } });
    dialogs.queue(choose(tree));
    await packer.invoke('native_folder_pick', {});
    rss.push(peakRss(packer.pid));
    await packer.close();
  }
  const rssRatio = rss[0] / rss[1];
  results.push(rssRatio <= 1.1);
  const inMib = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;
  console.log(`peak RSS packing 100 files of ${mib} MiB ${inMib(rss[0])}, of 1 MiB ${inMib(rss[1])} = ${rssRatio.toFixed(2)} x (goal equal); 10,000 entries ${inMib(rss[2])}`);
} finally {
  await dialogs.close();
  await rm(work, { recursive: true, force: true });
}
console.log(results.every(Boolean) ? 'goal met' : 'goal missed');
