// The interface's record and the native queues agree again after a crash. The core host is
// killed with SIGKILL at a named point (before or after a named command, or while the relay
// holds a request), started again on the same data folder, and the interface objects are built
// anew as a page load builds them: start repair, the scopes, one synchronize of each queue. Then
// the work is finished and checked: nothing lost, nothing cleaned twice, the relay holding the
// exact bytes, a saved file equal to the original.
//
// Points inside a native transfer (mid-chunk upload, mid-download) need the native workers;
// they run once the core host carries them and are skipped until then.

import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { TransferError } from '../../../web/src/native/transfer_error.js';
import { createNativeDownloadReconciler } from '../../../web/src/relay/native_download_reconciler.js';
import { createNativeUploadReconciler } from '../../../web/src/relay/native_upload_reconciler.js';
import { createTransferDeletion } from '../../../web/src/relay/transfer_deletion.js';
import { transferBaseUrl } from '../../../web/src/relay/transfer_client.js';
import { repairTransfersAtStart } from '../../../web/src/relay/transfer_store.js';
import { choose, startDialogScript } from '../../support/dialog_script.mjs';
import { coreHostUnavailable } from '../store/support/core_host.mjs';
import {
  finishNativeTransfer,
  nativeWorkersBuilt,
  openNativeRelay,
  relayFileRecord,
  relayPlaintext,
  stageNativeFile,
} from './support/native_relay.mjs';
import { patternBytes, startRelay } from './support/relay_fixture.mjs';

const MiB = 1_048_576;
const unavailable = coreHostUnavailable();
const needsWorkers = nativeWorkersBuilt() ? false : 'waits for the native relay workers';

