// The native download reconciler over the real native queue, file cache, SQL store and scripted
// save dialog (the core host), against the loopback relay. Where the native download worker
// would fetch, the stand-in of support/native_relay.mjs does (or the real worker, once built).

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import {
  createNativeDownloadReconciler,
  downloadErrorCode,
  normalizeDownloadedChunks,
} from '../../../web/src/relay/native_download_reconciler.js';
import { cancel as cancelDialog, choose, startDialogScript } from '../../support/dialog_script.mjs';
import { coreHostUnavailable } from '../store/support/core_host.mjs';
import {
  finishNativeTransfer,
  flipByte,
  openNativeRelay,
  relayFileRecord,
  standInDownload,
} from './support/native_relay.mjs';
import { bridgeLikeCall, recordingReleases } from './support/bridge_buffers.mjs';
import { patternBytes, startRelay } from './support/relay_fixture.mjs';

const MiB = 1_048_576;

const exists = (native, handle) =>
  native.call('native_file_stat', { handle }).then(
    () => true,
    () => false,
  );

const unavailable = coreHostUnavailable();

describe('native download reconciler', { skip: unavailable ?? false }, () => {
  let relay;
  let config;
  let native;
  let dialogs;
  let downloads;
  before(async () => {
    relay = await startRelay();
    config = relay.config;
  });
  after(() => relay?.server.close());
  beforeEach(async () => {
    dialogs = await startDialogScript();
    native = await openNativeRelay({ env: { TARNWICK_TEST_DIALOGS: dialogs.socketPath } });
    downloads = createNativeDownloadReconciler({ store: native.store, call: native.call });
  });
  afterEach(async () => {
    await native.close();
    await dialogs.close();
  });

  const listed = async (id) => (await native.call('native_download_list')).find((i) => i.id === id);
  const downloaded = async (record) => {
    assert.equal((await downloads.enqueue(record.id, config)).downloadState, 'queued');
    await finishNativeTransfer(native, 'download', record.id, { config });
    assert.deepEqual(await downloads.synchronize(config), { checked: 1, failures: [] });
    return native.store.getTransfer(record.id);
  };

  test('enqueue, downloaded, prepare, ready, export: the saved file is the original', async () => {
    const bytes = patternBytes(20 * MiB, 21);
    const record = await relayFileRecord(native, config, bytes);
    const held = await downloaded(record);
    assert.equal(held.downloadState, 'downloaded');
    assert.equal(held.downloadLoaded, bytes.length);
    assert.equal(held.downloadChunks.length, 3);
    const progress = [];
    const ready = await downloads.prepare(record.id, config, {
      onProgress: (e) => progress.push(e),
    });
    assert.equal(ready.downloadState, 'ready');
    assert.deepEqual(ready.downloadChunks, []);
    assert.deepEqual(progress.at(-1), {
      id: record.id,
      phase: 'verifying',
      loaded: bytes.length,
      total: bytes.length,
    });
    for (const chunk of held.downloadChunks)
      assert.equal(await exists(native, chunk.handle), false);
    assert.equal(await listed(record.id), undefined);

    const target = join(native.dataHome, 'saved-report.pdf');
    dialogs.queue(choose(target));
    assert.equal(await downloads.export(record.id, config), true);
    assert.ok((await readFile(target)).equals(bytes));
    assert.equal(dialogs.log[0].proposedName, 'report.pdf');
    const saved = await native.store.getTransfer(record.id);
    assert.deepEqual([saved.downloadState, saved.downloadOutputHandle], ['saved', null]);
    assert.equal(await exists(native, ready.downloadOutputHandle), false);
    // Nothing left to do: an idle synchronize writes nothing.
    const before = native.sentOf('native_file_discard').length;
    assert.deepEqual(await downloads.synchronize(config), { checked: 0, failures: [] });
    assert.equal(native.sentOf('native_file_discard').length, before);
  });

  test('a saved file downloaded again is mirrored, verified and saved again, its chunks discarded', async () => {
    const bytes = patternBytes(9 * MiB, 28);
    const record = await relayFileRecord(native, config, bytes);
    await downloaded(record);
    await downloads.prepare(record.id, config);
    dialogs.queue(choose(join(native.dataHome, 'first.bin')));
    assert.equal(await downloads.export(record.id, config), true);
    assert.equal((await native.store.getTransfer(record.id)).downloadState, 'saved');

    // As "再次下载" does: the saved record, without an output file, is fetched anew.
    const held = await downloaded(record);
    assert.deepEqual([held.downloadState, held.downloadChunks.length], ['downloaded', 2]);
    assert.equal(held.downloadLoaded, bytes.length);
    for (const chunk of held.downloadChunks) assert.equal(await exists(native, chunk.handle), true);
    const ready = await downloads.prepare(record.id, config);
    assert.deepEqual([ready.downloadState, ready.downloadChunks], ['ready', []]);
    for (const chunk of held.downloadChunks)
      assert.equal(await exists(native, chunk.handle), false);
    assert.equal(await listed(record.id), undefined);
    const target = join(native.dataHome, 'second.bin');
    dialogs.queue(choose(target));
    assert.equal(await downloads.export(record.id, config), true);
    assert.ok((await readFile(target)).equals(bytes));
  });

  test('clean-up after the fold: a listed download is acknowledged before its chunk files go', async () => {
    const record = await relayFileRecord(native, config, patternBytes(3 * MiB, 29));
    const held = await downloaded(record);
    // The queue cannot write its record: as callNative reports a code it does not know.
    let failingAcks = Infinity;
    native.hooks.before.push((command) => {
      if (command === 'native_download_ack' && failingAcks > 0) {
        failingAcks -= 1;
        throw 'native_queue_write_failed';
      }
    });
    // Verified, but its release stopped at the acknowledgement: ready, chunk files held.
    await assert.rejects(downloads.prepare(record.id, config), { code: 'native_operation_failed' });
    const ready = await native.store.getTransfer(record.id);
    assert.deepEqual([ready.downloadState, ready.downloadChunks.length], ['ready', 1]);
    const failure = { id: record.id, code: 'native_download_reconciliation_failed' };

    // Every acknowledgement fails: nothing the native queue still pins is discarded.
    const discards = native.sentOf('native_file_discard').length;
    assert.deepEqual(await downloads.synchronize(config), {
      checked: 1,
      failures: [failure, failure],
    });
    assert.equal(native.sentOf('native_file_discard').length, discards);
    assert.equal(await exists(native, held.downloadChunks[0].handle), true);
    assert.equal((await listed(record.id))?.state, 'downloaded');

    // The fold's acknowledgement fails once more; the clean-up after it acknowledges, then
    // discards.
    failingAcks = 1;
    const acks = native.sentOf('native_download_ack').length;
    assert.deepEqual(await downloads.synchronize(config), { checked: 1, failures: [failure] });
    assert.equal(native.sentOf('native_download_ack').length, acks + 2);
    assert.equal(await exists(native, held.downloadChunks[0].handle), false);
    assert.equal(await listed(record.id), undefined);
    const released = await native.store.getTransfer(record.id);
    assert.deepEqual([released.downloadState, released.downloadChunks], ['ready', []]);
  });

  test('a flipped ciphertext byte in chunk 3 stops prepare; once repaired it starts over', async () => {
    const bytes = patternBytes(17 * MiB, 22);
    const record = await relayFileRecord(native, config, bytes);
    const held = await downloaded(record);
    await flipByte(native.media, held.downloadChunks[2].handle);
    await assert.rejects(downloads.prepare(record.id, config), {
      code: 'transfer_checksum_failed',
    });
    let stored = await native.store.getTransfer(record.id);
    assert.deepEqual(
      [stored.downloadState, stored.downloadLastError],
      ['downloaded', 'transfer_checksum_failed'],
    );
    const firstOutput = stored.downloadOutputHandle;
    for (const chunk of held.downloadChunks) assert.equal(await exists(native, chunk.handle), true);
    await downloads.synchronize(config);
    stored = await native.store.getTransfer(record.id);
    assert.equal(stored.downloadLastError, 'transfer_checksum_failed', 'the error stays');

    await flipByte(native.media, held.downloadChunks[2].handle);
    const writesBefore = native.sentOf('native_file_write').length;
    const ready = await downloads.prepare(record.id, config);
    assert.equal(ready.downloadState, 'ready');
    assert.notEqual(ready.downloadOutputHandle, firstOutput);
    assert.equal(await exists(native, firstOutput), false);
    const writes = native.sentOf('native_file_write').slice(writesBefore);
    assert.equal(writes[0].handle, ready.downloadOutputHandle);
    assert.equal(writes[0].offset, 0, 'a new output file, from chunk 0');
    dialogs.queue(cancelDialog());
    assert.equal(await downloads.export(record.id, config), false);
    stored = await native.store.getTransfer(record.id);
    assert.equal(stored.downloadState, 'ready', 'a dismissed dialog keeps the output');
    assert.equal(await exists(native, stored.downloadOutputHandle), true);
  });

  test(
    'a held chunk damaged while paused: the native resume blocks, the reconciler restarts it',
    async () => {
      // The stand-in moves this download, so the real workers must keep off its queue.
      await native.holdWorkers();
      const bytes = patternBytes(9 * MiB, 23);
      const record = await relayFileRecord(native, config, bytes);
      await downloads.enqueue(record.id, config);
      await standInDownload(native, record.id, { config, chunks: 1 });
      await downloads.synchronize(config);
      let stored = await native.store.getTransfer(record.id);
      assert.deepEqual([stored.downloadState, stored.downloadChunks.length], ['paused', 1]);
      const damaged = stored.downloadChunks[0].handle;
      await flipByte(native.media, damaged, 5);

      await downloads.enqueue(record.id, config, { resume: true });
      await standInDownload(native, record.id, { config });
      await downloads.synchronize(config);
      stored = await native.store.getTransfer(record.id);
      assert.deepEqual(
        [stored.downloadState, stored.downloadLastError],
        ['blocked', 'transfer_local_chunk_missing'],
      );

      const cancelsBefore = native.sentOf('native_download_cancel').length;
      const restarted = await downloads.enqueue(record.id, config, { resume: true });
      assert.equal(native.sentOf('native_download_cancel').length, cancelsBefore + 1);
      assert.deepEqual(
        [restarted.downloadState, restarted.downloadLoaded, restarted.downloadChunks],
        ['queued', 0, []],
      );
      assert.equal(await exists(native, damaged), false, 'the damaged chunk file is discarded');
      await standInDownload(native, record.id, { config });
      await downloads.synchronize(config);
      await downloads.prepare(record.id, config);
      const target = join(native.dataHome, 'restarted.bin');
      dialogs.queue(choose(target));
      assert.equal(await downloads.export(record.id, config), true);
      assert.ok((await readFile(target)).equals(bytes));
    },
  );

  test('a cancel during prepare ends cancelled with every handle discarded and acknowledged', async () => {
    const record = await relayFileRecord(native, config, patternBytes(9 * MiB, 24));
    const held = await downloaded(record);
    let arrived;
    let release;
    const arrival = new Promise((resolve) => (arrived = resolve));
    const gate = new Promise((resolve) => (release = resolve));
    native.hooks.before.push(async (command, request) => {
      if (command === 'native_file_write' && request.offset === 2 * MiB) {
        arrived();
        await gate;
      }
    });
    const preparing = downloads.prepare(record.id, config);
    assert.equal(
      downloads.prepare(record.id, config),
      preparing,
      'a second prepare joins the first',
    );
    await arrival;
    const cancelling = downloads.cancel(record.id, config);
    const mid = await (async () => {
      for (let round = 0; round < 1000; round += 1) {
        const current = await native.store.getTransfer(record.id);
        if (current.downloadState === 'cancelling') return current;
      }
      return null;
    })();
    assert.equal(mid?.downloadState, 'cancelling');
    release();
    await assert.rejects(preparing, { code: 'download_interrupted' });
    const cancelled = await cancelling;
    assert.equal(cancelled.downloadState, 'cancelled');
    assert.deepEqual(
      [cancelled.downloadChunks, cancelled.downloadOutputHandle, cancelled.downloadPendingHandle],
      [[], null, null],
    );
    for (const chunk of held.downloadChunks)
      assert.equal(await exists(native, chunk.handle), false);
    assert.equal(await exists(native, mid.downloadOutputHandle), false);
    assert.equal(await listed(record.id), undefined);
    assert.equal(native.sentOf('native_download_ack').length, 1);
  });

  // While chunk 1's last piece is being written, chunk 2 is read and opened ahead of it (and
  // chunk 3 read); its failure is reported as in chunk order, once chunk 1 is written, and
  // nothing runs on after.
  for (const { name, damage, code, lastError } of [
    {
      name: 'a failing read',
      damage: (handle) =>
        native.hooks.before.push((command, request) => {
          if (command === 'native_file_read' && request.handle === handle) throw 'native_file: EIO';
        }),
      code: 'native_operation_failed',
      lastError: 'native_download_reconciliation_failed',
    },
    {
      name: 'a damaged envelope',
      damage: (handle) => flipByte(native.media, handle, 8 * MiB),
      code: 'transfer_checksum_failed',
      lastError: 'transfer_checksum_failed',
    },
  ]) {
    test(`${name} of the chunk read ahead stops prepare after the chunk before it`, async () => {
      const record = await relayFileRecord(native, config, patternBytes(33 * MiB, 30));
      const held = await downloaded(record);
      const handles = held.downloadChunks.map((chunk) => chunk.handle);
      await damage(handles[2]);
      let settled = false;
      let lateCommands = 0;
      let heldWrite;
      const written = new Promise((resolve) => (heldWrite = resolve));
      let release;
      const gate = new Promise((resolve) => (release = resolve));
      native.hooks.before.push(async (command, request) => {
        if (settled && command.startsWith('native_file_')) lateCommands += 1;
        if (command === 'native_file_write' && request.offset === 15 * MiB) {
          heldWrite();
          await gate;
        }
      });
      const aheadReads = () =>
        native.sentOf('native_file_read').filter((request) => request.handle === handles[2]);
      const progress = [];
      const preparing = downloads.prepare(record.id, config, {
        onProgress: (event) => progress.push(event.loaded),
      });
      await written;
      // The chunk ahead is asked for while the write waits; the one two after it is not.
      for (let round = 0; round < 1000 && aheadReads().length === 0; round += 1) {
        await native.call('native_download_list');
      }
      assert.ok(aheadReads().length > 0, 'the chunk ahead is read while the write waits');
      for (let round = 0; round < 200; round += 1) await native.call('native_download_list');
      assert.equal(
        native.sentOf('native_file_read').some((request) => request.handle === handles[4]),
        false,
        'two chunks ahead at most',
      );
      release();
      await assert.rejects(preparing, { code });
      settled = true;
      await native.call('native_download_list');
      assert.equal(lateCommands, 0, 'no file command after prepare settled');
      assert.deepEqual(progress, [8 * MiB, 16 * MiB]);
      const writes = native.sentOf('native_file_write');
      assert.deepEqual(
        writes.map((request) => request.offset),
        Array.from({ length: 16 }, (_, index) => index * MiB),
        'the pieces of chunks 0 and 1, in order, and nothing of chunk 2',
      );
      const stored = await native.store.getTransfer(record.id);
      assert.deepEqual([stored.downloadState, stored.downloadLastError], ['downloaded', lastError]);
      assert.equal(
        (await native.call('native_file_stat', { handle: writes[0].handle })).complete,
        false,
      );
      for (const handle of handles) assert.equal(await exists(native, handle), true);
    });
  }

  test('a complete output file is compared chunk by chunk, never written; a changed byte fails', async () => {
    const bytes = patternBytes(20 * MiB, 31);
    const record = await relayFileRecord(native, config, bytes);
    await downloaded(record);
    // Finished, but the prepare stops before its record says "ready".
    native.hooks.after.push((command) => {
      if (command === 'native_file_finish') throw 'native_file: EIO';
    });
    await assert.rejects(downloads.prepare(record.id, config), { code: 'native_operation_failed' });
    native.hooks.after.pop();
    const { downloadOutputHandle: output } = await native.store.getTransfer(record.id);
    assert.equal((await native.call('native_file_stat', { handle: output })).complete, true);

    await flipByte(native.media, output, 9 * MiB);
    const writesBefore = native.sentOf('native_file_write').length;
    await assert.rejects(downloads.prepare(record.id, config), {
      code: 'transfer_checksum_failed',
    });
    await flipByte(native.media, output, 9 * MiB);
    const ready = await downloads.prepare(record.id, config);
    assert.deepEqual([ready.downloadState, ready.downloadOutputHandle], ['ready', output]);
    assert.equal(native.sentOf('native_file_write').length, writesBefore, 'nothing written');
    const readBack = native
      .sentOf('native_file_read')
      .filter((request) => request.handle === output)
      .map((request) => [request.offset, request.length]);
    assert.deepEqual(readBack.slice(-3), [
      [0, 8 * MiB],
      [8 * MiB, 8 * MiB],
      [16 * MiB, 4 * MiB],
    ]);
    const target = join(native.dataHome, 'compared.bin');
    dialogs.queue(choose(target));
    assert.equal(await downloads.export(record.id, config), true);
    assert.ok((await readFile(target)).equals(bytes));
  });

  test("through the shell's bridge: pieces written as bytes of two arrays taking turns, each opened result let go, a complete output read back into an array", async () => {
    const bytes = patternBytes(20 * MiB, 33);
    const record = await relayFileRecord(native, config, bytes);
    await downloaded(record);
    const { call, written, readInto } = bridgeLikeCall(native.call);
    const bridged = createNativeDownloadReconciler({ store: native.store, call });
    const released = await recordingReleases(async () => {
      // Finished, but the prepare stops before its record says "ready".
      native.hooks.after.push((command) => {
        if (command === 'native_file_finish') throw 'native_file: EIO';
      });
      await assert.rejects(bridged.prepare(record.id, config), {
        code: 'native_operation_failed',
      });
      native.hooks.after.pop();
    });
    assert.deepEqual(released.lengths, [8 * MiB, 8 * MiB, 4 * MiB], 'the opened results, let go');
    assert.deepEqual(
      written.map((piece) => piece.length),
      [...Array(20).fill(MiB)],
    );
    const arrays = [...new Set(written.map((piece) => piece.buffer))];
    assert.equal(arrays.length, 2, 'chunk 2 is written from the array chunk 0 had');
    assert.ok(
      arrays.every((buffer) => buffer.byteLength === 8 * MiB && !released.buffers.includes(buffer)),
    );

    const { downloadOutputHandle: output } = await native.store.getTransfer(record.id);
    await flipByte(native.media, output, 17 * MiB);
    await assert.rejects(bridged.prepare(record.id, config), { code: 'transfer_checksum_failed' });
    await flipByte(native.media, output, 17 * MiB);
    const writes = written.length;
    readInto.length = 0;
    const ready = await bridged.prepare(record.id, config);
    assert.deepEqual([ready.downloadState, ready.downloadOutputHandle], ['ready', output]);
    assert.equal(written.length, writes, 'nothing written');
    assert.equal(readInto.filter((handle) => handle === output).length, 3);
    const target = join(native.dataHome, 'bridged.bin');
    dialogs.queue(choose(target));
    assert.equal(await bridged.export(record.id, config), true);
    assert.ok((await readFile(target)).equals(bytes));
  });

  test('a cancel while the chunk ahead is read: prepare settles only after that read', async () => {
    const record = await relayFileRecord(native, config, patternBytes(17 * MiB, 32));
    const held = await downloaded(record);
    const ahead = held.downloadChunks[1].handle;
    const events = [];
    let arrived;
    const arrival = new Promise((resolve) => (arrived = resolve));
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    native.hooks.before.push(async (command, request) => {
      if (command === 'native_file_discard') events.push(`discard ${request.handle}`);
      if (command === 'native_file_read' && request.handle === ahead && request.offset === 0) {
        arrived();
        await gate;
      }
    });
    native.hooks.after.push((command, request) => {
      if (command === 'native_file_read' && request.handle === ahead) events.push('read ahead');
    });
    const preparing = downloads.prepare(record.id, config);
    await arrival;
    const cancelling = downloads.cancel(record.id, config);
    while ((await native.store.getTransfer(record.id)).downloadState !== 'cancelling') {
      await native.call('native_download_list');
    }
    // A prepare that settled with the read still held would let the cancel discard meanwhile.
    for (let round = 0; round < 200 && !events.some((e) => e.startsWith('discard')); round += 1) {
      await native.call('native_download_list');
    }
    release();
    await assert.rejects(preparing, { code: 'download_interrupted' });
    const cancelled = await cancelling;
    assert.equal(cancelled.downloadState, 'cancelled');
    const firstDiscard = events.findIndex((event) => event.startsWith('discard'));
    assert.ok(firstDiscard > 0, 'the chunk files are discarded');
    assert.equal(events.slice(firstDiscard).includes('read ahead'), false, events.join(', '));
    for (const chunk of held.downloadChunks)
      assert.equal(await exists(native, chunk.handle), false);
  });

  test('the scope: empty settings apply the empty scope once; every method then refuses', async () => {
    const empty = { serverUrl: '', serverToken: '', vaultKey: '' };
    assert.deepEqual(await downloads.synchronize(empty), { checked: 0, failures: [] });
    assert.deepEqual(await downloads.synchronize(empty), { checked: 0, failures: [] });
    assert.deepEqual(native.sentOf('native_download_set_scope'), [
      { destination: null, vaultId: null },
    ]);
    const id = '6f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0';
    for (const attempt of [
      () => downloads.enqueue(id, empty),
      () => downloads.pause(id, empty),
      () => downloads.cancel(id, empty),
      () => downloads.prepare(id, empty),
      () => downloads.export(id, empty),
    ]) {
      await assert.rejects(attempt(), { code: 'download_scope_mismatch' });
    }
  });

  test('after a failed setScope every method fails with that error until one succeeds', async () => {
    // The enqueue's answer is read before any worker of this host can move the record.
    await native.holdWorkers();
    const record = await relayFileRecord(native, config, patternBytes(1000, 25));
    let failing = true;
    native.hooks.before.push((command) => {
      if (command === 'native_download_set_scope' && failing) throw 'native_download_queue_full';
    });
    await assert.rejects(downloads.setScope(config), { code: 'native_download_queue_full' });
    for (const attempt of [
      () => downloads.synchronize(config),
      () => downloads.enqueue(record.id, config),
      () => downloads.pause(record.id, config),
      () => downloads.prepare(record.id, config),
    ]) {
      await assert.rejects(attempt(), { code: 'native_download_queue_full' });
    }
    failing = false;
    await downloads.setScope(config);
    assert.equal((await downloads.enqueue(record.id, config)).downloadState, 'queued');
  });

  test(
    'mirror rules: paused, resumed, an item that does not add up, a prepared record',
    async () => {
      await native.holdWorkers();
      const record = await relayFileRecord(native, config, patternBytes(2000, 26));
      await downloads.enqueue(record.id, config);
      await downloads.pause(record.id, config);
      let stored = await native.store.getTransfer(record.id);
      assert.deepEqual([stored.downloadState, stored.downloadPauseReason], ['paused', 'user']);
      assert.deepEqual(native.sentOf('native_download_resume'), []);
      await downloads.enqueue(record.id, config);
      assert.deepEqual(native.sentOf('native_download_resume'), [], 'without resume only mirrored');
      stored = await downloads.enqueue(record.id, config, { resume: true });
      assert.equal(stored.downloadState, 'queued');
      assert.equal(native.sentOf('native_download_resume').length, 1);

      native.hooks.after.push((command, request, answer) =>
        command === 'native_download_list'
          ? answer.map((item) => ({ ...item, loaded: 5 }))
          : undefined,
      );
      const before = await native.store.getTransfer(record.id);
      // Reported through downloadErrorCode, which keeps only the download prefixes.
      assert.deepEqual(await downloads.synchronize(config), {
        checked: 1,
        failures: [{ id: record.id, code: 'native_download_reconciliation_failed' }],
      });
      assert.deepEqual(await native.store.getTransfer(record.id), before);
      native.hooks.after.pop();

      await standInDownload(native, record.id, { config });
      await downloads.synchronize(config);
      await downloads.prepare(record.id, config);
      const gets = relay.server.log.length;
      const again = await downloads.enqueue(record.id, config);
      assert.equal(again.downloadState, 'ready');
      assert.equal(relay.server.log.length, gets, 'a prepared record needs no request');
    },
  );

  test('a cancel of a download the queue no longer lists cleans up without acknowledging', async () => {
    const record = await relayFileRecord(native, config, patternBytes(3000, 27));
    const stray = (
      await native.call('native_file_create', {
        name: 'x',
        mime: 'a/b',
        byteLength: 1,
        purpose: 'download',
      })
    ).handle;
    await native.store.patchTransfer(record.id, {
      downloadState: 'paused',
      downloadOutputHandle: stray,
    });
    const cancelled = await downloads.cancel(record.id, config);
    assert.equal(cancelled.downloadState, 'cancelled');
    assert.equal(await exists(native, stray), false);
    assert.deepEqual(native.sentOf('native_download_ack'), []);
  });
});

