// The note context menu and the Markdown export in the built browser edition: the entries of a
// live and a deleted note, the keyboard opening and focus return, and a real download.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, afterEach, before, describe, test } from 'node:test';

import { startTestServer } from '../../server/test_server.mjs';
import { launchChromium } from './support/chromium.mjs';
import { withPageDatabase } from './support/page_database.mjs';
import { distDir, startStaticServer } from './support/static_server.mjs';

const BLANK = '<!doctype html><link rel="icon" href="data:,"><title>blank</title>';
const TIME = 1_700_000_000_000;
const record = (id, body, fields = {}) => ({
  id,
  body,
  createdAt: TIME,
  updatedAt: TIME,
  deletedAt: null,
  pinned: false,
  serverRevision: 0,
  syncedBody: null,
  ...fields,
});

let server;
let browser;
let page;
before(async () => {
  server = await startStaticServer(distDir, { pages: { '/blank': BLANK } });
  browser = await launchChromium({ acceptDownloads: true });
});
after(async () => {
  await browser?.close();
  await server?.close();
});
afterEach(async () => {
  assert.deepEqual(page?.errors ?? [], []);
  await page?.close();
  page = null;
});

async function openWith(notes, meta = {}) {
  page = await browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error));
  await page.goto(`${server.origin}/blank`);
  await withPageDatabase(
    page,
    async (_db, _all, put, { records, entries }) => {
      await put('notes', records);
      await put('meta', Object.entries(entries).map(([key, value]) => ({ key, value })));
    },
    { records: notes, entries: meta },
  );
  await page.goto(`${server.origin}/`);
  await page.locator('.note-card').first().waitFor();
}

const menuItems = () =>
  page.locator('.note-context-menu [role="menuitem"]').evaluateAll((items) => items.map((item) => item.textContent));
const menuShape = () =>
  page
    .locator('.note-context-menu > *')
    .evaluateAll((nodes) => nodes.map((node) => (node.getAttribute('role') === 'separator' ? '|' : node.textContent)));
const card = (id) => page.locator(`.note-card[data-note-id="${id}"]`);
/**
 * A right-click on a card scrolled into view beforehand: the scroll event of a scroll made for
 * the click itself would arrive after the menu opened, and any scroll closes the menu.
 */
async function rightClick(id) {
  await card(id).scrollIntoViewIfNeeded();
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  await card(id).click({ button: 'right' });
}

