// A user of the browser edition with a sync configuration drags files from the disk onto the
// built page in Chromium: a folder of three files and a loose file become two uploads on the
// relay, the folder packed as one ZIP, and the relay dialog opens to show them; a drag while the
// settings are open is refused and leaves nothing to upload later.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, afterEach, before, beforeEach, test } from 'node:test';

import { startTestServer } from '../../server/test_server.mjs';
import { launchChromium } from './support/chromium.mjs';
import { openAppWithMeta } from './support/page_database.mjs';
import { startStaticServer } from './support/static_server.mjs';

const TOKEN = 'relay-token';
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const BLANK = '<!doctype html><link rel="icon" href="data:,"><title>blank</title>';

let site;
let scratch;
let server;
let profile;
let page;
before(async () => {
  site = await startStaticServer(undefined, { pages: { '/blank': BLANK } });
  scratch = mkdtempSync(path.join(tmpdir(), 'tarnwick-relay-drops-'));
});
after(() => {
  site?.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});
beforeEach(async () => {
  server = await startTestServer({ tokens: [TOKEN] });
  profile = await launchChromium();
  page = await profile.context.newPage();
  const meta = { deviceId: 'device-a', serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY };
  await openAppWithMeta(page, site.origin, meta);
});
afterEach(async () => {
  await profile?.close();
  await server?.close();
});

/** Drags files and folders from the disk onto the middle of the page, as the browser does. */
async function dragFromDisk(paths) {
  const session = await profile.context.newCDPSession(page);
  const data = { items: [], files: paths, dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) {
    await session.send('Input.dispatchDragEvent', { type, x: 400, y: 300, data });
  }
  await session.detach();
}

const completed = () =>
  server.log.filter(
    (entry) => entry.method === 'POST' && /^\/api\/transfers\/[^/]+\/complete$/.test(entry.path),
  );

/** Every text the toast shows, in order, from now on. */
const recordToasts = () =>
  page.evaluate(() => {
    window.__toasts = [];
    const toast = document.getElementById('toast');
    new MutationObserver(() => window.__toasts.push(toast.textContent)).observe(toast, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });

/** Waits until the relay dialog is ready: it draws its (empty) list in the same step. */
const dialogStarted = () =>
  page.waitForFunction(() =>
    document.getElementById('transfer-list').textContent.includes('中转站现在是空的。'),
  );

test('a dropped folder and file are uploaded, the folder as one ZIP', async () => {
  const folder = path.join(scratch, 'Trip');
  mkdirSync(path.join(folder, 'days'), { recursive: true });
  writeFileSync(path.join(folder, 'plan.txt'), 'day one, day two');
  writeFileSync(path.join(folder, 'days', 'one.txt'), 'the first day');
  writeFileSync(path.join(folder, 'days', 'two.txt'), 'the second day');
  const loose = path.join(scratch, 'loose.txt');
  writeFileSync(loose, 'loose');
  await dialogStarted();
  await recordToasts();

  await dragFromDisk([folder, loose]);
  await page.locator('#utility-dialog[open]').waitFor();
  for (const name of ['Trip.zip', 'loose.txt']) {
    await page.locator('#transfer-list article', { hasText: name }).waitFor();
  }
  await page.waitForFunction(
    () =>
      [...document.querySelectorAll('#transfer-list article')].filter((card) =>
        card.textContent.includes('剩余 '),
      ).length === 2,
    undefined,
    { timeout: 120_000 },
  );
  assert.equal(completed().length, 2, 'both files reached the relay');
  const folderCard = page.locator('#transfer-list article', { hasText: 'Trip.zip' });
  assert.match(await folderCard.textContent(), /3 个文件 · 2 个文件夹/);
  assert.deepEqual(await page.evaluate(() => window.__toasts), []);
});

test('a drag over the open settings is refused; dragged again after, it is uploaded once', async () => {
  const file = path.join(scratch, 'later.txt');
  writeFileSync(file, 'not now');
  await dialogStarted();
  await page.click('#settings-button');
  await page.locator('#settings-overlay:not([hidden])').waitFor();
  await recordToasts();

  // The page answers "none" as the drop effect, so the browser does not drop at all.
  await dragFromDisk([file]);
  const hinted = await page.evaluate(() =>
    document.documentElement.classList.contains('is-transfer-drag-target'),
  );
  assert.equal(hinted, false, 'no hint over the settings');
  await page.click('#close-settings');
  await page.locator('#settings-overlay').waitFor({ state: 'hidden' });
  assert.equal(await page.locator('#utility-dialog[open]').count(), 0);

  await dragFromDisk([file]);
  const card = page.locator('#transfer-list article', { hasText: 'later.txt' });
  await card.waitFor();
  await page.waitForFunction(
    () =>
      [...document.querySelectorAll('#transfer-list article')].some(
        (item) => item.textContent.includes('later.txt') && item.textContent.includes('剩余 '),
      ),
    undefined,
    { timeout: 120_000 },
  );
  assert.equal(await card.count(), 1);
  assert.equal(
    server.log.filter((entry) => entry.method === 'POST' && entry.path === '/api/transfers').length,
    1,
    'one upload: the refused drag left nothing behind',
  );
  assert.deepEqual(await page.evaluate(() => window.__toasts), []);
});

test("the drop zone's highlight ends on a drop, on leaving it and at the drag's end", async () => {
  await dialogStarted();
  await page.click('#open-transfers');
  await page.locator('#transfer-dropzone').waitFor();
  const endings = [
    ['drop', 'drop on the zone'],
    ['dragleave', 'leaving the zone for the page'],
    ['dragend', 'the end of the drag'],
  ];
  for (const [ending, label] of endings) {
    const seen = await page.evaluate((type) => {
      const zone = document.getElementById('transfer-dropzone');
      const transfer = new DataTransfer();
      transfer.items.add(new File(['zone bytes'], 'zone.txt', { type: 'text/plain' }));
      const fire = (target, name, init = {}) =>
        target.dispatchEvent(
          new DragEvent(name, { bubbles: true, cancelable: true, dataTransfer: transfer, ...init }),
        );
      fire(zone, 'dragenter');
      fire(zone, 'dragover');
      const during = zone.classList.contains('is-dragging');
      if (type === 'dragleave') fire(zone, 'dragleave', { relatedTarget: document.body });
      else fire(zone, type);
      return { during, after: zone.classList.contains('is-dragging') };
    }, ending);
    assert.deepEqual(seen, { during: true, after: false }, label);
  }
  // The drop was the page's real one: the window's overlay took it and imported the file once.
  await page.locator('#transfer-list article', { hasText: 'zone.txt' }).waitFor();
  assert.equal(await page.locator('#transfer-list article', { hasText: 'zone.txt' }).count(), 1);
});
