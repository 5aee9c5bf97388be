// node bench/relay/browser_transfers_bench.mjs [MiB]
//
// A browser upload and download of one file in Chromium against the loopback relay, each against
// a bare loop in the same page doing the same work: for the upload the store reads and chunk
// PUTs, for the download the chunk fetches and openings. Goal: within 1.3 x.

import { startTestServer } from '../../tests/server/test_server.mjs';
import { launchChromium } from '../../tests/e2e/browser/support/chromium.mjs';
import { sourceDir, startStaticServer } from '../../tests/e2e/browser/support/static_server.mjs';

const mib = Number(process.argv[2] ?? 256);
const TOKEN = 'bench-token';
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';

const site = await startStaticServer(sourceDir, { pages: { '/': '<!doctype html><body></body>' } });
const relay = await startTestServer({ tokens: [TOKEN] });
const browser = await launchChromium();
try {
  const page = await browser.context.newPage();
  await page.goto(`${site.origin}/`);
  const result = await page.evaluate(
    async ({ mib, serverUrl, token, key }) => {
      const load = (name) => import(`/relay/${name}.js`);
      const [staging, upload, download, stores, files, client, envelope] = await Promise.all(
        [
          'staging',
          'browser_upload',
          'browser_download',
          'transfer_store',
          'transfer_files',
          'transfer_client',
          'relay_envelope',
        ].map(load),
      );
      const config = { serverUrl, serverToken: token, vaultKey: key };
      const store = stores.createIdbTransferStore();
      const bytes = new Uint8Array(mib * 1024 * 1024);
      for (let i = 0; i < bytes.length; i += 65536)
        crypto.getRandomValues(bytes.subarray(i, i + 65536));
      const stage = () =>
        staging.stageTransfer({
          source: files.blobTransferSource(new Blob([bytes])),
          vaultKey: key,
          store,
          destination: client.transferBaseUrl(config),
        });
      const { request } = client.createTransferClient({ config });
      const time = async (run) => {
        const start = performance.now();
        await run();
        return performance.now() - start;
      };

      // Both files are staged first and the bare loop runs first, so neither side pays for the
      // other's staging or for a cold page.
      const measured = await stage();
      const bare = await stage();
      const bareUploadMs = await time(async () => {
        const { id, kind, byteLength, chunkSize, chunkCount, encryptedMetadata } = bare;
        await request('POST', '', {
          id,
          kind,
          byteLength,
          chunkSize,
          chunkCount,
          encryptedMetadata,
        });
        for (let index = 0; index < bare.chunkCount; index += 1) {
          await request(
            'PUT',
            `/${bare.id}/chunks/${index}`,
            await store.getTransferChunk(bare.id, index),
          );
        }
        await request('POST', `/${bare.id}/complete`, {});
      });
      const uploadMs = await time(() =>
        upload.runBrowserUpload({ id: measured.id, config, store }),
      );

      const item = await client.openTransferItem(
        (await request('GET', `/${measured.id}`)).item,
        key,
      );
      const bareDownload = () =>
        time(async () => {
          for (let index = 0; index < item.chunkCount; index += 1) {
            const length = Math.min(item.chunkSize, item.byteLength - index * item.chunkSize);
            const sealed = await request('GET', `/${item.id}/chunks/${index}`, undefined, {
              binary: true,
              expectedBytes: length + 32,
            });
            await envelope.openTransferChunk(sealed, item, key, index);
          }
        });
      const measuredDownload = () =>
        time(() => download.downloadTransfer({ id: measured.id, config, writeChunk: () => {} }));
      // Alternated twice, the better of each: a loaded machine slows single runs unevenly.
      let bareDownloadMs = Infinity;
      let downloadMs = Infinity;
      for (let round = 0; round < 2; round += 1) {
        bareDownloadMs = Math.min(bareDownloadMs, await bareDownload());
        downloadMs = Math.min(downloadMs, await measuredDownload());
      }
      return { uploadMs, bareUploadMs, downloadMs, bareDownloadMs };
    },
    { mib, serverUrl: relay.url, token: TOKEN, key: KEY },
  );
  const line = (what, ms, bare) =>
    `${what} of ${mib} MiB: ${ms.toFixed(0)} ms, bare loop ${bare.toFixed(0)} ms, ratio ${(ms / bare).toFixed(2)}: ` +
    (ms / bare <= 1.3 ? 'goal met' : 'goal missed');
  console.log(line('browser upload', result.uploadMs, result.bareUploadMs));
  console.log(line('browser download', result.downloadMs, result.bareDownloadMs));
} finally {
  await browser.close();
  await relay.close();
  await site.close();
}
