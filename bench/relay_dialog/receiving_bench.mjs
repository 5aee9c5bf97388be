// A relay file from the press of "下载" on its card to saved (the native queue's download, the
// page's verifying and decrypting into the download file, the scripted save dialog and its
// copy) in the desktop app, against its floor measured in the same run:
//   floor = the native download of the same chunks alone (core host, enqueue to "downloaded")
//         + the serialised cache writes the download file needs (one base64 decode, write and
//           fsync per 1 MiB piece, one after another, Node on the same disk).
// Rounds alternate which side goes first; min and median of the paired ratios. The relay is
// pre-filled (sealed in Node, seeded into the loopback test relay).          goal ≤ 2 x the floor
// Then the peak memory of all the app's processes (the app, its web and network processes,
// summed, /proc sampled every 50 ms) while it receives each of the sizes, against the same sum
// idle just before the press.                           goal: within 160 MiB of idle, not growing
// Where the time goes: the page's clock per phase of each round (press, chunks held, verifying,
// ready, saved), how long after the native queue stored the last chunk the dialog saw it (its
// refresh rides the 1000 ms tick, at most once a second) and the ratio less that wait (no goal),
// and per 8 MiB chunk in the same web view the parts of verifying done bare (the native reads,
// SHA-256, AES-GCM opening, base64, the native writes).
// Run: TARNWICK_BUILD_DIR=build/test \
//        TARNWICK_CORE_HOST=build/test/tests/native/core_host/tarnwick_core_host \
//        xvfb-run -a -s "-screen 0 1600x1200x24" node bench/relay_dialog/receiving_bench.mjs \
//        [MiB] [rounds] [memory sizes in MiB, comma-separated; 2048 means 1,999,999,999 bytes]

import { createHash, randomFillSync, randomUUID } from 'node:crypto';
import { spawn } from 'node:child_process';
import { closeSync, fsyncSync, openSync, writeSync } from 'node:fs';
import { mkdtemp, open, rm, stat } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';

import { sampleMemory } from '../support/process_memory.mjs';
import { timed } from '../support/ratios.mjs';
import {
  sealTransferChunk,
  sealTransferMetadata,
  sha256Hex,
} from '../../web/src/relay/relay_envelope.js';
import { RELAY_CHUNK_SIZE } from '../../web/src/relay/relay_shape.js';
import { vaultIdForKey } from '../../web/src/vault/vault_key.js';
import { startTestServer } from '../../tests/server/test_server.mjs';
import { choose } from '../../tests/support/dialog_script.mjs';
import { pressCardButton } from '../../tests/e2e/desktop/support/page_input.mjs';
import { startConfiguredDevice } from '../../tests/e2e/desktop/support/relay_device.mjs';
import { waitFor } from '../../tests/e2e/desktop/support/webdriver.mjs';
import { startCoreHost } from '../../tests/web/store/support/core_host.mjs';
import { until } from '../../tests/web/relay_queue/support/queue_fixtures.mjs';

const MIB = 1048576;
const PIECE = MIB;
const MAX_BYTES = 1_999_999_999;
const mib = Number(process.argv[2] ?? 1024);
const rounds = Number(process.argv[3] ?? 2);
const memorySizes = (process.argv[4] ?? '256,2048').split(',').filter(Boolean).map(Number);
const sizeOf = (m) => Math.min(m * MIB, MAX_BYTES);
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const TOKEN = 'relay-token';
const HOUR = 3_600_000;
const GOAL_RATIO = 2;
const GOAL_MEMORY_MIB = 160;

const server = await startTestServer({ tokens: [TOKEN] });
const config = { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY };
const destination = `${server.url}/api/transfers`;
const vaultId = await vaultIdForKey(KEY);
// The relay's log keeps every body; they are no part of either side.
const forgetting = setInterval(() => (server.log.length = 0), 1000);
const work = await mkdtemp(join(tmpdir(), 'tarnwick-receiving-bench-'));
const loads = [];
const noteLoad = () => loads.push(loadavg()[0]);