test('chunk list normalisation and error codes', () => {
  const record = { chunkCount: 2, chunkSize: 8 * MiB, byteLength: 8 * MiB + 10 };
  const h = (n) => `00000000-0000-4000-8000-00000000000${n}`;
  const sha = 'a'.repeat(64);
  const good = [
    { index: 1, handle: h(1), byteLength: 42, sha256: sha, extra: true },
    { index: 0, handle: h(0), byteLength: 8 * MiB + 32, sha256: sha },
  ];
  assert.deepEqual(normalizeDownloadedChunks({ downloadedChunks: good }, record), [
    { index: 0, handle: h(0), byteLength: 8 * MiB + 32, sha256: sha },
    { index: 1, handle: h(1), byteLength: 42, sha256: sha },
  ]);
  const bad = [
    [{ ...good[0], index: 0 }, good[1]],
    [{ ...good[0], byteLength: 41 }],
    [{ ...good[0], sha256: 'A'.repeat(64) }],
    [{ ...good[0], index: 2 }],
    [good[0], good[1], good[1]],
    'not a list',
  ];
  for (const downloadedChunks of bad) {
    assert.throws(() => normalizeDownloadedChunks({ downloadedChunks }, record), {
      code: 'invalid_transfer_response',
      message: '下载状态无法校验，已保留分块，可稍后重试',
    });
  }
  assert.throws(
    () => normalizeDownloadedChunks({ downloadedChunks: [{ ...good[0], handle: 'X' }] }, record),
    { code: 'invalid_transfer_id' },
  );
  const codes = [
    ['transfer_checksum_failed', 'transfer_checksum_failed'],
    ['download_not_complete', 'download_not_complete'],
    ['native_download_queue_full', 'native_download_queue_full'],
    ['native_operation_failed', 'native_download_reconciliation_failed'],
    ['invalid_transfer_id', 'native_download_reconciliation_failed'],
    [undefined, 'native_download_reconciliation_failed'],
  ];
  for (const [code, expected] of codes) assert.equal(downloadErrorCode({ code }), expected);
});