describe('note context menu', () => {
  test('a right-click on a live note opens its menu at the pointer, with its groups', async () => {
    await openWith([record('a', '# 周末:计划\n去爬山')]);
    const box = await card('a').boundingBox();
    await page.mouse.click(box.x + 30, box.y + 10, { button: 'right' });
    await page.locator('.note-context-menu').waitFor();
    assert.deepEqual(await menuShape(), ['打开笔记', '置顶笔记', '|', '复制正文', '导出 Markdown…', '|', '移到最近删除']);
    assert.equal(await page.getAttribute('.note-context-menu', 'aria-label'), '笔记操作');
    const menuBox = await page.locator('.note-context-menu').boundingBox();
    assert.deepEqual([Math.round(menuBox.x), Math.round(menuBox.y)], [Math.round(box.x + 30), Math.round(box.y + 10)]);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.action), 'open');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.action), 'trash');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.action), 'pin');
    await page.keyboard.press('Enter');
    await page.locator('.note-row[data-note-id="a"] .pin-dot').waitFor();
    assert.equal(await page.locator('.note-context-menu').isHidden(), true);
  });

  test('Shift+F10 opens it on a focused card and Escape returns the focus there', async () => {
    await openWith([record('a', '一'), record('b', '二', { updatedAt: TIME - 5 })]);
    await card('b').focus();
    await page.keyboard.press('Shift+F10');
    await page.locator('.note-context-menu').waitFor();
    const box = await card('b').boundingBox();
    const menuBox = await page.locator('.note-context-menu').boundingBox();
    assert.equal(Math.round(menuBox.x), Math.round(box.x + 20));
    assert.equal(Math.round(menuBox.y), Math.round(box.y + Math.min(28, box.height / 2)));
    await page.keyboard.press('Escape');
    await page.locator('.note-context-menu').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.dataset.noteId), 'b');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('note-card')), true);
  });

  test('the editor\'s "more" button opens the active note\'s menu below it, and its entries act on that note', async () => {
    await openWith([record('a', '第一篇'), record('b', '第二篇', { updatedAt: TIME - 5 })]);
    await card('b').click();
    await page.locator('#editor').waitFor();
    // The note opens once the saves have settled, after the click has returned; the button acts on
    // the open note.
    await page.waitForFunction(() => document.getElementById('editor').value === '第二篇');
    // The menu is placed from where the button stands at the click, measured here in the click
    // itself: the editor's slide or a late relayout can move the button on afterwards.
    await page.evaluate(() => {
      const more = document.getElementById('note-more');
      const measure = () => (globalThis.moreAtClick = more.getBoundingClientRect().toJSON());
      more.addEventListener('click', measure, { capture: true, once: true });
    });
    await page.click('#note-more');
    await page.locator('.note-context-menu').waitFor();
    const button = await page.evaluate(() => globalThis.moreAtClick);
    const menuBox = await page.locator('.note-context-menu').boundingBox();
    assert.equal(Math.round(menuBox.x), Math.round(Math.min(button.x, page.viewportSize().width - menuBox.width - 8)));
    assert.equal(Math.round(menuBox.y), Math.round(button.y + button.height + 5));
    assert.deepEqual(await menuShape(), ['打开笔记', '置顶笔记', '|', '复制正文', '导出 Markdown…', '|', '移到最近删除']);
    await page.click('.note-context-menu [data-action="trash"]');
    await page.locator('#toast', { hasText: '已移到最近删除。' }).waitFor();
    assert.equal(await card('b').count(), 0);
    assert.equal(await card('a').count(), 1);
  });

  test('a deleted note offers restore, and no permanent delete without the server capability', async () => {
    await openWith([record('a', '活的'), record('d', '删掉的', { deletedAt: TIME })]);
    await page.click('.filter-tab[data-view="trash"]');
    await card('d').click({ button: 'right' });
    await page.locator('.note-context-menu').waitFor();
    assert.deepEqual(await menuItems(), ['打开笔记', '复制正文', '导出 Markdown…', '恢复笔记']);
    assert.equal(await page.getAttribute('.note-context-menu', 'aria-label'), '最近删除中的笔记操作');
    await page.click('.note-context-menu [data-action="restore"]');
    await page.locator('#toast', { hasText: '笔记已恢复。' }).waitFor();
  });

  test('online, with the server able to delete for good, a deleted note offers "彻底删除…"; offline it does not', async (t) => {
    const token = 'm'.repeat(32);
    const sync = await startTestServer({ tokens: [token] });
    t.after(() => sync.close());
    await openWith([record('a', '活的'), record('d', '删掉的', { deletedAt: TIME })], {
      deviceId: 'device-menu',
      serverUrl: sync.url,
      serverToken: token,
      vaultKey: 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8',
    });
    await page.click('.filter-tab[data-view="trash"]');
    await page.locator('#trash-message', { hasText: '彻底删除无法恢复' }).waitFor();
    await rightClick('d');
    await page.locator('.note-context-menu').waitFor();
    assert.deepEqual(await menuShape(), ['打开笔记', '|', '复制正文', '导出 Markdown…', '|', '恢复笔记', '彻底删除…']);
    await page.keyboard.press('Escape');
    await page.locator('.note-context-menu').waitFor({ state: 'hidden' });

    await page.context().setOffline(true);
    try {
      // The trash view redraws for the offline state; the click goes to the card it ends with.
      await page.locator('#trash-message', { hasText: '当前离线' }).waitFor();
      await rightClick('d');
      await page.locator('.note-context-menu').waitFor();
      assert.deepEqual(await menuItems(), ['打开笔记', '复制正文', '导出 Markdown…', '恢复笔记']);
    } finally {
      await page.context().setOffline(false);
    }
  });

  test('Export downloads the body as UTF-8 under the note\'s name with the browser toast', async () => {
    const body = '# 周末:计划\n去爬山 😀\r\n第二行';
    await openWith([record('a', body)]);
    await card('a').click({ button: 'right' });
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.click('.note-context-menu [data-action="export"]'),
    ]);
    assert.equal(download.suggestedFilename(), '周末_计划.md');
    assert.deepEqual(await readFile(await download.path()), Buffer.from(body, 'utf8'));
    await page.locator('#toast', { hasText: '已交给浏览器下载 Markdown，图片仍在Tarnwick内查看。' }).waitFor();
  });
});