/** Seals `byteLength` bytes of random chunks as one relay file and puts it on the relay. */
async function seedRelayFile(byteLength, name) {
  const id = randomUUID();
  const shape = {
    id,
    kind: 'transfer',
    byteLength,
    chunkSize: RELAY_CHUNK_SIZE,
    chunkCount: Math.ceil(byteLength / RELAY_CHUNK_SIZE),
  };
  const whole = createHash('sha256');
  const envelopes = [];
  const chunkHashes = [];
  const plain = new Uint8Array(RELAY_CHUNK_SIZE);
  for (let index = 0; index < shape.chunkCount; index += 1) {
    const part = plain.subarray(
      0,
      Math.min(RELAY_CHUNK_SIZE, byteLength - index * RELAY_CHUNK_SIZE),
    );
    randomFillSync(part);
    whole.update(part);
    envelopes.push(await sealTransferChunk(part, shape, KEY, index));
    chunkHashes.push(await sha256Hex(part));
  }
  const metadata = {
    version: 1,
    name,
    mime: 'application/octet-stream',
    createdAt: Date.now(),
    durationMs: null,
    chunkHashes,
  };
  const descriptor = {
    ...shape,
    encryptedMetadata: await sealTransferMetadata(metadata, shape, KEY),
  };
  server.relay.seed(vaultId, descriptor, envelopes);
  return { id, descriptor, sha256: whole.digest('hex') };
}

/** The relay keeps chunks in memory: a round's gigabytes go once measured. */
async function dropRelayFile(id) {
  const response = await fetch(`${destination}/${id}`, {
    method: 'DELETE',
    headers: { authorization: `Bearer ${TOKEN}`, 'x-tarnwick-vault': vaultId },
  });
  if (!response.ok) throw new Error(`delete ${id}: ${response.status}`);
}

// --- memory of all the app's processes ---------------------------------------------------

/** The summed resident memory of the app's process tree, sampled until stopped: its peak and
 * mean, and each process's own peak. */
function sampleTreeMemory(root) {
  const sampler = sampleMemory(root);
  return {
    async stop() {
      const samples = await sampler.stop();
      const perProcess = {};
      for (const { each } of samples) {
        for (const { pid, name, bytes } of each) {
          const key = `${name} ${pid}`;
          perProcess[key] = Math.max(perProcess[key] ?? 0, bytes);
        }
      }
      const sums = samples.map((sample) => sample.bytes);
      return {
        peak: Math.max(0, ...sums),
        mean: sums.reduce((a, b) => a + b, 0) / Math.max(1, sums.length),
        processes: sampler.processes(),
        perProcess,
      };
    },
  };
}

// --- the app's side ------------------------------------------------------------------------

// BENCH_APP_ENV="NAME=value,...": more of the app's environment (e.g. malloc settings to try).
const appEnv = Object.fromEntries(
  (process.env.BENCH_APP_ENV ?? '')
    .split(',')
    .filter(Boolean)
    .map((pair) => pair.split('=')),
);
const device = await startConfiguredDevice(config, { env: appEnv });
await device.open('#open-transfers');
// Every change of the card's and the status line's texts, on the page's clock.
await device.session.executeScript(`
  window.__bench = { id: null, clicks: [], changes: [] };
  document.addEventListener('click', () => window.__bench.clicks.push(performance.now()), true);
  const status = document.getElementById('utility-status');
  let last = '';
  new MutationObserver(() => {
    const id = window.__bench.id;
    if (!id) return;
    const card = document.querySelector('article[data-transfer-id="' + id + '"]');
    const text = (card ? card.textContent : '') + ' | ' + status.textContent;
    if (text !== last) window.__bench.changes.push([performance.now(), text]);
    last = text;
  }).observe(document.body, { childList: true, characterData: true, subtree: true });`);

const recordOf = async (id) => (await device.records()).find((record) => record.id === id);

async function streamHash(path) {
  const hash = createHash('sha256');
  const file = await open(path);
  for await (const piece of file.createReadStream({ highWaterMark: 8 * MIB })) hash.update(piece);
  return hash.digest('hex');
}

