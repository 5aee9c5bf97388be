// The native queue workers over the core host against curl, both on the loopback test relay:
//   a MiB-sized upload (default 1024) of the cache's chunk files through the upload worker
//   against one curl run PUTting the same chunk files after the same create     ≤ 1.3 x
//   its download through the download worker against one curl run GETting the same chunks
//   into files and `sync` of them                                                ≤ 1.3 x
//   peak RSS of a fresh host moving 64 MiB and MiB up and down: within four chunks (32 MiB)
//   of its own idle RSS
//   host CPU with empty queues, then with 100 uploads each told to wait ten minutes:
//   under 1 % of a core over `seconds` (default 30) each
// The speed pairs run `rounds` times (default 3), the two sides alternating which goes first;
// each round prints its ratio and the load average, and the median ratio counts.
// Run: TARNWICK_CORE_HOST=<test build>/tests/native/core_host/tarnwick_core_host \
//        node bench/relay_queue/native_transfer_bench.mjs [MiB] [seconds] [rounds]

import { execFile } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { peakRss, timed } from '../support/ratios.mjs';
import { startTestServer } from '../../tests/server/test_server.mjs';
import { startCoreHost } from '../../tests/web/store/support/core_host.mjs';
import {
  T,
  V,
  descriptorOf,
  envelopes,
  mediaDir,
  until,
  uploadRequest,
  writeChunks,
} from '../../tests/web/relay_queue/support/queue_fixtures.mjs';

// The relay runs in this process: curl must not block its event loop.
const run = promisify(execFile);
const MIB = 1048576;
const mib = Number(process.argv[2] ?? 1024);
const seconds = Number(process.argv[3] ?? 30);
const rounds = Number(process.argv[4] ?? 3);
const results = [];

const server = await startTestServer({ tokens: [T] });
const D = `${server.url}/api/transfers`;
const headers = ['-H', `Authorization: Bearer ${T}`, '-H', `X-Tarnwick-Vault: ${V}`];
const work = await mkdtemp(join(tmpdir(), 'tarnwick-transfer-bench-'));
// The relay's log keeps every body; a gigabyte of them is no part of either side.
const forgetLog = () => (server.log.length = 0);

// A poll every 20 ms for up to an hour: the state is reached by the workers themselves.
const reaches = (host, queue, id, states) =>
  until(
    async () => {
      const item = (await host.invoke(`native_${queue}_list`)).find((entry) => entry.id === id);
      return item && states.includes(item.state) ? item : undefined;
    },
    { tries: 180_000, what: `${queue} ${id} in ${states}` },
  );

async function scoped(options) {
  const host = await startCoreHost(options);
  for (const queue of ['upload', 'download'])
    await host.invoke(`native_${queue}_set_scope`, { request: { destination: D, vaultId: V } });
  return host;
}

/** Chunk files of `bytes` in the host's cache: their handles and paths. */
async function chunkFiles(host, bytes) {
  const media = mediaDir(host);
  const handles = await writeChunks(media, bytes);
  return { handles, files: handles.map((handle) => join(media, `${handle}.bin`)) };
}

/** Uploads `bytes` through the worker: the time from the enqueue to "uploaded". */
async function nativeUpload(host, bytes) {
  const id = randomUUID();
  const { handles } = await chunkFiles(host, bytes);
  const request = uploadRequest(id, handles, bytes, D);
  let done;
  const ms = await timed(async () => {
    await host.invoke('native_upload_enqueue', { request });
    done = await reaches(host, 'upload', id, ['uploaded', 'blocked']);
  });
  if (done.state !== 'uploaded') throw new Error(`upload ${done.state}: ${done.lastError}`);
  forgetLog();
  await drop(id);
  return ms;
}

/** Seeds the relay with `bytes` of chunks and downloads them through the worker. */
async function nativeDownload(host, bytes, id = randomUUID()) {
  if (!server.relay.file(V, id)) server.relay.seed(V, descriptorOf(id, bytes), envelopes(bytes));
  let done;
  const ms = await timed(async () => {
    await host.invoke('native_download_enqueue', {
      request: { descriptor: descriptorOf(id, bytes), destination: D, vaultId: V, serverToken: T, requested: true },
    });
    done = await reaches(host, 'download', id, ['downloaded', 'blocked']);
  });
  if (done.state !== 'downloaded') throw new Error(`download ${done.state}: ${done.lastError}`);
  forgetLog();
  return ms;
}

// The relay keeps chunks in memory: a round's gigabytes go once measured.
const drop = (id) =>
  fetch(`${D}/${id}`, { method: 'DELETE', headers: { authorization: `Bearer ${T}`, 'x-tarnwick-vault': V } }).then(
    (response) => {
      if (!response.ok) throw new Error(`delete ${id}: ${response.status}`);
    },
  );

const relayFetch = (path, body) =>
  fetch(`${server.url}${path}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${T}`, 'x-tarnwick-vault': V, 'content-type': 'application/json' },
    body: JSON.stringify(body),
  }).then((response) => {
    if (!response.ok) throw new Error(`${path}: ${response.status}`);
  });

