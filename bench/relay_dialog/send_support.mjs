// What the send benchmarks share: a source file of a cheap pattern, one send through the relay
// dialog of a fresh desktop app (scripted file dialog, loopback relay) from the pick to the card's
// "可下载", timed from outside at each state the record reaches, with the resident memory of all
// the app's processes sampled meanwhile; and the native upload queue alone (core host) moving
// chunk files of the same sizes from its enqueue to "uploaded".

import { randomUUID } from 'node:crypto';
import { open } from 'node:fs/promises';
import { loadavg } from 'node:os';

import { sampleMemory } from '../support/process_memory.mjs';
import { choose } from '../../tests/support/dialog_script.mjs';
import { pointerClick } from '../../tests/e2e/desktop/support/page_input.mjs';
import { startConfiguredDevice } from '../../tests/e2e/desktop/support/relay_device.mjs';
import { waitFor } from '../../tests/e2e/desktop/support/webdriver.mjs';
import { startCoreHost } from '../../tests/web/store/support/core_host.mjs';
import {
  mediaDir,
  until,
  uploadRequest,
  writeChunks,
} from '../../tests/web/relay_queue/support/queue_fixtures.mjs';

export const MIB = 1_048_576;
export const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const HOUR = 3_600_000;
const DOWNLOADABLE = '可下载';

/** A file of `size` bytes of a cheap pattern, written in 8 MiB pieces. */
export async function writeSource(path, size) {
  const file = await open(path, 'w');
  const piece = Buffer.alloc(8 * MIB);
  for (let offset = 0; offset < size; offset += piece.length) {
    piece.fill(offset / piece.length);
    await file.write(piece, 0, Math.min(piece.length, size - offset));
  }
  await file.close();
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
export { median };

/**
 * One send of `sourcePath` from a fresh app: the times (ms after the pick's press) at which the
 * record was first seen staging, sealed, handed to the native queue and uploaded with its card
 * showing "可下载", and the memory over the run.
 * @param {{url: string}} server
 * @param {string} sourcePath
 * @param {{token: string, idleMs?: number,
 *   afterSend?: (device: any, id: string) => Promise<void>}} options
 */
export async function sendThroughDialog(server, sourcePath, { token, idleMs = 3000, afterSend }) {
  const device = await startConfiguredDevice({
    serverUrl: server.url,
    serverToken: token,
    vaultKey: KEY,
  });
  try {
    await device.open('#open-transfers');
    const memory = sampleMemory(await device.pid());
    // The idle level: the app settled with the dialog open, before the pick.
    await new Promise((resolve) => setTimeout(resolve, idleMs));
    const idleSamples = memory.samples.slice(-Math.max(1, Math.floor(idleMs / 100)));
    const idle = median(idleSamples.map((sample) => sample.bytes));
    // A fresh device may list what its relay holds already: the sent record is the new one.
    const known = new Set((await device.records()).map((record) => record.id));
    device.dialogs.queue(choose(sourcePath));
    const times = { staging: 0, sealed: 0, handedOff: 0, uploaded: 0, downloadable: 0 };
    const start = performance.now();
    const since = () => performance.now() - start;
    let id = null;
    await pointerClick(device.session, '#pick-transfer');
    await waitFor(
      async () => {
        const stored = (await device.records()).find((record) => !known.has(record.id));
        if (!stored) return false;
        id = stored.id;
        if (!times.staging) times.staging = since();
        if (!times.sealed && stored.encryptedMetadata) times.sealed = since();
        if (!times.handedOff && stored.nativeOwned) times.handedOff = since();
        if (stored.localState === 'blocked' || stored.nativeState === 'blocked') {
          throw new Error(`upload blocked: ${stored.lastError}`);
        }
        if (stored.localState === 'staging_failed') throw new Error('staging failed');
        if (stored.localState !== 'uploaded') return false;
        if (!times.uploaded) times.uploaded = since();
        if (!(await device.showsCard(id, DOWNLOADABLE))) return false;
        times.downloadable = since();
        return true;
      },
      { timeoutMs: HOUR, intervalMs: 50, what: 'the card showing "可下载"' },
    );
    const afterIdle = memory.samples.filter((sample) => sample.at >= start);
    await memory.stop();
    const peakSample = afterIdle.reduce((top, sample) => (sample.bytes > top.bytes ? sample : top));
    const peak = peakSample.bytes;
    // Each process at the summed peak, against its own idle level.
    const byProcess = peakSample.each.map(({ name, bytes: at }, index) => ({
      name,
      overIdle: at - median(idleSamples.map((sample) => sample.each[index]?.bytes ?? 0)),
    }));
    if (afterSend) await afterSend(device, id);
    return { times, idle, peak, byProcess, processes: memory.processes() };
  } finally {
    await device.close();
  }
}

/**
 * The native upload queue alone over the core host: chunk files of `bytes` in all, from the
 * enqueue to "uploaded" at the loopback relay.
 */
export async function nativeQueueAlone(server, bytes, { vaultId, token }) {
  const destination = `${server.url}/api/transfers`;
  const host = await startCoreHost();
  try {
    await host.invoke('native_upload_set_scope', { request: { destination, vaultId } });
    const id = randomUUID();
    const handles = await writeChunks(mediaDir(host), bytes);
    const request = { ...uploadRequest(id, handles, bytes, destination, vaultId), serverToken: token };
    const start = performance.now();
    await host.invoke('native_upload_enqueue', { request });
    await until(
      async () => {
        const item = (await host.invoke('native_upload_list')).find((entry) => entry.id === id);
        if (item?.state === 'blocked') throw new Error(`native upload blocked: ${item.lastError}`);
        return item?.state === 'uploaded' ? item : undefined;
      },
      { tries: 1_800_000, pauseMs: 20, what: 'the native upload' },
    );
    return performance.now() - start;
  } finally {
    await host.close();
  }
}

/** The load over the last minute, as uptime shows it. */
export const load = () => loadavg()[0].toFixed(1);

/**
 * Watches the relay's request log: the start of each create (POST of an item) and the end of
 * each complete, in wall-clock ms. The log's finished entries are dropped as they are read:
 * their bodies are no part of either side.
 */
export function watchRelay(server) {
  const creates = [];
  const completes = [];
  const scan = () => {
    const running = [];
    for (const entry of server.log) {
      if (entry.endedAt === undefined) {
        running.push(entry);
        continue;
      }
      if (entry.method !== 'POST') continue;
      if (/\/api\/transfers$/.test(entry.path)) creates.push(entry.startedAt);
      if (/\/complete$/.test(entry.path)) completes.push(entry.endedAt);
    }
    server.log.length = 0;
    server.log.push(...running);
  };
  const timer = setInterval(scan, 100);
  return {
    /** The last upload's span at the relay: its create's start to its complete's end. */
    lastUpload() {
      scan();
      const complete = completes.at(-1);
      const create = creates.filter((at) => at <= complete).at(-1);
      return complete === undefined || create === undefined ? null : complete - create;
    },
    stop() {
      clearInterval(timer);
    },
  };
}
