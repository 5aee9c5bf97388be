// Browser-edition relay transfers in Chromium, on a page over web/src talking to the loopback
// relay across origins (so CORS and the exposed headers are part of the test): uploads through
// faults, the retry schedule, server waits, and a download saved by the browser.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { startTestServer } from '../../server/test_server.mjs';
import { launchChromium } from './support/chromium.mjs';
import { sourceDir, startStaticServer } from './support/static_server.mjs';

const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const TOKEN = 'relay-token';
const ZERO_ID = '00000000-0000-0000-0000-000000000000';
const MIB = 1024 * 1024;
const PAGE =
  '<!doctype html><html lang="zh-CN"><head><link rel="icon" href="data:,"></head><body></body></html>';

let site;
let browser;
let relay;
let page;
before(async () => {
  site = await startStaticServer(sourceDir, { pages: { '/': PAGE } });
  browser = await launchChromium({ acceptDownloads: true });
});
after(async () => {
  await browser?.close();
  await site?.close();
});
afterEach(() => page?.close());
beforeEach(async () => {
  await relay?.close();
  relay = await startTestServer({ tokens: [TOKEN] });
  page = await browser.context.newPage();
  await page.goto(`${site.origin}/`);
  await page.evaluate(
    async ({ serverUrl, serverToken, vaultKey }) => {
      const [staging, upload, download, store, files, client] = await Promise.all(
        [
          'staging',
          'browser_upload',
          'browser_download',
          'transfer_store',
          'transfer_files',
          'transfer_client',
        ].map((name) => import(`/relay/${name}.js`)),
      );
      const config = { serverUrl, serverToken, vaultKey };
      const transfers = store.createIdbTransferStore();
      const waits = [];
      // Bytes that differ in every chunk, made here so 20 MiB never cross the test channel.
      const bytesOf = (length, seed) => {
        const bytes = new Uint8Array(length);
        let x = seed | 1;
        for (let i = 0; i < length; i += 1) {
          x ^= x << 13;
          x ^= x >>> 17;
          x ^= x << 5;
          bytes[i] = x;
        }
        return bytes;
      };
      const hex = async (bytes) =>
        [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))]
          .map((byte) => byte.toString(16).padStart(2, '0'))
          .join('');
      window.relayHarness = {
        config,
        transfers,
        waits,
        async stage(length, seed, fields = {}) {
          const bytes = bytesOf(length, seed);
          const source = files.blobTransferSource(
            new File([bytes], 'clip.bin', { type: 'application/octet-stream' }),
          );
          const record = await staging.stageTransfer({
            source,
            vaultKey,
            store: transfers,
            destination: client.transferBaseUrl(config),
            ...fields,
          });
          return { id: record.id, sha256: await hex(bytes) };
        },
        async upload(id, fields = {}) {
          try {
            const record = await upload.runBrowserUpload({
              id,
              config,
              store: transfers,
              maxFailures: 8,
              wait: async (ms) => waits.push(ms),
              ...fields,
            });
            return { record };
          } catch (error) {
            return {
              code: error.code,
              message: error.message,
              record: await transfers.getTransfer(id),
            };
          }
        },
        async save(id) {
          const item = await download.downloadTransfer({
            id,
            config,
            cache: transfers.downloadCache(config),
            writeChunk: async (plain) =>
              (window.relaySink ??= await files.createDownloadSink(
                {
                  id,
                  byteLength: (await transfers.getTransfer(id)).byteLength,
                  metadata: { name: 'clip.bin', mime: 'application/octet-stream' },
                },
                { insideShell: false },
              )).write(plain),
          });
          const saved = await window.relaySink.finish();
          window.relaySink = undefined;
          return { saved, name: item.metadata.name };
        },
        async downloadCode(id) {
          const cache = transfers.downloadCache(config);
          try {
            await download.downloadTransfer({ id, config, cache, writeChunk: () => {} });
            return null;
          } catch (error) {
            return error.code;
          }
        },
        async damageCachedChunk(id, index) {
          const cache = transfers.downloadCache(config);
          const item = await transfers.getTransfer(id);
          const bytes = await cache.getChunk(item, index);
          bytes[20] ^= 1;
          await cache.putChunk(item, index, bytes);
        },
        async cachedChunk(id, index) {
          const item = await transfers.getTransfer(id);
          return (await transfers.downloadCache(config).getChunk(item, index)) !== null;
        },
      };
    },
    { serverUrl: relay.url, serverToken: TOKEN, vaultKey: KEY },
  );
});

const puts = (id, index) => relay.requestsTo(`/api/transfers/${id}/chunks/${index}`, 'PUT').length;

