// A user of the browser edition with a sync configuration acts on relay files in the relay
// dialog of the built page in Chromium: "下载" hands the exact bytes to the browser's downloads;
// closed before the file has arrived, the dialog offers no download, its card then asks for
// "继续下载", which completes from the download cache without fetching a chunk again. A file
// deleted while the browser is offline keeps its deletion and leaves the relay once online.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, afterEach, before, beforeEach, test } from 'node:test';

import { createTransferClient } from '../../../web/src/relay/transfer_client.js';
import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { startTestServer } from '../../server/test_server.mjs';
import { patternBytes, sealFile, uploadSealed } from '../../web/relay/support/relay_fixture.mjs';
import { launchChromium } from './support/chromium.mjs';
import { openAppWithMeta } from './support/page_database.mjs';
import { startStaticServer } from './support/static_server.mjs';
import { watchStatus } from './support/status_history.mjs';

const TOKEN = 'relay-token';
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const BLANK = '<!doctype html><link rel="icon" href="data:,"><title>blank</title>';
const DEFERRED = '文件已接收；回到此处点“继续下载”即可从缓存完成保存，不会重传已完成分块。';

let site;
let server;
let profile;
let page;
before(async () => {
  site = await startStaticServer(undefined, { pages: { '/blank': BLANK } });
});
after(() => site?.close());
beforeEach(async () => {
  server = await startTestServer({ tokens: [TOKEN] });
  profile = await launchChromium({ acceptDownloads: true });
  page = await profile.context.newPage();
  const meta = { deviceId: 'device-a', serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY };
  await openAppWithMeta(page, site.origin, meta);
});
afterEach(async () => {
  await profile?.close();
  await server?.close();
});

async function relayFile(bytes, name) {
  const sealed = await sealFile(bytes, { name });
  await uploadSealed(
    createTransferClient({ config: { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY } })
      .request,
    sealed,
  );
  return sealed.shape.id;
}

const card = (id) => page.locator(`article[data-transfer-id="${id}"]`);
const cardButton = (id, label) => card(id).locator('button', { hasText: label });

async function openDialog() {
  await page.locator('#open-transfers').click();
  await page.locator('#utility-dialog[open]').waitFor();
}

test('"下载" hands the exact file to the browser', async () => {
  const bytes = patternBytes(3 * 1024 * 1024, 11);
  const id = await relayFile(bytes, 'scan.pdf');
  await openDialog();
  // The event comes once the whole file is fetched and opened: wait for it, not for a time.
  const downloading = page.waitForEvent('download', { timeout: 0 });
  await cardButton(id, '下载').click();
  const file = await downloading;
  assert.equal(file.suggestedFilename(), 'scan.pdf');
  assert.ok(Buffer.from(bytes).equals(await readFile(await file.path())), 'byte-exact');
  await card(id).locator('text=已交给浏览器保存，请在下载列表确认').waitFor();
  await cardButton(id, '再次下载').waitFor();
});

test('closed before the end, the save waits for "继续下载" and needs no chunk again', async () => {
  const bytes = patternBytes(200_000, 3);
  const id = await relayFile(bytes, 'notes.txt');
  const chunkPath = `/api/transfers/${id}/chunks/0`;
  await openDialog();
  const downloads = [];
  page.on('download', (download) => downloads.push(download));
  const held = server.hold({ path: chunkPath, method: 'GET' });
  await cardButton(id, '下载').click();
  await held.arrival;
  await page.locator('#close-utility').click();
  await page.locator('#utility-dialog:not([open])').waitFor({ state: 'attached' });
  held.release();

  await openDialog();
  await card(id).locator(`text=${DEFERRED}`).waitFor({ timeout: 60_000 });
  assert.equal(downloads.length, 0, 'nothing was offered while nobody watched');
  const fetched = server.requestsTo(chunkPath, 'GET').length;

  const downloading = page.waitForEvent('download', { timeout: 0 });
  await cardButton(id, '继续下载').click();
  const file = await downloading;
  assert.ok(Buffer.from(bytes).equals(await readFile(await file.path())), 'byte-exact');
  assert.equal(server.requestsTo(chunkPath, 'GET').length, fetched, 'no chunk fetched again');
});

test('deleted while offline, the file keeps its deletion and leaves the relay once online', async () => {
  const id = await relayFile(patternBytes(1000, 6), 'draft.docx');
  const vaultId = await vaultIdForKey(KEY);
  await openDialog();
  await cardButton(id, '删除').waitFor();
  const status = await watchStatus(page);
  await profile.context.setOffline(true);
  await cardButton(id, '删除').click();
  await page.locator('dialog.confirm-dialog[open] .confirm-dialog-accept').click();
  await card(id).locator('text=已停止上传，等待联网删除').waitFor();
  await status.shown('当前离线，正在保存删除请求并停止传输…');
  assert.equal(server.relay.file(vaultId, id).status, 'ready', 'nothing reached the relay');

  await profile.context.setOffline(false);
  await page.waitForFunction(() => navigator.onLine);
  // The dialog's tick carries the stored deletion on; the relay's state is polled, bounded.
  for (let round = 0; server.relay.file(vaultId, id).status !== 'deleted'; round += 1) {
    assert.ok(round < 600, 'the deletion completes once online');
    await page.waitForTimeout(100);
  }
});
