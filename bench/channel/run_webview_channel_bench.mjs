// The page's command channel in the desktop app's own web view, per call, against the floor of
// the same work measured in the same run:
//   a 1 MiB `native_file_write` from the page  vs  base64 decode + write + fsync of the piece  ≤ 2 x
//   a 1 MiB `native_file_read` from the page   vs  pread + base64 encode of the piece          ≤ 3 x
//   `native_file_stat` from the page           vs  the same call over the core host's pipe     ≤ 2 x
// Writes and reads are measured twice: with the piece as base64 text (any caller), and as
// staging and preparing a download move pieces, written as bytes and read into the page's own
// array (the bridge carries the bytes; the commands get and give the same texts).
// Rounds alternate which side goes first; each round's sides are paired; min and median of the
// paired ratios, and the machine's load over the run. The page times whole batches (its clock
// counts coarse steps), the pieces made before the clock starts.
//
// Where a piece's time went when last measured (perf and strace, loaded machine): a write
// crosses as its bytes in a memory file (decoded in the page where it was text) and the store
// takes those bytes, then the write into the page cache and the flush, as the floor does; the
// rest is the web process's own work and the thread hand-offs. A read into an array crosses as
// its bytes: the UI process copies them from the file into the call's memory file in the kernel
// and the web process reads them into the array, no text made on either side (per piece about
// 1 ms of the web process's own and WebKit's work, 0.3 ms of copies, 0.4 ms on the UI thread).
// As text the piece crosses as its bytes too and the page makes its 1.4 MB string from them
// (0.1 ms of encoding). What such a string costs is the web view's collector: each one counts
// towards the next collection, and in rounds where the heap is small a collection of 5-8 ms
// (JSC_logGC) comes every few pieces. A warm read floor (0.12 ms) is below one round trip of a
// small call (0.3-0.5 ms), so three times it is out of reach of any call through the web view.
//
//   TARNWICK_BUILD_DIR=build/test xvfb-run -a node bench/channel/run_webview_channel_bench.mjs [rounds] [pieces] [stats]