describe('relay state after a crash', { skip: unavailable ?? false }, () => {
  let relay;
  let config;
  let dialogs;
  const pages = [];
  before(async () => {
    relay = await startRelay();
    config = relay.config;
  });
  after(() => relay?.server.close());
  beforeEach(async () => {
    dialogs = await startDialogScript();
  });
  afterEach(async () => {
    for (const page of pages.splice(0)) await page.native.close().catch(() => {});
    await dialogs.close();
  });

  /** The page's relay objects over a core host on `dataHome` (a fresh one without). */
  async function openPage(dataHome) {
    const native = await openNativeRelay({
      dataHome,
      env: { TARNWICK_TEST_DIALOGS: dialogs.socketPath },
    });
    const { store, call } = native;
    const uploads = createNativeUploadReconciler({ store, call });
    const downloads = createNativeDownloadReconciler({ store, call });
    const assertScope = (given) => {
      if (transferBaseUrl(given) !== transferBaseUrl(config)) {
        throw new TransferError(
          '同步空间已切换，此任务已暂停；回到原空间后可继续',
          'transfer_scope_changed',
        );
      }
      return config;
    };
    const deletion = createTransferDeletion({
      store,
      getConfig: () => config,
      assertScope,
      stop: async (record, given) => {
        if (!record.encryptedMetadata) return { transportStopped: true };
        const answer = await uploads.cancel(record.id, given);
        return { transportStopped: answer.state !== 'cancelled' || answer.transportStopped };
      },
      cleanup: async (record) => {
        await store.deleteTransferChunks(record.id);
        if (record.sourceNativeHandle) {
          await call('native_file_discard', { handle: record.sourceNativeHandle });
        }
      },
    });
    const page = { native, store, uploads, downloads, deletion };
    pages.push(page);
    return page;
  }

  /** What a page load does, as one step. */
  async function startPage(page) {
    await repairTransfersAtStart(page.store);
    await page.uploads.setScope(config);
    await page.downloads.setScope(config);
    return {
      uploads: await page.uploads.synchronize(config),
      downloads: await page.downloads.synchronize(config),
    };
  }

  /** Kills the page's core when the hook matches; the interrupted call fails as a dead page's. */
  function killAt(page, side, matches) {
    let killed;
    const done = new Promise((resolve) => (killed = resolve));
    page.native.hooks[side].push(async (command, request) => {
      if (!matches(command, request)) return undefined;
      await page.native.host.kill();
      killed();
      throw 'the page ended';
    });
    return done;
  }

  async function restart(page) {
    return openPage(page.native.dataHome);
  }

  const discardedChunkHandles = (pagesSeen, handles) =>
    pagesSeen
      .flatMap((page) => page.native.sentOf('native_file_discard'))
      .filter((request) => handles.includes(request.handle));

  test('killed after the native enqueue answered, before the record was patched', async () => {
    const first = await openPage();
    const bytes = patternBytes(9 * MiB, 31);
    const staged = await stageNativeFile(first.native, config, bytes);
    const handles = (await first.store.nativeChunkHandles(staged.id)).map((row) => row.handle);
    const killed = killAt(first, 'after', (command) => command === 'native_upload_enqueue');
    await assert.rejects(first.uploads.enqueue(staged.id, config));
    await killed;

    const second = await restart(first);
    const started = await startPage(second);
    assert.deepEqual(started.uploads, { checked: 1, failures: [] });
    const record = await second.store.getTransfer(staged.id);
    // With the native worker built, the upload may already have ended by this synchronize.
    const expected = nativeWorkersBuilt() ? record.localState : 'background_uploading';
    assert.deepEqual([record.localState, record.nativeOwned], [expected, true]);
    await finishNativeTransfer(second.native, 'upload', staged.id, { config });
    assert.deepEqual(await second.uploads.synchronize(config), { checked: 1, failures: [] });
    assert.equal((await second.store.getTransfer(staged.id)).localState, 'uploaded');
    assert.deepEqual(await second.store.nativeChunkHandles(staged.id), []);
    assert.equal(discardedChunkHandles([first, second], handles).length, handles.length);
    assert.ok((await relayPlaintext(relay, staged)).equals(bytes));
  });

  test('killed after the chunk rows were deleted, before the acknowledgement', async () => {
    const first = await openPage();
    const bytes = patternBytes(9 * MiB, 32);
    const staged = await stageNativeFile(first.native, config, bytes);
    const handles = (await first.store.nativeChunkHandles(staged.id)).map((row) => row.handle);
    await first.uploads.enqueue(staged.id, config);
    await finishNativeTransfer(first.native, 'upload', staged.id, { config });
    const killed = killAt(first, 'before', (command) => command === 'native_upload_ack');
    assert.deepEqual(await first.uploads.synchronize(config), {
      checked: 1,
      failures: [{ id: staged.id, code: 'native_operation_failed' }],
    });
    await killed;

    const second = await restart(first);
    assert.deepEqual((await startPage(second)).uploads, { checked: 1, failures: [] });
    assert.equal(second.native.sentOf('native_upload_ack').length, 1);
    assert.deepEqual(await second.native.call('native_upload_list'), []);
    const record = await second.store.getTransfer(staged.id);
    assert.deepEqual([record.localState, record.sourceNativeHandle], ['uploaded', null]);
    assert.equal(discardedChunkHandles([first, second], handles).length, handles.length, 'once');
    assert.ok((await relayPlaintext(relay, staged)).equals(bytes));
  });

  test('killed mid-prepare: the next prepare starts over and the saved file is the original', async () => {
    const first = await openPage();
    const bytes = patternBytes(17 * MiB, 33);
    const record = await relayFileRecord(first.native, config, bytes);
    await first.downloads.enqueue(record.id, config);
    await finishNativeTransfer(first.native, 'download', record.id, { config });
    await first.downloads.synchronize(config);
    const killed = killAt(
      first,
      'before',
      (command, request) => command === 'native_file_write' && request.offset === 9 * MiB,
    );
    await assert.rejects(first.downloads.prepare(record.id, config));
    await killed;
    const interrupted = await (await restart(first)).store.getTransfer(record.id);
    assert.equal(interrupted.downloadState, 'verifying');

    const second = pages.at(-1);
    assert.deepEqual((await startPage(second)).downloads, { checked: 1, failures: [] });
    assert.equal((await second.store.getTransfer(record.id)).downloadState, 'downloaded');
    const ready = await second.downloads.prepare(record.id, config);
    assert.notEqual(ready.downloadOutputHandle, interrupted.downloadOutputHandle);
    const target = join(second.native.dataHome, 'after-crash.bin');
    dialogs.queue(choose(target));
    assert.equal(await second.downloads.export(record.id, config), true);
    assert.ok((await readFile(target)).equals(bytes));
    assert.deepEqual(await second.native.call('native_download_list'), []);
  });

  test('killed while the relay holds the DELETE: the deletion completes after the restart', async () => {
    const first = await openPage();
    const original = join(first.native.dataHome, 'original.bin');
    const bytes = patternBytes(1000, 34);
    await writeFile(original, bytes);
    const staged = await stageNativeFile(first.native, config, bytes);
    await first.uploads.enqueue(staged.id, config);
    await finishNativeTransfer(first.native, 'upload', staged.id, { config });
    await first.uploads.synchronize(config);

    const held = relay.server.hold({ method: 'DELETE', path: `/api/transfers/${staged.id}` });
    const deleting = first.deletion.request(await first.store.getTransfer(staged.id));
    await held.arrival;
    assert.equal((await first.store.getTransfer(staged.id)).localDeleteState, 'requesting_server');
    await first.native.host.kill();
    held.release();
    await assert.rejects(deleting);

    const second = await restart(first);
    await startPage(second);
    await second.deletion.resumeDue();
    assert.equal(second.deletion.has(staged.id), true, 'the pass is due again');
    const result = await second.deletion.resume(staged.id);
    assert.deepEqual(result, { complete: true, canonicalSkipped: false });
    const record = await second.store.getTransfer(staged.id);
    assert.deepEqual([record.status, record.localDeleteState], ['deleted', 'complete']);
    assert.deepEqual(await second.store.nativeChunkHandles(staged.id), []);
    assert.ok((await readFile(original)).equals(bytes), 'the original file is untouched');
  });

  test('killed mid-chunk upload', { skip: needsWorkers }, async () => {
    const first = await openPage();
    const bytes = patternBytes(20 * MiB, 35);
    const staged = await stageNativeFile(first.native, config, bytes);
    const held = relay.server.hold({ method: 'PUT', path: `/api/transfers/${staged.id}/chunks/1` });
    await first.uploads.enqueue(staged.id, config);
    await held.arrival;
    await first.native.host.kill();
    held.release();
    const second = await restart(first);
    assert.deepEqual((await startPage(second)).uploads.failures, []);
    await finishNativeTransfer(second.native, 'upload', staged.id, { config });
    assert.deepEqual(await second.uploads.synchronize(config), { checked: 1, failures: [] });
    assert.equal((await second.store.getTransfer(staged.id)).localState, 'uploaded');
    assert.deepEqual(await second.store.nativeChunkHandles(staged.id), []);
    assert.ok((await relayPlaintext(relay, staged)).equals(bytes));
  });

  test('killed mid-download', { skip: needsWorkers }, async () => {
    const first = await openPage();
    const bytes = patternBytes(20 * MiB, 36);
    const record = await relayFileRecord(first.native, config, bytes);
    const held = relay.server.hold({ method: 'GET', path: `/api/transfers/${record.id}/chunks/1` });
    await first.downloads.enqueue(record.id, config);
    await held.arrival;
    await first.native.host.kill();
    held.release();
    const second = await restart(first);
    assert.deepEqual((await startPage(second)).downloads.failures, []);
    await finishNativeTransfer(second.native, 'download', record.id, { config });
    await second.downloads.synchronize(config);
    await second.downloads.prepare(record.id, config);
    const target = join(second.native.dataHome, 'after-download-crash.bin');
    dialogs.queue(choose(target));
    assert.equal(await second.downloads.export(record.id, config), true);
    assert.ok((await readFile(target)).equals(bytes));
  });
});
