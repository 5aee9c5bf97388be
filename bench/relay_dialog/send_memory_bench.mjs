// The peak resident memory of all the desktop app's processes (the UI process and the web and
// network processes it started, summed at each sample of /proc every 50 ms) while it sends a file
// from the pick to its card's "可下载" through the relay dialog (scripted file dialog, loopback
// relay), against the same sum idle with the dialog open before the pick; a fresh app for each
// size. Default sizes 256 MiB, 1 GiB and the largest file the relay takes (1,999,999,999 bytes,
// "2 GB"). Goals: each peak within 160 MiB of idle, and not growing with the file: the largest
// file's rise within 32 MiB of the smallest's. Each process's share of the rise is printed.
// Run: TARNWICK_BUILD_DIR=build/test \
//        xvfb-run -a -s "-screen 0 1600x1200x24" node bench/relay_dialog/send_memory_bench.mjs [bytes ...]

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startTestServer } from '../../tests/server/test_server.mjs';
import { MIB, load, sendThroughDialog, watchRelay, writeSource } from './send_support.mjs';

const OVER_IDLE = 160 * MIB;
const GROWTH = 32 * MIB;
const TOKEN = 'send-token';
const sizes = process.argv.slice(2).map(Number);
if (sizes.length === 0) sizes.push(256 * MIB, 1024 * MIB, 1_999_999_999);

const work = await mkdtemp(join(tmpdir(), 'tarnwick-send-memory-'));
const rises = [];
const loads = [load()];
const mib = (bytes) => (bytes / MIB).toFixed(0);
try {
  for (const size of sizes) {
    const source = join(work, `send-${size}.bin`);
    await writeSource(source, size);
    const server = await startTestServer({ tokens: [TOKEN] });
    const relay = watchRelay(server);
    try {
      const sent = await sendThroughDialog(server, source, { token: TOKEN });
      const rise = sent.peak - sent.idle;
      rises.push(rise);
      const shares = sent.byProcess.map((each) => `${each.name} ${mib(each.overIdle)}`).join(', ');
      console.log(
        `${mib(size)} MiB: peak ${mib(sent.peak)} MiB against ${mib(sent.idle)} MiB idle = ` +
          `+${mib(rise)} MiB (goal +160) [at the peak: ${shares}]; "可下载" after ` +
          `${(sent.times.downloadable / 1000).toFixed(1)} s`,
      );
    } finally {
      relay.stop();
      await server.close();
      await rm(source, { force: true });
    }
    loads.push(load());
  }
} finally {
  await rm(work, { recursive: true, force: true });
}
const growth = rises.at(-1) - rises[0];
console.log(
  `the largest file's rise against the smallest's: ${growth >= 0 ? '+' : ''}${mib(growth)} MiB ` +
    `(goal within 32); load over the run ${loads.join(', ')}`,
);
const met = rises.every((rise) => rise <= OVER_IDLE) && growth <= GROWTH;
console.log(met ? 'goal met' : 'goal missed');