import { randomBytes } from 'node:crypto';
import { closeSync, fsyncSync, openSync, readSync, writeSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';

import { launchApp } from '../../tests/e2e/desktop/support/app.mjs';
import { startCoreHost } from '../../tests/web/store/support/core_host.mjs';

const PIECE = 1048576;
const rounds = Number(process.argv[2] ?? 7);
const pieces = Number(process.argv[3] ?? 8);
const stats = Number(process.argv[4] ?? 200);
const texts = Array.from({ length: pieces }, () => randomBytes(PIECE).toString('base64'));

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const now = () => Number(process.hrtime.bigint()) / 1e6;

// The page side: the whole batch on the page's clock, mean milliseconds per call.
const pageBench = `
const [step, argument, done] = arguments;
const shell = globalThis.__TARNWICK_SHELL__;
const call = (command, request) => shell.invoke(command, { request });
const state = (globalThis.__channelBench ??= { texts: [] });
const run = async () => {
  switch (step) {
    case 'piece':
      state.texts.push(argument);
      return state.texts.length;
    case 'write': {
      const { handle } = await call('native_file_create', {
        name: 'bench.bin', mime: 'application/octet-stream',
        byteLength: state.texts.length * ${PIECE}, purpose: 'download',
      });
      const started = performance.now();
      for (let index = 0; index < state.texts.length; index += 1)
        await call('native_file_write', { handle, offset: index * ${PIECE}, dataBase64: state.texts[index] });
      const elapsed = performance.now() - started;
      await call('native_file_finish', { handle });
      state.handle = handle;
      return elapsed / state.texts.length;
    }
    case 'writeBytes': {
      // As staging and preparing write: the piece given as its bytes, made before the clock.
      state.bytes ??= state.texts.map((text) => Uint8Array.fromBase64(text));
      const { handle } = await call('native_file_create', {
        name: 'bench.bin', mime: 'application/octet-stream',
        byteLength: state.bytes.length * ${PIECE}, purpose: 'download',
      });
      const started = performance.now();
      for (let index = 0; index < state.bytes.length; index += 1)
        await call('native_file_write', { handle, offset: index * ${PIECE}, dataBase64: state.bytes[index] });
      const elapsed = performance.now() - started;
      await call('native_file_finish', { handle });
      state.bytesHandle = handle;
      return elapsed / state.bytes.length;
    }
    case 'readInto': {
      // As staging and preparing read: each piece decoded on its way into the page's array.
      const into = (state.into ??= new Uint8Array(${PIECE}));
      const started = performance.now();
      let length = 0;
      for (let index = 0; index < state.texts.length; index += 1) {
        const request = { handle: state.bytesHandle, offset: index * ${PIECE}, length: ${PIECE} };
        const answer = await shell.invoke('native_file_read', { request }, { into });
        length += answer.dataBase64.length;
      }
      const elapsed = performance.now() - started;
      if (length !== ${PIECE} * state.texts.length) throw new Error('short read');
      await call('native_file_discard', { handle: state.bytesHandle });
      return elapsed / state.texts.length;
    }
    case 'read': {
      const started = performance.now();
      let length = 0;
      for (let index = 0; index < state.texts.length; index += 1) {
        const answer = await call('native_file_read', { handle: state.handle, offset: index * ${PIECE}, length: ${PIECE} });
        length += answer.dataBase64.length;
      }
      const elapsed = performance.now() - started;
      if (length !== ${Math.ceil(PIECE / 3) * 4} * state.texts.length) throw new Error('short read');
      await call('native_file_discard', { handle: state.handle });
      return elapsed / state.texts.length;
    }
    case 'stat': {
      state.statHandle ??= (await call('native_file_create', {
        name: 'stat.bin', mime: 'application/octet-stream', byteLength: 1, purpose: 'download',
      })).handle;
      const handle = state.statHandle;
      for (let index = 0; index < 20; index += 1) await call('native_file_stat', { handle });
      const started = performance.now();
      for (let index = 0; index < argument; index += 1) await call('native_file_stat', { handle });
      return (performance.now() - started) / argument;
    }
  }
  throw new Error('unknown step ' + step);
};
run().then(done, (error) => done({ error: String(error?.message ?? error) }));`;

const app = await launchApp();
const host = await startCoreHost();
const bareFile = join(app.data.home, 'bare.bin');
const load = [loadavg()[0]];
try {
  await app.session.setTimeouts({ script: 600_000 });
  const page = async (step, argument = null) => {
    const answer = await app.session.executeAsyncScript(pageBench, [step, argument]);
    if (answer?.error) throw new Error(answer.error);
    return answer;
  };
  for (const text of texts) await page('piece', text);
  const { handle: hostHandle } = await host.invoke('native_file_create', {
    request: {
      name: 'bench.bin',
      mime: 'application/octet-stream',
      byteLength: 1,
      purpose: 'download',
    },
  });

  const bareWrite = () => {
    const fd = openSync(bareFile, 'w');
    const started = now();
    for (const text of texts) {
      writeSync(fd, Buffer.from(text, 'base64'));
      fsyncSync(fd);
    }
    const elapsed = now() - started;
    closeSync(fd);
    return elapsed / texts.length;
  };
  // One buffer for every piece, as a careful reader keeps it: a fresh one each time measured
  // Node's allocator, 0.2 ms in some rounds and 8 ms in others.
  const bareBuffer = Buffer.alloc(PIECE);
  const bareRead = () => {
    const fd = openSync(bareFile, 'r');
    const started = now();
    let length = 0;
    for (let index = 0; index < texts.length; index += 1) {
      readSync(fd, bareBuffer, 0, PIECE, index * PIECE);
      length += bareBuffer.toString('base64').length;
    }
    const elapsed = now() - started;
    closeSync(fd);
    if (length !== texts.join('').length) throw new Error('short bare read');
    return elapsed / texts.length;
  };
  const hostStat = async () => {
    const call = () => host.invoke('native_file_stat', { request: { handle: hostHandle } });
    for (let index = 0; index < 20; index += 1) await call();
    const started = now();
    for (let index = 0; index < stats; index += 1) await call();
    return (now() - started) / stats;
  };

  const sides = {
    write: { page: () => page('write'), floor: bareWrite, goal: 2 },
    read: { page: () => page('read'), floor: bareRead, goal: 3 },
    'write as bytes': { page: () => page('writeBytes'), floor: bareWrite, goal: 2 },
    'read into an array': { page: () => page('readInto'), floor: bareRead, goal: 3 },
    stat: { page: () => page('stat', stats), floor: hostStat, goal: 2 },
  };
  const ratios = Object.fromEntries(Object.keys(sides).map((name) => [name, []]));
  // An untimed round first: the page's code and the native paths warm.
  for (let round = 0; round <= rounds; round += 1) {
    const measured = {};
    // Write before read (the page reads what it wrote); the floor's read reads its own file.
    for (const [name, side] of Object.entries(sides)) {
      const pageFirst = round % 2 === 0;
      const first = pageFirst ? await side.page() : await side.floor();
      const second = pageFirst ? await side.floor() : await side.page();
      measured[name] = pageFirst ? [first, second] : [second, first];
    }
    load.push(loadavg()[0]);
    if (round === 0) continue;
    const line = Object.entries(measured).map(([name, [pageMs, floorMs]]) => {
      ratios[name].push(pageMs / floorMs);
      return `${name} ${pageMs.toFixed(2)} / ${floorMs.toFixed(2)} ms = ${(pageMs / floorMs).toFixed(2)} x`;
    });
    console.log(`round ${round}: ${line.join(', ')}`);
  }
  let met = true;
  for (const [name, side] of Object.entries(sides)) {
    const summary = { min: Math.min(...ratios[name]), median: median(ratios[name]) };
    met &&= summary.median <= side.goal;
    console.log(
      `${name}: paired ratio min ${summary.min.toFixed(2)}, median ${summary.median.toFixed(2)} (goal <= ${side.goal})`,
    );
  }
  const [least, most] = [Math.min(...load), Math.max(...load)];
  console.log(`load (1 min) over the run: ${least.toFixed(1)} to ${most.toFixed(1)}`);
  console.log(met ? 'goal met' : 'goal missed');
} finally {
  await host.close().catch(() => {});
  await app.close();
}
