// node --expose-gc bench/folder_transfer/folder_pack_bench.mjs [MiB] [small files] [rounds]
//
// The interface's folder packing: a tree of 100 files (1 GiB by default) and a tree of small
// files, as many as a folder may hold (9,989 in 10 folders), their entries reading from the
// disk, packed and then read whole in 8 MiB ranges, against `zip -0 -r -X` of the same trees
// in the same run (best of the rounds, alternating).
// Every byte is read and hashed twice, so the goals are within 3 x and 4 x. Heap growth while
// a packed folder is held must stay bounded by its headers and block hashes, not its data.
// Then the same large tree in Chromium over origin-private files, reported against Node.

import { spawnSync } from 'node:child_process';
import { randomFillSync } from 'node:crypto';
import {
  closeSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { launchChromium } from '../../tests/e2e/browser/support/chromium.mjs';
import { sourceDir, startStaticServer } from '../../tests/e2e/browser/support/static_server.mjs';
import { packFolderAsZip } from '../../web/src/folder_transfer/folder_zip.js';

const MIB = 1024 * 1024;
const RANGE = 8 * MIB;
const totalMib = Number(process.argv[2] ?? 1024);
// 9,989 files in 10 folders and the root: the 10,000 entries a folder may hold.
const smallFiles = Number(process.argv[3] ?? 9_989);
const rounds = Number(process.argv[4] ?? 2);
const gc = globalThis.gc ?? (() => {});
if (!globalThis.gc) console.log('(run with --expose-gc for the heap figures)');

const scratch = mkdtempSync(path.join(tmpdir(), 'tarnwick-pack-bench-'));

function writeTree(name, count, size) {
  const root = path.join(scratch, name);
  const piece = Buffer.alloc(Math.min(size, 4 * MIB));
  for (let i = 0; i < count; i += 1) {
    const folder = path.join(root, `part${i % 10}`);
    mkdirSync(folder, { recursive: true });
    const file = path.join(folder, `file${i}.bin`);
    writeFileSync(file, '');
    for (let done = 0; done < size; done += piece.length) {
      randomFillSync(piece);
      writeFileSync(file, piece.subarray(0, Math.min(piece.length, size - done)), { flag: 'a' });
    }
  }
  return root;
}

/** Entries over the files of a tree on disk, each read opening its file. */
function diskEntries(root) {
  const base = path.dirname(root);
  const entries = [];
  // Walked synchronously, as zip walks it.
  const walk = (folder) => {
    for (const item of readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, item.name);
      if (item.isDirectory()) walk(full);
      else {
        const { size } = statSync(full);
        entries.push({
          path: path.relative(base, full),
          directory: false,
          byteLength: size,
          // Synchronous reads, as zip makes them: no thread-pool round trips per block.
          read(start, end) {
            const fd = openSync(full, 'r');
            try {
              const buffer = Buffer.allocUnsafe(end - start);
              return buffer.subarray(0, readSync(fd, buffer, 0, end - start, start));
            } finally {
              closeSync(fd);
            }
          },
        });
      }
    }
  };
  walk(root);
  return entries;
}

async function packAndRead(root) {
  const started = performance.now();
  const packed = await packFolderAsZip({
    name: path.basename(root),
    entries: diskEntries(root),
  });
  for (let start = 0; start < packed.byteLength; start += RANGE) {
    await packed.read(start, Math.min(start + RANGE, packed.byteLength));
  }
  return { ms: performance.now() - started, packed };
}

function zipStored(root) {
  const out = path.join(scratch, 'bare.zip');
  rmSync(out, { force: true });
  const started = performance.now();
  const run = spawnSync('zip', ['-0', '-r', '-X', '-q', out, path.basename(root)], {
    cwd: path.dirname(root),
  });
  if (run.status !== 0) throw new Error(`zip failed: ${run.stderr}`);
  const ms = performance.now() - started;
  rmSync(out, { force: true });
  return ms;
}

