// The image saver's browser path in Chromium: a real download under the proposed name with the
// image's exact bytes.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';

import { launchChromium } from './support/chromium.mjs';
import { sourceDir, startStaticServer } from './support/static_server.mjs';

const PAGE = '<!doctype html><html lang="zh-CN"><head><link rel="icon" href="data:,"></head><body></body></html>';

let server;
let browser;
before(async () => {
  server = await startStaticServer(sourceDir, { pages: { '/': PAGE } });
  browser = await launchChromium({ acceptDownloads: true });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

test('an image named "图.jpeg " downloads as 图.jpg with its stored bytes', async () => {
  const page = await browser.context.newPage();
  await page.goto(`${server.origin}/`);
  const [download, sent] = await Promise.all([
    page.waitForEvent('download'),
    page.evaluate(async () => {
      const { createImageSaver } = await import('/image_save/image_saver.js');
      const { encodeAttachmentBase64 } = await import('/attachments/attachment_record.js');
      const canvas = document.createElement('canvas');
      canvas.width = 3;
      canvas.height = 2;
      canvas.getContext('2d').fillRect(0, 0, 3, 2);
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg'));
      const bytes = new Uint8Array(await blob.arrayBuffer());
      const image = {
        id: '00000000-0000-4000-8000-000000000001',
        name: '图.jpeg ',
        mime: 'image/jpeg',
        byteLength: bytes.length,
        dataBase64: encodeAttachmentBase64(bytes),
      };
      const outcome = await createImageSaver({ mobile: false }).save(image);
      return { outcome, bytes: [...bytes] };
    }),
  ]);
  assert.deepEqual(sent.outcome, { status: 'requested', mobile: false });
  assert.equal(download.suggestedFilename(), '图.jpg');
  assert.deepEqual([...(await readFile(await download.path()))], sent.bytes);
  await page.close();
});
