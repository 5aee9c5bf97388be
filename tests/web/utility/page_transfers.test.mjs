// The upload and download buttons of a card outside the shell, where the page itself moves the
// bytes: a download is fetched from the loopback relay, checked and decrypted into a browser
// download (a sink the test reads), deferred with its hint when nobody watches at the end and
// completed from the download cache later; pausing keeps the cache, cancelling clears it; a
// page upload is paused and resumed through the page upload queue.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { createTransferClient } from '../../../web/src/relay/transfer_client.js';
import { patternBytes, sealFile, uploadSealed } from '../relay/support/relay_fixture.mjs';
import { openUtility, startRelaySpace } from './support/utility_fixture.mjs';

let relay;
let space;
before(async () => {
  ({ relay, space } = await startRelaySpace());
});
after(() => relay.server.close());

/** The browser download cache of the store, in memory; `removals` counts clears. */
function memoryCache() {
  const entries = new Map();
  const cache = {
    entries,
    clears: 0,
    async getChunk(item, index) {
      return entries.get(`${item.id}/${index}`) ?? null;
    },
    async putChunk(item, index, bytes) {
      entries.set(`${item.id}/${index}`, bytes);
    },
    async removeChunk(item, index) {
      entries.delete(`${item.id}/${index}`);
    },
    async clear(item) {
      cache.clears += 1;
      for (const key of [...entries.keys()]) if (key.startsWith(`${item.id}/`)) entries.delete(key);
    },
  };
  return cache;
}

/** Browser downloads the page offered, and those it gave up. */
function sinks() {
  const saved = [];
  const aborted = [];
  const make = async (file) => {
    const parts = [];
    return {
      write: async (bytes) => void parts.push(Uint8Array.from(bytes)),
      finish: async () => {
        saved.push({ name: file.metadata.name, bytes: Buffer.concat(parts) });
        return true;
      },
      abort: async () => void aborted.push(file.id),
    };
  };
  return { saved, aborted, make };
}

async function relayFile(bytes, name = 'photo.jpg') {
  const sealed = await sealFile(bytes, { name });
  await uploadSealed(createTransferClient({ config: relay.config }).request, sealed);
  return {
    id: sealed.shape.id,
    kind: 'transfer',
    ...space,
    localState: 'uploaded',
    status: 'ready',
    byteLength: bytes.length,
    encryptedMetadata: sealed.encryptedMetadata,
    metadata: { name, mime: 'image/jpeg' },
    createdAt: 1_700_000_000_000,
    expiresAt: 1_800_000_000_000 + 3_600_000,
  };
}

async function open(records) {
  const app = openUtility({ records, config: relay.config, insideShell: false });
  const cache = memoryCache();
  app.store.downloadCache = () => cache;
  const browser = sinks();
  app.ctx.pageDownloadSink = browser.make;
  await app.ctx.refresh.refreshLocalState();
  app.ctx.el.dialog.showModal();
  app.ctx.view.renderUtilityList();
  return { app, cache, browser };
}

const cardButtons = (app, id) =>
  Array.from(app.$(`article[data-transfer-id="${id}"]`)?.querySelectorAll('button') ?? []);

async function press(app, id, label) {
  app.ctx.view.renderUtilityList();
  const button = await app.waitUntil(
    () => cardButtons(app, id).find((node) => node.textContent === label && !node.disabled),
    `"${label}" on the card`,
  );
  button.click();
}

const chunkGets = (id) => relay.server.requestsTo(`/api/transfers/${id}/chunks/0`, 'GET').length;
const stateOf = async (app, id) => (await app.store.getTransfer(id))?.downloadState;