/** The same chunk files PUT by one curl run (one connection), between the same create and complete. */
async function curlUpload(files, bytes) {
  const id = randomUUID();
  const ms = await timed(async () => {
    await relayFetch('/api/transfers', descriptorOf(id, bytes));
    const pairs = files.flatMap((file, index) => ['-T', file, `${D}/${id}/chunks/${index}`]);
    await run('curl', ['-sS', '--fail', '-o', '/dev/null', ...headers, '-H', 'Expect:', '-H', 'Content-Type: application/octet-stream', ...pairs], { maxBuffer: 64 * MIB });
    await relayFetch(`/api/transfers/${id}/complete`, {});
  });
  const held = server.relay.summary(server.relay.file(V, id));
  if (held.status !== 'ready' || Object.keys(held.chunks).length !== files.length)
    throw new Error(`curl upload left ${held.status} with ${Object.keys(held.chunks).length} chunks`);
  forgetLog();
  await drop(id);
  return ms;
}

/** The chunks of `id` fetched by one curl run into files, then made durable as the worker does. */
async function curlDownload(id, bytes) {
  const count = Math.ceil(bytes / (8 * MIB));
  const files = Array.from({ length: count }, (_, index) => join(work, `${id}.${index}`));
  const pairs = files.flatMap((file, index) => [`${D}/${id}/chunks/${index}`, '-o', file]);
  const ms = await timed(async () => {
    await run('curl', ['-sS', '--fail', ...headers, ...pairs]);
    await run('sync', files);
  });
  forgetLog();
  await Promise.all(files.map((file) => rm(file, { force: true })));
  return ms;
}

const currentRss = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
const cpuTicks = (pid) => {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
};
/** The share of one core the host uses over `seconds`. */
async function cpuShare(host) {
  const before = cpuTicks(host.pid);
  const start = performance.now();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const elapsed = (performance.now() - start) / 1000;
  return (cpuTicks(host.pid) - before) / 100 / elapsed;
}

try {
  // 1. Speed: the worker and curl each way on the same relay and the same bytes.
  // The machine is shared: each round alternates which side goes first, and the median counts.
  const bytes = mib * MIB;
  const host = await scoped();
  const idle = currentRss(host.pid);
  const ratios = { upload: [], download: [] };
  const load = () => loadavg().map((value) => value.toFixed(1)).join(' ');
  for (let round = 0; round < rounds; round += 1) {
    const nativeFirst = round % 2 === 1;
    const pair = async (native, bare) =>
      nativeFirst ? [await native(), await bare()] : [await bare(), await native()].reverse();
    const { files } = await chunkFiles(host, bytes);
    const [up, curlUp] = await pair(() => nativeUpload(host, bytes), () => curlUpload(files, bytes));
    ratios.upload.push(up / curlUp);
    console.log(`round ${round + 1} upload of ${mib} MiB: ${up.toFixed(0)} ms against ${curlUp.toFixed(0)} ms = ${(up / curlUp).toFixed(2)} x (load ${load()})`);
    const id = randomUUID();
    server.relay.seed(V, descriptorOf(id, bytes), envelopes(bytes));
    const [down, curlDown] = await pair(() => nativeDownload(host, bytes, id), () => curlDownload(id, bytes));
    await drop(id);
    ratios.download.push(down / curlDown);
    console.log(`round ${round + 1} download of ${mib} MiB: ${down.toFixed(0)} ms against ${curlDown.toFixed(0)} ms = ${(down / curlDown).toFixed(2)} x (load ${load()})`);
  }
  for (const [way, list] of Object.entries(ratios)) {
    const median = [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
    results.push(median <= 1.3);
    console.log(`${way} of ${mib} MiB: median ${median.toFixed(2)} x curl over ${list.length} rounds (goal 1.3 x)`);
  }
  const peaks = [{ mib, idle, peak: peakRss(host.pid) }];
  await host.close();

  // 2. Peak RSS of a fresh host moving 64 MiB each way.
  const small = await scoped();
  const smallIdle = currentRss(small.pid);
  await nativeUpload(small, 64 * MIB);
  await nativeDownload(small, 64 * MIB);
  peaks.unshift({ mib: 64, idle: smallIdle, peak: peakRss(small.pid) });
  await small.close();
  for (const { mib: size, idle: at, peak } of peaks) {
    const growth = (peak - at) / MIB;
    results.push(growth <= 32);
    console.log(`peak RSS moving ${size} MiB up and down: ${(peak / MIB).toFixed(1)} MiB, ${growth.toFixed(1)} MiB over idle ${(at / MIB).toFixed(1)} MiB (goal at most 32 MiB)`);
  }

  // 3. CPU of a waiting host: empty queues, then 100 uploads the relay told to wait ten minutes.
  const waiting = await scoped();
  const empty = await cpuShare(waiting);
  server.fault({ method: 'POST', path: '/api/transfers', status: 429, headers: { 'Retry-After': '600' }, body: { code: 'slow_down' }, times: Infinity });
  const media = mediaDir(waiting);
  for (let index = 0; index < 100; index += 1) {
    const handles = await writeChunks(media, MIB);
    await waiting.invoke('native_upload_enqueue', { request: uploadRequest(randomUUID(), handles, MIB, D) });
  }
  await until(() => server.requestsTo('/api/transfers', 'POST').length >= 100, { tries: 30_000, what: '100 creates told to wait' });
  const held = await cpuShare(waiting);
  await waiting.close();
  for (const [what, share] of [['empty queues', empty], ['100 uploads waiting ten minutes', held]]) {
    results.push(share < 0.01);
    console.log(`host CPU over ${seconds} s with ${what}: ${(share * 100).toFixed(2)} % of a core (goal under 1 %)`);
  }
} finally {
  await server.close();
  await rm(work, { recursive: true, force: true });
}
console.log(results.every(Boolean) ? 'goal met' : 'goal missed');
