// A file from the pick to "uploaded" through the relay dialog of the desktop app (scripted file
// dialog, the page's staging, the native upload queue) to the loopback test relay, against the
// native queue alone (core host) moving chunk files of the same size from its enqueue to
// "uploaded". One run of each side; the dialog's time is also split at the seal, to show where
// the rest goes.                                                                   goal ≤ 1.1 x
// Run: TARNWICK_BUILD_DIR=build/test \
//        TARNWICK_CORE_HOST=build/test/tests/native/core_host/tarnwick_core_host \
//        xvfb-run -a -s "-screen 0 1600x1200x24" node bench/relay_dialog/adding_bench.mjs [MiB]

import { randomUUID } from 'node:crypto';
import { rm, mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { reportRatio, timed } from '../support/ratios.mjs';
import { writeSource } from './send_support.mjs';
import { startTestServer } from '../../tests/server/test_server.mjs';
import { choose } from '../../tests/support/dialog_script.mjs';
import { pointerClick } from '../../tests/e2e/desktop/support/page_input.mjs';
import { startConfiguredDevice } from '../../tests/e2e/desktop/support/relay_device.mjs';
import { waitFor } from '../../tests/e2e/desktop/support/webdriver.mjs';
import { startCoreHost } from '../../tests/web/store/support/core_host.mjs';
import {
  T,
  V,
  mediaDir,
  until,
  uploadRequest,
  writeChunks,
} from '../../tests/web/relay_queue/support/queue_fixtures.mjs';

const MIB = 1048576;
const mib = Number(process.argv[2] ?? 1024);
const bytes = mib * MIB;
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const HOUR = 3_600_000;
const results = [];

const server = await startTestServer({ tokens: [T] });
// The relay's log keeps every body; they are no part of either side.
const forgetting = setInterval(() => (server.log.length = 0), 1000);
const work = await mkdtemp(join(tmpdir(), 'tarnwick-adding-bench-'));

async function throughDialog(source) {
  const device = await startConfiguredDevice({ serverUrl: server.url, serverToken: T, vaultKey: KEY });
  try {
    await device.open('#open-transfers');
    device.dialogs.queue(choose(source));
    let sealedAt = 0;
    const start = performance.now();
    const total = await timed(async () => {
      await pointerClick(device.session, '#pick-transfer');
      await waitFor(
        async () => {
          const [stored] = await device.records();
          if (!sealedAt && stored?.encryptedMetadata) sealedAt = performance.now();
          if (stored?.localState === 'blocked') throw new Error(`upload blocked: ${stored.lastError}`);
          return stored?.localState === 'uploaded';
        },
        { timeoutMs: HOUR, intervalMs: 200, what: 'the file uploaded' },
      );
    });
    return { total, sealed: sealedAt - start };
  } finally {
    await device.close();
  }
}

async function nativeQueueAlone() {
  const D = `${server.url}/api/transfers`;
  const host = await startCoreHost();
  try {
    await host.invoke('native_upload_set_scope', { request: { destination: D, vaultId: V } });
    const id = randomUUID();
    const handles = await writeChunks(mediaDir(host), bytes);
    const request = uploadRequest(id, handles, bytes, D);
    return await timed(async () => {
      await host.invoke('native_upload_enqueue', { request });
      await until(
        async () => {
          const item = (await host.invoke('native_upload_list')).find((entry) => entry.id === id);
          if (item?.state === 'blocked') throw new Error(`native upload blocked: ${item.lastError}`);
          return item?.state === 'uploaded' ? item : undefined;
        },
        { tries: 180_000, what: 'the native upload' },
      );
    });
  } finally {
    await host.close();
  }
}

try {
  const source = join(work, 'big.bin');
  await writeSource(source, bytes);
  const alone = await nativeQueueAlone();
  const dialog = await throughDialog(source);
  console.log(
    `through the dialog: sealed after ${dialog.sealed.toFixed(0)} ms, uploaded after ${dialog.total.toFixed(0)} ms ` +
      `(the upload after the seal: ${(dialog.total - dialog.sealed).toFixed(0)} ms)`,
  );
  reportRatio(results, `${mib} MiB from the pick to uploaded`, dialog.total, alone, 1.1);
} finally {
  clearInterval(forgetting);
  await server.close();
  await rm(work, { recursive: true, force: true });
}
console.log(results.every(Boolean) ? 'goal met' : 'goal missed');