describe('a download in the page', () => {
  test('"下载" while the dialog is watched hands the exact bytes to the browser', async () => {
    const bytes = patternBytes(70_000, 4);
    const record = await relayFile(bytes);
    const { app, browser } = await open([record]);
    try {
      await app.ctx.startDownload(record);
      assert.equal(browser.saved.length, 1);
      assert.equal(browser.saved[0].name, 'photo.jpg');
      assert.ok(Buffer.from(bytes).equals(browser.saved[0].bytes), 'byte-exact');
      assert.equal(await stateOf(app, record.id), 'saved');
      assert.equal(
        app.ctx.el.status.textContent,
        '下载已校验，已交给浏览器保存；请在浏览器下载列表确认',
      );
      assert.equal(app.ctx.saves.has(record.id), false, 'the save request is dropped');
    } finally {
      await app.close();
    }
  });

  test('closed before the end: the save waits with its hint and completes from the cache', async () => {
    const bytes = patternBytes(50_000, 9);
    const record = await relayFile(bytes);
    const { app, browser } = await open([record]);
    try {
      const held = relay.server.hold({ path: `/api/transfers/${record.id}/chunks/0` });
      const download = app.ctx.startDownload(record);
      await held.arrival;
      app.ctx.closeUtilityDialog();
      held.release();
      await download;
      assert.equal(browser.saved.length, 0, 'nothing was offered to the browser');
      assert.deepEqual(browser.aborted, [record.id]);
      assert.equal(await stateOf(app, record.id), 'paused');
      const gets = chunkGets(record.id);

      app.ctx.el.dialog.showModal();
      await app.ctx.refresh.refreshLocalState();
      app.ctx.view.renderUtilityList();
      const card = app.$(`article[data-transfer-id="${record.id}"]`);
      assert.match(
        card.textContent,
        /文件已接收；回到此处点“继续下载”即可从缓存完成保存，不会重传已完成分块。/,
      );
      await press(app, record.id, '继续下载');
      await app.waitUntil(() => browser.saved.length === 1, 'the save from the cache');
      assert.ok(Buffer.from(bytes).equals(browser.saved[0].bytes));
      assert.equal(chunkGets(record.id), gets, 'no chunk was fetched again');
    } finally {
      await app.close();
    }
  });

  const stops = [
    ['"暂停下载" keeps the cached chunks', false, 'paused', 0],
    ['"取消下载" clears them and the received bytes', true, 'cancelled', 1],
  ];
  for (const [name, cancel, expected, clears] of stops) {
    test(name, async () => {
      const record = await relayFile(patternBytes(9_000_000, 2), 'video.mp4');
      const { app, cache, browser } = await open([record]);
      try {
        const held = relay.server.hold({ path: `/api/transfers/${record.id}/chunks/1` });
        const download = app.ctx.startDownload(record);
        await held.arrival;
        assert.equal(cache.entries.size, 1, 'the first chunk is cached');
        // The held chunk never arrives: the stop aborts its fetch.
        await app.ctx.stopDownload(record, { cancel });
        await download;
        held.release();
        const stored = await app.store.getTransfer(record.id);
        assert.equal(stored.downloadState, expected);
        assert.equal(cache.clears, clears);
        assert.equal(cache.entries.size, cancel ? 0 : 1);
        if (cancel) assert.equal(stored.downloadLoaded, 0);
        assert.equal(browser.saved.length, 0);
        assert.equal(
          app.ctx.el.status.textContent,
          cancel
            ? '已取消此文件的本机下载，云端文件和已另存副本不受影响。'
            : '此文件已暂停，已完成分块保留；其他文件继续下载。',
        );
      } finally {
        await app.close();
      }
    });
  }

  test('a relay failure leaves the download blocked with what it received', async () => {
    const record = await relayFile(patternBytes(1000, 5));
    const { app, browser } = await open([record]);
    try {
      relay.server.fault({ path: `/api/transfers/${record.id}/chunks/0`, status: 500 });
      await app.ctx.startDownload(record);
      assert.equal(await stateOf(app, record.id), 'blocked');
      assert.equal(browser.saved.length, 0);
      assert.equal(browser.aborted.length, 1);
      assert.equal(app.ctx.saves.has(record.id), false);
    } finally {
      await app.close();
    }
  });
});

describe('a page upload', () => {
  test('"暂停上传" stops its run and keeps it paused; resuming hands it back to the queue', async () => {
    const id = crypto.randomUUID();
    const record = {
      id,
      kind: 'transfer',
      ...space,
      localState: 'uploading',
      status: 'uploading',
      encryptedMetadata: 'sealed',
      uploadRetryable: true,
      uploadPhase: 'chunks',
      metadata: { name: 'big.bin' },
      byteLength: 10,
      createdAt: 1,
    };
    const { app } = await open([record]);
    const handed = [];
    app.ctx.hooks.submitUpload = async (...args) => void handed.push(args);
    try {
      let stopped = false;
      const running = app.ctx.uploadQueue.run(
        id,
        (signal) =>
          new Promise((resolve, reject) =>
            signal.addEventListener('abort', () => {
              stopped = true;
              reject(signal.reason);
            }),
          ),
      );
      running.catch(() => {});
      await app.waitUntil(() => app.ctx.uploadQueue.state(id) === 'running', 'the run to start');
      await press(app, id, '暂停上传');
      await app.waitUntil(() => stopped && !app.ctx.state.uploadsToggling.has(id), 'the pause');
      const paused = await app.store.getTransfer(id);
      assert.equal(paused.userPaused, true);
      assert.equal(paused.uploadRetryable, false);
      assert.equal(paused.uploadPhase, null);

      await app.ctx.setUploadPaused(record, { pause: false });
      assert.equal((await app.store.getTransfer(id)).userPaused, false);
      assert.equal(handed.length, 1);
      assert.equal(handed[0][0], id);
      assert.deepEqual(handed[0][3], { resume: true, controlledAdmission: true });
    } finally {
      await app.close();
    }
  });
});