/** One file received through the dialog: the time from the press to saved, phases, memory. */
async function throughDialog(byteLength) {
  const name = `received-${randomUUID().slice(0, 8)}.bin`;
  const seeded = await seedRelayFile(byteLength, name);
  const { id } = seeded;
  const target = join(work, name);
  try {
    await device.session.executeScript(
      'window.__bench.id = arguments[0]; window.__bench.changes = []; window.__bench.clicks = [];',
      [id],
    );
    // The card shows once the dialog's listing has it.
    await waitFor(
      () =>
        device.session.executeScript(
          `const card = document.querySelector('article[data-transfer-id="' + arguments[0] + '"]');
           return Boolean(card && [...card.querySelectorAll('button')].some((b) => b.textContent === '下载' && !b.disabled));`,
          [id],
        ),
      { timeoutMs: 120_000, intervalMs: 250, what: 'the card of the seeded file' },
    );
    const pid = await device.pid();
    const idleSampler = sampleTreeMemory(pid);
    await new Promise((resolve) => setTimeout(resolve, 2000));
    const idle = await idleSampler.stop();
    device.dialogs.queue(choose(target));
    // BENCH_STRACE=<file>: a system call timeline of the app's process over the round.
    const tracer = process.env.BENCH_STRACE
      ? spawn(
          'strace',
          [
            '-f',
            '-tt',
            '-e',
            'trace=pwrite64,write,fsync,fdatasync,pread64,openat',
            '-o',
            process.env.BENCH_STRACE,
            '-p',
            String(pid),
          ],
          { stdio: 'ignore' },
        )
      : null;
    if (tracer) await new Promise((resolve) => setTimeout(resolve, 1000));
    const sampler = sampleTreeMemory(pid);
    const start = performance.now();
    await pressCardButton(device.session, id, '下载', { timeoutMs: 120_000, intervalMs: 250 });
    let saved;
    await waitFor(
      async () => {
        const record = await recordOf(id);
        if (record?.downloadState === 'blocked')
          throw new Error(`download blocked: ${record.downloadLastError}`);
        if (record?.downloadState !== 'saved') return false;
        saved = performance.now();
        return (await stat(target).catch(() => null))?.size === byteLength;
      },
      { timeoutMs: HOUR, intervalMs: 100, what: 'the file saved' },
    );
    const memory = await sampler.stop();
    tracer?.kill('SIGINT');
    const outside = saved - start;
    const page = await device.session.executeScript(
      'return { ...window.__bench, timeOrigin: performance.timeOrigin };',
    );
    // The native queue stamps its record when the last chunk is stored; the page takes it over.
    const finishedAt = (await recordOf(id))?.downloadUpdatedAt;
    if ((await streamHash(target)) !== seeded.sha256)
      throw new Error('the saved copy differs from the file sent');
    const perProcess = Object.entries(memory.perProcess).map(
      ([name, bytes]) => `${name} ${MiBtext(idle.perProcess[name] ?? 0)} -> ${MiBtext(bytes)}`,
    );
    return {
      outside,
      page: phasesOf(page),
      finishedAt,
      idle: idle.mean,
      peak: memory.peak,
      processes: memory.processes,
      perProcess,
      seeded,
    };
  } finally {
    await rm(target, { force: true });
    await dropRelayFile(id).catch(() => {});
  }
}

/** Phases on the page's clock: the press, every chunk held, verified (the save dialog), saved. */
function phasesOf({ clicks, changes, timeOrigin }) {
  const press = clicks[0];
  const firstWith = (pattern) => changes.find(([, text]) => pattern.test(text))?.[0];
  const held = firstWith(/已接收/);
  const verified = firstWith(/等待另存位置/);
  const saved = firstWith(/文件已另存|已另存到本机/);
  return { press, held, verified, saved, changes, timeOrigin };
}

// --- the floor -----------------------------------------------------------------------------