async function heapNow() {
  // Large buffers are freed a turn after the collection that finds them.
  for (let i = 0; i < 3; i += 1) {
    gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
  const { heapUsed, arrayBuffers } = process.memoryUsage();
  return heapUsed + arrayBuffers;
}

async function compare(label, root, goal) {
  let ours = Infinity;
  let bare = Infinity;
  for (let round = 0; round < rounds; round += 1) {
    bare = Math.min(bare, zipStored(root));
    ours = Math.min(ours, (await packAndRead(root)).ms);
  }
  const before = await heapNow();
  const { packed } = await packAndRead(root);
  const growth = (await heapNow()) - before;
  const blocks = Math.ceil(packed.byteLength / MIB) + packed.folder.entryCount;
  const metadata = 22 + 76 * packed.folder.entryCount;
  // Headers, one hash text per MiB, and per entry its records: the caller's entry object and
  // reader, which the packed folder holds, and the packer's own (path, checksum, segments).
  const heapBound = 4 * MIB + 2 * metadata + 200 * blocks + 1536 * packed.folder.entryCount;
  const ratio = ours / bare;
  console.log(
    `${label}: pack + read ${ours.toFixed(0)} ms, zip -0 ${bare.toFixed(0)} ms, ` +
      `${ratio.toFixed(2)} x (goal ${goal} x); heap held ${(growth / MIB).toFixed(1)} MiB ` +
      `(bound ${(heapBound / MIB).toFixed(1)} MiB, data ${(packed.byteLength / MIB).toFixed(0)} MiB)`,
  );
  return { ms: ours, met: ratio <= goal && (globalThis.gc === undefined || growth <= heapBound) };
}

async function chromiumRun(count, size) {
  const site = await startStaticServer(sourceDir, {
    pages: { '/': '<!doctype html><body></body>' },
  });
  const browser = await launchChromium();
  try {
    const page = await browser.context.newPage();
    await page.goto(`${site.origin}/`);
    return await page.evaluate(
      async ({ count, size, rounds }) => {
        const { readPickedDirectory } = await import('/folder_transfer/folder_readers.js');
        const { packFolderAsZip } = await import('/folder_transfer/folder_zip.js');
        const root = await navigator.storage.getDirectory();
        const tree = await root.getDirectoryHandle('Tree', { create: true });
        const piece = new Uint8Array(4 * 1024 * 1024);
        for (let i = 0; i < count; i += 1) {
          const folder = await tree.getDirectoryHandle(`part${i % 10}`, { create: true });
          const writable = await (
            await folder.getFileHandle(`file${i}.bin`, { create: true })
          ).createWritable();
          for (let done = 0; done < size; done += piece.length) {
            for (let at = 0; at < piece.length; at += 65536) {
              crypto.getRandomValues(piece.subarray(at, at + 65536));
            }
            await writable.write(piece.subarray(0, Math.min(piece.length, size - done)));
          }
          await writable.close();
        }
        let best = Infinity;
        for (let round = 0; round < rounds; round += 1) {
          const started = performance.now();
          const packed = await packFolderAsZip(await readPickedDirectory(tree));
          for (let start = 0; start < packed.byteLength; start += 8 * 1024 * 1024) {
            await packed.read(start, Math.min(start + 8 * 1024 * 1024, packed.byteLength));
          }
          best = Math.min(best, performance.now() - started);
        }
        return best;
      },
      { count, size, rounds },
    );
  } finally {
    await browser.close();
    await site.close();
  }
}

try {
  const largeSize = Math.floor((totalMib * MIB) / 100);
  const large = await compare(
    `${totalMib} MiB in 100 files`,
    writeTree('Large', 100, largeSize),
    3,
  );
  const small = await compare(
    `${smallFiles} small files`,
    writeTree('Small', smallFiles, 4096 + 17),
    4,
  );
  rmSync(scratch, { recursive: true, force: true });
  const browserMs = await chromiumRun(100, largeSize);
  console.log(
    `Chromium over origin-private files, ${totalMib} MiB: ${browserMs.toFixed(0)} ms, ` +
      `${(browserMs / large.ms).toFixed(2)} x the Node run`,
  );
  console.log(large.met && small.met ? 'goal met' : 'goal missed');
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
