// Sending a file (default 1 GiB) from one desktop app: from the pick (scripted file dialog) to its
// card showing "可下载", through the page's staging and the native upload queue to the loopback
// relay, against the native upload queue alone (core host) moving chunk files of the same sizes
// from its enqueue to "uploaded", in the same run. Rounds alternate which side goes first; min and
// median of the paired ratios. Each app round also shows where its time went: the pick's copy
// (until the record appears), staging and sealing, the hand-off, and the app's own upload as the
// relay saw it (create to complete); the peak memory of all the app's processes over idle. At the
// end a second device (its own data folder, the same configuration) lists the file as "可下载".
//                                                                            goal ≤ 1.5 x
// Run: TARNWICK_BUILD_DIR=build/test \
//        TARNWICK_CORE_HOST=build/test/tests/native/core_host/tarnwick_core_host \
//        xvfb-run -a -s "-screen 0 1600x1200x24" node bench/relay_dialog/send_bench.mjs [rounds] [MiB]

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startTestServer } from '../../tests/server/test_server.mjs';
import { startConfiguredDevice } from '../../tests/e2e/desktop/support/relay_device.mjs';
import { waitFor } from '../../tests/e2e/desktop/support/webdriver.mjs';
import { vaultIdForKey } from '../../web/src/vault/vault_key.js';
import {
  KEY,
  MIB,
  load,
  median,
  nativeQueueAlone,
  sendThroughDialog,
  watchRelay,
  writeSource,
} from './send_support.mjs';

const GOAL = 1.5;
const rounds = Number(process.argv[2] ?? 3);
const mib = Number(process.argv[3] ?? 1024);
const bytes = mib * MIB;
const TOKEN = 'send-token';

const work = await mkdtemp(join(tmpdir(), 'tarnwick-send-bench-'));
const vaultId = await vaultIdForKey(KEY);
const ratios = [];
const loads = [load()];

const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`;

// Each side has a relay of its own: a fresh device lists what an earlier round left there, and
// the queue alone sends items that no device can open.
async function appSide(source, { last }) {
  const server = await startTestServer({ tokens: [TOKEN] });
  const relay = watchRelay(server);
  try {
    let id = null;
    const sent = await sendThroughDialog(server, source, {
      token: TOKEN,
      afterSend: async (_device, sentId) => {
        id = sentId;
      },
    });
    const upload = relay.lastUpload();
    const { times } = sent;
    console.log(
      `  app: "可下载" after ${seconds(times.downloadable)}: record after ${seconds(times.staging)} ` +
        `(the pick's copy), sealed after ${seconds(times.sealed)} (staging ${seconds(times.sealed - times.staging)}), ` +
        `handed to the queue after ${seconds(times.handedOff)}, uploaded after ${seconds(times.uploaded)}; ` +
        `its upload at the relay ${seconds(upload)}; peak memory ${((sent.peak - sent.idle) / MIB).toFixed(0)} MiB ` +
        `over idle (${(sent.idle / MIB).toFixed(0)} MiB, ${sent.processes} processes)`,
    );
    if (last) await secondDevice(server, id);
    return { total: times.downloadable, upload };
  } finally {
    relay.stop();
    await server.close();
  }
}

/** The file as the other device lists it. */
async function secondDevice(server, id) {
  const other = await startConfiguredDevice({ serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY });
  try {
    await other.open('#open-transfers');
    await waitFor(() => other.showsCard(id, '可下载'), {
      timeoutMs: 120_000,
      intervalMs: 500,
      what: 'the second device listing the file as "可下载"',
    });
    console.log('  the second device lists the file as "可下载"');
  } finally {
    await other.close();
  }
}

async function queueSide() {
  const server = await startTestServer({ tokens: [TOKEN] });
  const relay = watchRelay(server);
  try {
    const ms = await nativeQueueAlone(server, bytes, { vaultId, token: TOKEN });
    console.log(`  native queue alone: ${seconds(ms)}`);
    return ms;
  } finally {
    relay.stop();
    await server.close();
  }
}

try {
  const source = join(work, 'big.bin');
  await writeSource(source, bytes);
  console.log(`sending ${mib} MiB, ${rounds} rounds, load ${loads[0]}`);
  for (let round = 0; round < rounds; round += 1) {
    console.log(`round ${round + 1}`);
    let app;
    let alone;
    if (round % 2 === 0) {
      app = await appSide(source, { last: round === rounds - 1 });
      alone = await queueSide();
    } else {
      alone = await queueSide();
      app = await appSide(source, { last: round === rounds - 1 });
    }
    ratios.push(app.total / alone);
    console.log(
      `  ratio ${(app.total / alone).toFixed(2)} x against the queue alone ` +
        `(${(app.total / app.upload).toFixed(2)} x against the app's own upload at the relay)`,
    );
    loads.push(load());
  }
} finally {
  await rm(work, { recursive: true, force: true });
}
const min = Math.min(...ratios);
const mid = median(ratios);
console.log(
  `${mib} MiB from the pick to "可下载" against the native queue alone: min ${min.toFixed(2)} x, ` +
    `median ${mid.toFixed(2)} x (goal ${GOAL} x); load over the run ${loads.join(', ')}`,
);
console.log(mid <= GOAL ? 'goal met' : 'goal missed');