/** The native queue alone fetching the same chunks into cache files: enqueue to "downloaded". */
async function nativeDownloadAlone(descriptor) {
  const host = await startCoreHost();
  try {
    await host.invoke('native_download_set_scope', { request: { destination, vaultId } });
    return await timed(async () => {
      await host.invoke('native_download_enqueue', {
        request: { descriptor, destination, vaultId, serverToken: TOKEN, requested: true },
      });
      await until(
        async () => {
          const item = (await host.invoke('native_download_list')).find(
            (entry) => entry.id === descriptor.id,
          );
          if (item?.state === 'blocked')
            throw new Error(`native download blocked: ${item.lastError}`);
          return item?.state === 'downloaded' ? item : undefined;
        },
        { tries: 3_600_000, pauseMs: 20, what: 'the native download' },
      );
    });
  } finally {
    await host.close();
  }
}

/** The download file's serialised writes: per 1 MiB piece a base64 decode, a write and an fsync. */
function serialisedWrites(byteLength) {
  const piece = Buffer.alloc(PIECE);
  randomFillSync(piece);
  const text = piece.toString('base64');
  const path = join(work, `writes-${randomUUID()}.bin`);
  const start = performance.now();
  const fd = openSync(path, 'w', 0o600);
  try {
    for (let offset = 0; offset < byteLength; offset += PIECE) {
      const bytes = Buffer.from(text, 'base64');
      writeSync(fd, bytes, 0, Math.min(PIECE, byteLength - offset), offset);
      fsyncSync(fd);
    }
  } finally {
    closeSync(fd);
  }
  const ms = performance.now() - start;
  return rm(path, { force: true }).then(() => ms);
}

async function floorOf(byteLength) {
  const seeded = await seedRelayFile(byteLength, 'floor.bin');
  try {
    const download = await nativeDownloadAlone(seeded.descriptor);
    const writes = await serialisedWrites(byteLength);
    return { download, writes, total: download + writes };
  } finally {
    await dropRelayFile(seeded.id).catch(() => {});
  }
}

// --- the parts of verifying, bare, in the same web view -------------------------------------