describe('browser uploads', () => {
  test('20 MiB go up through one 503 on chunk 1, and the file the browser saves is identical', async () => {
    const { id, sha256 } = await page.evaluate(() => relayHarness.stage(20 * 1024 * 1024, 7));
    relay.fault({ path: `/api/transfers/${id}/chunks/1`, method: 'PUT', status: 503 });
    const { record, code } = await page.evaluate((id) => relayHarness.upload(id), id);
    assert.equal(code, undefined);
    assert.deepEqual(
      [record.localState, record.status, record.uploadLoaded],
      ['uploaded', 'ready', 20 * MIB],
    );
    assert.deepEqual([puts(id, 0), puts(id, 1), puts(id, 2)], [1, 2, 1]);

    // The event comes once the whole file is fetched and opened, which a loaded machine may take
    // longer than Playwright's default 30 s for: wait for it, not for a time.
    const downloading = page.waitForEvent('download', { timeout: 0 });
    const saved = await page.evaluate((id) => relayHarness.save(id), id);
    assert.deepEqual(saved, { saved: true, name: 'clip.bin' });
    const file = await downloading;
    assert.equal(file.suggestedFilename(), 'clip.bin');
    const bytes = await readFile(await file.path());
    assert.equal(bytes.length, 20 * MIB);
    assert.equal(createHash('sha256').update(bytes).digest('hex'), sha256);
  });

  test('a chunk the relay stored without answering is not sent again', async () => {
    const { id } = await page.evaluate(() => relayHarness.stage(3000, 3));
    relay.fault({ path: `/api/transfers/${id}/chunks/0`, method: 'PUT', drop: true });
    const { record } = await page.evaluate((id) => relayHarness.upload(id), id);
    assert.equal(record.localState, 'uploaded');
    assert.equal(puts(id, 0), 1);
  });

  test('Retry-After: 45 ends the run deferred with the server time recorded', async () => {
    const { id } = await page.evaluate(() => relayHarness.stage(3000, 4));
    relay.fault({
      path: '/api/transfers',
      method: 'POST',
      status: 503,
      headers: { 'Retry-After': '45' },
    });
    const before = Date.now();
    const { code, record } = await page.evaluate((id) => relayHarness.upload(id), id);
    assert.equal(code, 'transfer_retry_deferred');
    assert.ok(
      record.serverRetryAt >= before + 45_000 && record.serverRetryAt <= Date.now() + 45_000,
    );
    assert.deepEqual([record.localState, record.lastError], ['pending', 'transfer_unavailable']);
  });

  test('the zero id waits 1221, 2222 and 4223 ms; after the eighth failure only a resume runs it', async () => {
    await page.evaluate((id) => relayHarness.stage(3000, 5, { id }), ZERO_ID);
    for (let i = 0; i < 8; i += 1) {
      relay.fault({ path: `/api/transfers/${ZERO_ID}/chunks/0`, method: 'PUT', status: 500 });
    }
    const failed = await page.evaluate((id) => relayHarness.upload(id), ZERO_ID);
    assert.equal(failed.code, 'transfer_http_500');
    assert.deepEqual([failed.record.uploadRetryable, failed.record.localState], [false, 'pending']);
    const waits = await page.evaluate(() => relayHarness.waits);
    assert.deepEqual(waits.slice(0, 3), [1221, 2222, 4223]);
    const automatic = await page.evaluate(
      (id) => relayHarness.upload(id, { resume: false }),
      ZERO_ID,
    );
    assert.equal(automatic.code, 'transfer_retry_exhausted');
    assert.equal(puts(ZERO_ID, 0), 8);
    const resumed = await page.evaluate((id) => relayHarness.upload(id, { resume: true }), ZERO_ID);
    assert.equal(resumed.record.localState, 'uploaded');
  });
});

test('a damaged cached envelope is removed and fetched again', async () => {
  const { id } = await page.evaluate(() => relayHarness.stage(8 * 1024 * 1024 + 5, 9));
  await page.evaluate((id) => relayHarness.upload(id), id);
  assert.equal(await page.evaluate((id) => relayHarness.downloadCode(id), id), null);
  const fetched = () => relay.requestsTo(`/api/transfers/${id}/chunks/1`, 'GET').length;
  assert.equal(fetched(), 1);
  await page.evaluate((id) => relayHarness.damageCachedChunk(id, 1), id);
  assert.equal(
    await page.evaluate((id) => relayHarness.downloadCode(id), id),
    'transfer_decryption_failed',
  );
  assert.equal(await page.evaluate((id) => relayHarness.cachedChunk(id, 1), id), false);
  assert.equal(await page.evaluate((id) => relayHarness.downloadCode(id), id), null);
  assert.equal(fetched(), 2);
});

test('the private download prune removes only files no page holds', async () => {
  const left = await page.evaluate(async () => {
    const { lockPrivateDownload, prunePrivateDownloads } =
      await import('/folder_transfer/private_downloads.js');
    // No folder yet: nothing to do.
    await prunePrivateDownloads();
    const root = await navigator.storage.getDirectory();
    const folder = await root.getDirectoryHandle('tarnwick-downloads', { create: true });
    const id = '6f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0';
    const name = (n) => `twdl1-${id}-00000000-0000-4000-8000-00000000000${n}`;
    for (const file of [
      name(1),
      `${name(1)}.crswap`,
      name(2),
      name(3).toUpperCase(),
      'other.bin',
    ]) {
      await folder.getFileHandle(file, { create: true });
    }
    await folder.getDirectoryHandle(name(4), { create: true });
    const release = await lockPrivateDownload(name(2));
    const second = await lockPrivateDownload(name(2)).then(
      () => 'locked twice',
      (error) => error.message,
    );
    await prunePrivateDownloads();
    const names = [];
    // Only this test's names: files of earlier downloads may still be held by their pages.
    const ours = (key) => key.toLowerCase().includes(id) || key === 'other.bin';
    for await (const key of folder.keys()) if (ours(key)) names.push(key);
    await release();
    await prunePrivateDownloads();
    const after = [];
    for await (const key of folder.keys()) if (ours(key)) after.push(key);
    const expected = [name(3).toUpperCase(), name(4), 'other.bin'];
    return {
      second,
      names: names.sort(),
      after: after.sort(),
      kept: [...expected, name(2)].sort(),
      expected: expected.sort(),
    };
  });
  assert.equal(left.second, 'download_cache_busy');
  // The unheld file and its companion go; the held one, a directory and other names stay.
  assert.deepEqual(left.names, left.kept);
  // Released, the next prune removes it too.
  assert.deepEqual(left.after, left.expected);
});
