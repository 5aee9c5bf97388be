// The shell side of the relay suites: the real native core host (queues, file cache, SQL plugin)
// with the page's transfer store over it, a command wrapper whose hooks can fail or kill at a
// named command, and, for tests that keep the real workers off a queue, a stand-in that moves
// one queue record to where its worker would leave it: through the same relay endpoints, into
// the same cache files and pins, with the same atomic record write.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { once } from 'node:events';
import { chmod, mkdir, readFile, rename, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

import { createCallNative } from '../../../../web/src/native/call_native.js';
import { openTransferChunk } from '../../../../web/src/relay/relay_envelope.js';
import { stageTransfer } from '../../../../web/src/relay/staging.js';
import {
  createTransferClient,
  openTransferItem,
  transferBaseUrl,
} from '../../../../web/src/relay/transfer_client.js';
import { createNativeFiles } from '../../../../web/src/relay/transfer_files.js';
import { createSqlTransferStore } from '../../../../web/src/relay/transfer_store.js';
import { createShellSqlDatabase } from '../../../../web/src/store/sql_plugin.js';
import { vaultIdForKey } from '../../../../web/src/vault/vault_key.js';
import { CORE_HOST, startCoreHost } from '../../store/support/core_host.mjs';
import { KEY, sealFile, uploadSealed } from './relay_fixture.mjs';

const PIECE = 1_048_576;

// The web view decodes and encodes base64 natively; Node 20 has only atob and btoa, which make a
// 20 MiB file through the command channel take minutes. Same results, Buffer's speed.
if (typeof Uint8Array.prototype.toBase64 !== 'function') {
  Object.defineProperty(Uint8Array.prototype, 'toBase64', {
    value({ alphabet = 'base64', omitPadding = false } = {}) {
      const text = Buffer.from(this.buffer, this.byteOffset, this.byteLength).toString(alphabet);
      if (alphabet === 'base64url')
        return omitPadding ? text : text.padEnd(Math.ceil(text.length / 4) * 4, '=');
      return omitPadding ? text.replace(/=+$/, '') : text;
    },
    configurable: true,
  });
  Object.defineProperty(Uint8Array, 'fromBase64', {
    value(text, { alphabet = 'base64' } = {}) {
      const letters =
        alphabet === 'base64url' ? /^[A-Za-z0-9_-]*={0,2}$/ : /^[A-Za-z0-9+/]*={0,2}$/;
      const body = typeof text === 'string' ? text.replace(/=+$/, '') : '';
      if (typeof text !== 'string' || !letters.test(text) || body.length % 4 === 1) {
        throw new SyntaxError('invalid base64');
      }
      return new Uint8Array(Buffer.from(body, alphabet));
    },
    configurable: true,
  });
}

/** Whether the core host carries the native relay workers (they are the only libcurl user). */
export function nativeWorkersBuilt() {
  if (process.env.TARNWICK_NATIVE_WORKERS) return process.env.TARNWICK_NATIVE_WORKERS === '1';
  try {
    return /libcurl/.test(execFileSync('ldd', [CORE_HOST], { encoding: 'utf8' }));
  } catch {
    return false;
  }
}

export const mediaDir = (dataHome) => join(dataHome, 'app.tarnwick.notes', 'native-media');

/**
 * Starts (or, with dataHome, restarts) the core and builds the page's store over it, as a page
 * load would. Hooks run around every command: `before(command, request)` and
 * `after(command, request, answer)` may throw (the call fails) or kill the host, and an after hook
 * that returns a value answers that instead.
 * @param {{dataHome?: string, env?: Record<string, string>}} [options]
 */
export async function openNativeRelay({ dataHome, env } = {}) {
  const host = await startCoreHost({ dataHome, env });
  const hooks = { before: [], after: [] };
  /** Every command the interface sent: [command, request]. */
  const sent = [];
  const invoke = async (command, args) => {
    if (!command.startsWith('plugin:')) {
      sent.push([command, args?.request]);
      for (const hook of hooks.before) await hook(command, args?.request);
    }
    let answer = await host.invoke(command, args);
    if (!command.startsWith('plugin:')) {
      for (const hook of hooks.after) {
        const replaced = await hook(command, args?.request, answer);
        if (replaced !== undefined) answer = replaced;
      }
    }
    return answer;
  };
  globalThis.__TARNWICK_SHELL__ = { invoke };
  const call = createCallNative(() => ({ invoke }));
  const store = createSqlTransferStore({ database: createShellSqlDatabase(), callNative: call });
  const sql = (verb, query, values = []) =>
    host.invoke(`plugin:sql|${verb}`, { db: 'sqlite:tarnwick-client.db', query, values });
  const media = mediaDir(host.dataHome);
  const holders = [];
  return {
    host,
    call,
    store,
    hooks,
    sent,
    sql,
    dataHome: host.dataHome,
    media,
    /**
     * Holds both queues' worker.lock from outside, as a second process's worker would: this
     * host's workers then end at once and no record moves unless the test moves it.
     */
    async holdWorkers() {
      for (const queue of ['upload-queue', 'download-queue']) {
        await mkdir(join(media, queue), { recursive: true, mode: 0o700 });
        // The holder keeps the lock until its input ends.
        const child = spawn('flock', [join(media, queue, 'worker.lock'), '-c', 'echo held; cat >/dev/null'], {
          stdio: ['pipe', 'pipe', 'inherit'],
        });
        const exited = once(child, 'exit');
        holders.push({ child, exited });
        const [line] = await Promise.race([once(child.stdout, 'data'), exited.then(() => [''])]);
        assert.match(String(line), /held/, 'the worker lock is held from outside');
      }
    },
    /** The commands sent so far with this name. */
    sentOf: (command) => sent.filter(([name]) => name === command).map(([, request]) => request),
    async close(options) {
      if (globalThis.__TARNWICK_SHELL__?.invoke === invoke) delete globalThis.__TARNWICK_SHELL__;
      for (const { child, exited } of holders.splice(0)) {
        child.stdin.end();
        await exited;
      }
      await host.close(options);
    },
  };
}

/** Writes a queue record as the native side does: a private temporary, then a rename. */
async function writeRecord(folder, id, record) {
  const temporary = join(folder, `${id}.${randomUUID()}.tmp`);
  await writeFile(temporary, JSON.stringify(record), { mode: 0o600 });
  await chmod(temporary, 0o600);
  await rename(temporary, join(folder, `${id}.json`));
}

const readRecord = async (folder, id) =>
  JSON.parse(await readFile(join(folder, `${id}.json`), 'utf8'));

/**
 * The upload worker's part for one queued record: create, every chunk, complete; the record
 * ends "uploaded" with the relay's answer.
 */
export async function standInUpload(relay, id, { config }) {
  const folder = join(relay.media, 'upload-queue');
  const record = await readRecord(folder, id);
  const { request } = createTransferClient({ config });
  await request('POST', '', record.descriptor);
  for (const chunk of record.chunks) {
    const bytes = new Uint8Array(await readFile(join(relay.media, `${chunk.handle}.bin`)));
    await request('PUT', `/${id}/chunks/${chunk.index}`, bytes);
  }
  const answer = await request('POST', `/${id}/complete`, {});
  await writeRecord(folder, id, {
    ...record,
    state: 'uploaded',
    loaded: record.total,
    uploadedChunks: record.chunks.map((chunk) => chunk.index),
    initializationConfirmed: true,
    response: { item: answer.item, serverTime: answer.serverTime },
    epoch: record.epoch + 1,
    updatedAt: Date.now(),
  });
}

/**
 * The download worker's part for one queued record: every chunk fetched into a cache file of
 * purpose "chunk" under a download pin; the record ends "downloaded". With `chunks`, only that
 * many more are fetched and the record is left paused by the user.
 */
export async function standInDownload(relay, id, { config, chunks, endState = 'paused' }) {
  const folder = join(relay.media, 'download-queue');
  const record = await readRecord(folder, id);
  const { request } = createTransferClient({ config });
  const { descriptor } = record;
  const downloadedChunks = [...record.downloadedChunks];
  let loaded = record.loaded;
  // A chunk already held is verified, never fetched again; a mismatch blocks the download.
  for (const chunk of downloadedChunks) {
    const bytes = await readFile(join(relay.media, `${chunk.handle}.bin`));
    if (createHash('sha256').update(bytes).digest('hex') !== chunk.sha256) {
      await writeRecord(folder, id, {
        ...record,
        state: 'blocked',
        lastError: 'transfer_local_chunk_missing',
        nextAttemptAt: 0,
        epoch: record.epoch + 1,
        updatedAt: Date.now(),
      });
      return;
    }
  }
  const last = chunks === undefined ? descriptor.chunkCount : downloadedChunks.length + chunks;
  for (let index = downloadedChunks.length; index < last; index += 1) {
    const plain = Math.min(
      descriptor.chunkSize,
      descriptor.byteLength - index * descriptor.chunkSize,
    );
    const bytes = await request('GET', `/${id}/chunks/${index}`, undefined, {
      binary: true,
      expectedBytes: plain + 32,
    });
    const file = await relay.call('native_file_create', {
      name: 'ciphertext.chunk',
      mime: 'application/octet-stream',
      byteLength: bytes.length,
      purpose: 'chunk',
    });
    await writeFile(
      join(relay.media, `${file.handle}.upload-pin.json`),
      JSON.stringify({ direction: 'download', handle: file.handle, id }),
      { mode: 0o600 },
    );
    for (let offset = 0; offset < bytes.length; offset += PIECE) {
      await relay.call('native_file_write', {
        handle: file.handle,
        offset,
        dataBase64: Buffer.from(bytes.subarray(offset, offset + PIECE)).toString('base64'),
      });
    }
    await relay.call('native_file_finish', { handle: file.handle });
    downloadedChunks.push({
      index,
      handle: file.handle,
      byteLength: bytes.length,
      sha256: createHash('sha256').update(bytes).digest('hex'),
    });
    loaded += plain;
  }
  const complete = downloadedChunks.length === descriptor.chunkCount;
  await writeRecord(folder, id, {
    ...record,
    state: complete ? 'downloaded' : endState,
    pauseReason: complete ? null : 'user',
    lastError: null,
    loaded,
    downloadedChunks,
    pendingChunk: null,
    epoch: record.epoch + 1,
    updatedAt: Date.now(),
  });
}

/**
 * Brings one queued upload or download to its end: the real worker when it is built (the
 * native list is read until the record is there), else the stand-in.
 * @param {'upload' | 'download'} direction
 */
export async function finishNativeTransfer(relay, direction, id, { config, until }) {
  if (!nativeWorkersBuilt()) {
    if (direction === 'upload') await standInUpload(relay, id, { config });
    else await standInDownload(relay, id, { config });
    return;
  }
  const wanted = until ?? (direction === 'upload' ? 'uploaded' : 'downloaded');
  // Bounded in count; each list is a real round trip to the queue, not a sleep.
  for (let round = 0; round < 100_000; round += 1) {
    const list = await relay.call(`native_${direction}_list`);
    if (list.some((item) => item.id === id && item.state === wanted)) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`the ${direction} of ${id} never reached ${wanted}`);
}

/** A file picked into the native cache and staged from it, as the dialog stages one. */
export async function stageNativeFile(native, config, bytes, { name = 'picked.bin' } = {}) {
  const files = createNativeFiles(native.call);
  const picked = await native.call('native_file_create', {
    name,
    mime: 'application/octet-stream',
    byteLength: bytes.length,
  });
  await files.writeNativeBytes(picked.handle, bytes);
  await native.call('native_file_finish', { handle: picked.handle });
  return stageTransfer({
    source: files.nativeTransferSource({ ...picked, byteLength: bytes.length }),
    vaultKey: config.vaultKey,
    store: native.store,
    destination: transferBaseUrl(config),
    sourceNativeHandle: picked.handle,
  });
}

/** The plaintext the relay holds for an id, opened chunk by chunk. */
export async function relayPlaintext(relay, record) {
  const file = relay.server.vault(await vaultIdForKey(KEY)).transfers.get(record.id);
  const parts = [];
  for (let index = 0; index < record.chunkCount; index += 1) {
    const envelope = new Uint8Array(file.chunks.get(index));
    parts.push(await openTransferChunk(envelope, record, KEY, index));
  }
  return Buffer.concat(parts);
}

/** A ready file on the relay and the record the relay dialog keeps for it. */
export async function relayFileRecord(native, config, bytes, { name = 'report.pdf' } = {}) {
  const sealed = await sealFile(bytes, { name });
  const { request } = createTransferClient({ config });
  await uploadSealed(request, sealed);
  const item = await openTransferItem((await request('GET', `/${sealed.shape.id}`)).item, KEY);
  const record = {
    ...item,
    destination: transferBaseUrl(config),
    vaultId: await vaultIdForKey(KEY),
  };
  await native.store.putTransfer(record);
  return record;
}

/** Flips one byte of a cache file's data, in place. */
export async function flipByte(media, handle, offset = 100) {
  const path = join(media, `${handle}.bin`);
  const bytes = await readFile(path);
  bytes[offset] ^= 0xff;
  await writeFile(path, bytes);
}
