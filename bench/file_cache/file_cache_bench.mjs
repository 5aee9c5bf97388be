// The native file cache over the core host against bare loops doing the same work:
//   staging  N MiB in 1 MiB pieces (native_file_write)  vs  decode base64 + write + fsync   ≤ 1.5 x
//   reading  N MiB back in 1 MiB pieces (native_file_read)  vs  pread + base64 encode       ≤ 1.5 x
//   peak RSS of the host reading 100 MiB and N MiB: equal (within 10 %)
//   export of N MiB (native_file_export, scripted dialog)  vs  cp + sync                   ≤ 1.3 x
//   pruning 10,000 stale records (native_file_prune_cache)  vs  find -delete of them       ≤ 4 x
// Run: TARNWICK_CORE_HOST=<test build>/tests/native/core_host/tarnwick_core_host \
//        node bench/file_cache/file_cache_bench.mjs [MiB, default 1024]

import { execFileSync } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import { closeSync, fsyncSync, openSync, readSync, writeFileSync, writeSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { peakRss, reportRatio, timed } from '../support/ratios.mjs';
import { startCoreHost } from '../../tests/web/store/support/core_host.mjs';
import { choose, startDialogScript } from '../../tests/support/dialog_script.mjs';

const PIECE = 1048576;
const mib = Number(process.argv[2] ?? 1024);
const pieces = Array.from({ length: 8 }, () => randomBytes(PIECE).toString('base64'));
const piece = (index) => pieces[index % pieces.length];
const results = [];

const report = (...args) => reportRatio(results, ...args);

async function stage(host, count) {
  const { handle } = await host.invoke('native_file_create', {
    request: { name: 'bench.bin', mime: 'application/octet-stream', byteLength: count * PIECE, purpose: 'download' },
  });
  for (let index = 0; index < count; index += 1)
    await host.invoke('native_file_write', { request: { handle, offset: index * PIECE, dataBase64: piece(index) } });
  await host.invoke('native_file_finish', { request: { handle } });
  return handle;
}

async function readAll(host, handle, count) {
  for (let index = 0; index < count; index += 1)
    await host.invoke('native_file_read', { request: { handle, offset: index * PIECE, length: PIECE } });
}

const work = await mkdtemp(join(tmpdir(), 'tarnwick-file-cache-bench-'));
const dialogs = await startDialogScript();
try {
  const host = await startCoreHost({ env: { TARNWICK_TEST_DIALOGS: dialogs.socketPath } });
  let handle;
  const staged = await timed(async () => (handle = await stage(host, mib)));
  const bareFile = join(work, 'bare.bin');
  const bareStaged = await timed(() => {
    const fd = openSync(bareFile, 'w');
    for (let index = 0; index < mib; index += 1) {
      writeSync(fd, Buffer.from(piece(index), 'base64'));
      fsyncSync(fd);
    }
    closeSync(fd);
  });
  report(`staging ${mib} MiB`, staged, bareStaged, 1.5);

  const read = await timed(() => readAll(host, handle, mib));
  const bareRead = await timed(() => {
    const fd = openSync(bareFile, 'r');
    const buffer = Buffer.alloc(PIECE);
    for (let index = 0; index < mib; index += 1) {
      readSync(fd, buffer, 0, PIECE, index * PIECE);
      buffer.toString('base64');
    }
    closeSync(fd);
  });
  report(`reading ${mib} MiB`, read, bareRead, 1.5);

  const target = join(work, 'exported.bin');
  dialogs.queue(choose(target));
  const exported = await timed(() => host.invoke('native_file_export', { request: { handle } }));
  const bareExport = await timed(() => {
    execFileSync('cp', [bareFile, join(work, 'copied.bin')]);
    execFileSync('sync');
  });
  report(`export of ${mib} MiB`, exported, bareExport, 1.3);
  await host.close();

  // Peak memory of a fresh host reading 100 MiB and reading the whole file.
  const rss = [];
  for (const count of [100, mib]) {
    const reader = await startCoreHost();
    const readerHandle = await stage(reader, count);
    await readAll(reader, readerHandle, count);
    rss.push(peakRss(reader.pid));
    await reader.close();
  }
  const rssRatio = rss[1] / rss[0];
  results.push(rssRatio <= 1.1);
  console.log(`peak RSS reading 100 MiB ${(rss[0] / 1048576).toFixed(1)} MiB, ${mib} MiB ${(rss[1] / 1048576).toFixed(1)} MiB = ${rssRatio.toFixed(2)} x (goal equal)`);

  // 10,000 stale records of another session, then the same files again for find -delete.
  const pruner = await startCoreHost();
  const prunerMedia = join(pruner.dataHome, 'app.tarnwick.notes', 'native-media');
  // The store's folder exists once the host has answered a first call.
  await pruner.invoke('native_file_prune_cache', { request: { referencedHandles: [] } });
  const leftovers = (folder) => {
    const old = Date.now() - 48 * 3600 * 1000;
    for (let index = 0; index < 10_000; index += 1) {
      const id = randomUUID();
      const record = { handle: id, name: 'chunk', mime: 'application/octet-stream', byteLength: 16, owned: true, complete: true, cachePurpose: 'chunk', cacheCreatedAt: old, cacheSessionId: randomUUID() };
      writeFileSync(join(folder, `${id}.json`), JSON.stringify(record));
      writeFileSync(join(folder, `${id}.bin`), 'sixteen bytes!!!');
    }
  };
  leftovers(prunerMedia);
  let answer;
  const pruned = await timed(async () => (answer = await pruner.invoke('native_file_prune_cache', { request: { referencedHandles: [] } })));
  if (answer.prunedHandles.length !== 10_000) throw new Error(`pruned ${answer.prunedHandles.length}`);
  await pruner.close();
  const bareFolder = join(work, 'bare-prune');
  execFileSync('mkdir', [bareFolder]);
  leftovers(bareFolder);
  const barePruned = await timed(() => execFileSync('find', [bareFolder, '-name', '*-*', '-delete']));
  report('pruning 10,000 records', pruned, barePruned, 4);
} finally {
  await dialogs.close();
  await rm(work, { recursive: true, force: true });
}
console.log(results.every(Boolean) ? 'goal met' : 'goal missed');