/** Per 8 MiB chunk in the app's page: native reads, SHA-256, AES-GCM open, base64, writes. */
async function pageParts() {
  return device.session.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const bridge = globalThis.__TARNWICK_SHELL__;
      const call = (command, request) => bridge.invoke(command, { request });
      const CHUNK = 8 * 1048576, PIECE = 1048576;
      // The page's own codec: the engine's where it has one.
      const toB64 = (bytes) => { if (bytes.toBase64) return bytes.toBase64(); let s = ''; for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)); return btoa(s); };
      const fromB64 = (text) => { if (Uint8Array.fromBase64) return Uint8Array.fromBase64(text); const s = atob(text); const out = new Uint8Array(s.length); for (let i = 0; i < s.length; i += 1) out[i] = s.charCodeAt(i); return out; };
      const plain = crypto.getRandomValues(new Uint8Array(65536));
      const envelope = new Uint8Array(CHUNK + 32);
      for (let i = 0; i < envelope.length; i += plain.length) envelope.set(plain.subarray(0, Math.min(plain.length, envelope.length - i)), i);
      const key = await crypto.subtle.importKey('raw', crypto.getRandomValues(new Uint8Array(32)), 'AES-GCM', false, ['encrypt', 'decrypt']);
      const iv = crypto.getRandomValues(new Uint8Array(12));
      const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv, additionalData: new Uint8Array(8) }, key, envelope.subarray(16, 16 + CHUNK)));
      const t = { ['(base64 by the engine: ' + Boolean(Uint8Array.fromBase64) + ', into place: ' + Boolean(Uint8Array.prototype.setFromBase64) + ')']: 0 };
      const time = async (name, run) => { const s = performance.now(); const v = await run(); t[name] = (t[name] ?? 0) + performance.now() - s; return v; };
      const input = await call('native_file_create', { name: 'bench-in.bin', mime: 'application/octet-stream', byteLength: CHUNK + 32, purpose: 'download' });
      for (let o = 0; o < CHUNK + 32; o += PIECE) await call('native_file_write', { handle: input.handle, offset: o, dataBase64: toB64(envelope.subarray(o, o + PIECE)) });
      await call('native_file_finish', { handle: input.handle });
      const output = await call('native_file_create', { name: 'bench-out.bin', mime: 'application/octet-stream', byteLength: CHUNK, purpose: 'download' });
      const texts = await time('read 8 pieces one by one (channel)', async () => {
        const all = [];
        for (let o = 0; o < CHUNK + 32; o += PIECE) all.push((await call('native_file_read', { handle: input.handle, offset: o, length: Math.min(PIECE, CHUNK + 32 - o) })).dataBase64);
        return all;
      });
      await time('read 9 pieces 4 at a time (channel)', async () => {
        let next = 0; const lanes = [];
        for (let l = 0; l < 4; l += 1) lanes.push((async () => { while (next < CHUNK + 32) { const o = next; next += PIECE; await call('native_file_read', { handle: input.handle, offset: o, length: Math.min(PIECE, CHUNK + 32 - o) }); } })());
        await Promise.all(lanes);
      });
      await time('base64 decode of the reads', async () => texts.map(fromB64));
      await time('SHA-256 of the envelope', () => crypto.subtle.digest('SHA-256', envelope));
      const opened = new Uint8Array(await time('AES-GCM open', () => crypto.subtle.decrypt({ name: 'AES-GCM', iv, additionalData: new Uint8Array(8) }, key, sealed)));
      await time('SHA-256 of the plaintext', () => crypto.subtle.digest('SHA-256', opened));
      const pieces = await time('base64 encode of the writes', async () => { const all = []; for (let o = 0; o < CHUNK; o += PIECE) all.push(toB64(opened.subarray(o, o + PIECE))); return all; });
      await time('write 8 pieces in order (channel, flushed)', async () => { for (let i = 0; i < pieces.length; i += 1) await call('native_file_write', { handle: output.handle, offset: i * PIECE, dataBase64: pieces[i] }); });
      // Both at once, as the pipeline asks for them: the next chunk's reads beside this one's writes.
      const again = await call('native_file_create', { name: 'bench-out.bin', mime: 'application/octet-stream', byteLength: CHUNK, purpose: 'download' });
      await time('the reads (4 at a time) beside the writes', async () => {
        let next = 0; const lanes = [];
        for (let l = 0; l < 4; l += 1) lanes.push((async () => { while (next < CHUNK + 32) { const o = next; next += PIECE; await call('native_file_read', { handle: input.handle, offset: o, length: Math.min(PIECE, CHUNK + 32 - o) }); } })());
        lanes.push((async () => { for (let i = 0; i < pieces.length; i += 1) await call('native_file_write', { handle: again.handle, offset: i * PIECE, dataBase64: pieces[i] }); })());
        await Promise.all(lanes);
      });
      await time('a small call (native_file_stat)', () => call('native_file_stat', { handle: input.handle }));
      await call('native_file_discard', { handle: input.handle });
      await call('native_file_discard', { handle: output.handle });
      await call('native_file_discard', { handle: again.handle });
      return t;
    })().then(done, (error) => done({ error: String(error) }));`);
}

// --- the run ------------------------------------------------------------------------------

const MiBtext = (bytes) => `${(bytes / MIB).toFixed(0)} MiB`;
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
let met = true;
try {
  await device.session.setTimeouts({ script: 600_000 });
  const byteLength = sizeOf(mib);
  const chunks = Math.ceil(byteLength / RELAY_CHUNK_SIZE);
  const ratios = [];
  const waitless = [];
  const memory = [];
  for (let round = 0; round < rounds; round += 1) {
    noteLoad();
    let app;
    let floor;
    if (round % 2 === 0) {
      floor = await floorOf(byteLength);
      app = await throughDialog(byteLength);
    } else {
      app = await throughDialog(byteLength);
      floor = await floorOf(byteLength);
    }
    noteLoad();
    const { press, held, verified, saved, timeOrigin } = app.page;
    ratios.push(app.outside / floor.total);
    // The dialog sees the download finished on its next local refresh, which the 1000 ms tick
    // runs at most once a second: a wait the floor does not have.
    const tickWait = Number.isFinite(app.finishedAt) ? timeOrigin + held - app.finishedAt : NaN;
    waitless.push((app.outside - tickWait) / floor.total);
    memory.push([byteLength, app]);
    console.log(
      `round ${round + 1}, ${MiBtext(byteLength)}: "下载" to saved ${app.outside.toFixed(0)} ms ` +
        `(page clock: chunks held after ${(held - press).toFixed(0)} ms, verified ${(verified - held).toFixed(0)} ms later, ` +
        `then the save dialog and its copy ${((Number.isFinite(saved) ? saved - press : app.outside) - (verified - press)).toFixed(0)} ms; ` +
        `the dialog saw the chunks held ${tickWait.toFixed(0)} ms after the native queue stored the last); ` +
        `floor ${floor.total.toFixed(0)} ms (native download ${floor.download.toFixed(0)} ms + serialised writes ${floor.writes.toFixed(0)} ms) ` +
        `= ${(app.outside / floor.total).toFixed(2)} x; memory peak ${MiBtext(app.peak)} over idle ${MiBtext(app.idle)} = +${MiBtext(app.peak - app.idle)} (${app.processes} processes)`,
    );
    console.log(`  peak per process (idle -> peak): ${app.perProcess.join('; ')}`);
    if (process.env.BENCH_TIMELINE)
      for (const [t, text] of app.page.changes)
        console.log(`  ${(t - press).toFixed(0)} ms: ${text.slice(0, 160)}`);
  }
  const parts = await pageParts();
  console.log(`per 8 MiB chunk in the web view, bare (x ${chunks} chunks):`);
  if (parts.error) console.log(`  failed: ${parts.error}`);
  else
    for (const [name, ms] of Object.entries(parts))
      console.log(
        `  ${name}: ${ms.toFixed(1)} ms (x ${chunks} = ${((ms * chunks) / 1000).toFixed(1)} s)`,
      );
  for (const size of memorySizes) {
    const bytes = sizeOf(size);
    if (bytes === byteLength) continue;
    noteLoad();
    const app = await throughDialog(bytes);
    memory.push([bytes, app]);
    console.log(
      `memory, ${MiBtext(bytes)}: "下载" to saved ${app.outside.toFixed(0)} ms; peak ${MiBtext(app.peak)} over idle ${MiBtext(app.idle)} = +${MiBtext(app.peak - app.idle)}`,
    );
    console.log(`  peak per process (idle -> peak): ${app.perProcess.join('; ')}`);
  }
  const low = Math.min(...ratios);
  const mid = median(ratios);
  console.log(
    `${MiBtext(byteLength)} "下载" to saved against the floor: min ${low.toFixed(2)} x, median ${mid.toFixed(2)} x over ${rounds} rounds (goal ${GOAL_RATIO} x); load ${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}`,
  );
  console.log(
    `  less the wait for the dialog's tick to see the download finished: min ${Math.min(...waitless).toFixed(2)} x, median ${median(waitless).toFixed(2)} x`,
  );
  met &&= mid <= GOAL_RATIO;
  memory.sort((a, b) => a[0] - b[0]);
  const over = memory.map(([bytes, app]) => [bytes, (app.peak - app.idle) / MIB]);
  console.log(
    `memory over idle: ${over.map(([bytes, m]) => `${MiBtext(bytes)} +${m.toFixed(0)} MiB`).join(', ')} (goal within ${GOAL_MEMORY_MIB} MiB)`,
  );
  met &&= over.every(([, m]) => m <= GOAL_MEMORY_MIB);
} finally {
  clearInterval(forgetting);
  await device.close();
  await server.close();
  await rm(work, { recursive: true, force: true });
}
console.log(met ? 'goal met' : 'goal missed');
