// The image strip and the image viewer in Chromium, composed from the page's modules over a real
// store: cards, their states and summary, the viewer's save button and statuses, and a save
// whose result arrives after the viewer moved on.

import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { launchChromium } from './support/chromium.mjs';
import { sourceDir, startStaticServer } from './support/static_server.mjs';

const PAGE = `<!doctype html><html lang="zh-CN"><head><link rel="icon" href="data:,"></head><body>
<button id="outside">外面</button>
<section id="attachment-section" hidden>
  <header><span class="attachment-count">图片</span><span class="attachment-progress" hidden></span>
  <button type="button" class="attachment-retry" hidden>重试加载</button></header>
  <div class="attachment-list"></div>
</section>
<dialog id="image-viewer"><h2 class="image-viewer-title"></h2><button type="button" class="image-viewer-close">关闭</button>
<img class="image-viewer-image" alt=""><button type="button" class="image-viewer-save">保存图片</button>
<span class="image-viewer-status"></span><p class="image-viewer-browser-help" hidden>帮助</p></dialog>
</body></html>`;

let server;
let browser;
let page;
before(async () => {
  server = await startStaticServer(sourceDir, { pages: { '/': PAGE } });
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await server?.close();
});
beforeEach(async () => {
  page = await browser.context.newPage();
  await page.goto(`${server.origin}/`);
  await page.evaluate(async () => {
    const { createBrowserStore } = await import('/store/browser_store.js');
    const { createImageLibrary } = await import('/image_import/image_library.js');
    const { createAttachmentViewer } = await import('/image_import/attachment_viewer.js');
    const store = createBrowserStore({ indexedDB });
    const images = createImageLibrary({ store, fetch: () => Promise.reject(new Error('offline')) });
    // Each save waits until the test settles it.
    const saves = [];
    let pendingCleanup = false;
    const viewer = createAttachmentViewer({
      section: document.getElementById('attachment-section'),
      dialog: document.getElementById('image-viewer'),
      getImage: (id) => images.readAttachmentImage(id),
      saveImage: (image, { signal }) =>
        new Promise((resolve, reject) => saves.push({ image, signal, resolve, reject })),
      cleanupImageSaves: async () => {
        pendingCleanup = false;
        return { status: 'cleaned' };
      },
      hasPendingImageCleanup: () => pendingCleanup,
    });
    const png = (hue) => {
      const canvas = document.createElement('canvas');
      canvas.width = 2;
      canvas.height = 2;
      const context = canvas.getContext('2d');
      context.fillStyle = `hsl(${hue}, 70%, 50%)`;
      context.fillRect(0, 0, 2, 2);
      return new Promise((resolve) => canvas.toBlob((blob) => resolve(new File([blob], `p${hue}.png`, { type: 'image/png' }))));
    };
    globalThis.t = {
      store,
      viewer,
      saves,
      setPendingCleanup: (value) => (pendingCleanup = value),
      async image(hue) {
        return (await images.importImageFile(await png(hue))).id;
      },
    };
  });
});
afterEach(() => page.close());

const refresh = (note, pending = 0) => page.evaluate(([n, p]) => globalThis.t.viewer.refresh(n, p), [note, pending]);
const image = (hue) => page.evaluate((h) => globalThis.t.image(h), hue);
const cards = () =>
  page.$$eval('.attachment-card', (figures) =>
    figures.map((figure) => [figure.dataset.attachmentId, figure.dataset.state, figure.querySelector('figcaption').textContent]),
  );
const status = () => page.textContent('.image-viewer-status');
const viewerOpen = () => page.evaluate(() => document.getElementById('image-viewer').open);

describe('the image strip', () => {
  test('one card per image at its first reference with its last name; waiting and missing cards; the summary', async () => {
    const a = await image(10);
    const b = await image(200);
    const absent = '00000000-0000-4000-8000-000000000042';
    await refresh({ id: 'n', body: `![一](attachment:${a})\n![](attachment:${absent})\n![二](attachment:${b})\n![再一次](attachment:${a})` });
    assert.deepEqual(await cards(), [
      [a, 'ready', '再一次'],
      [absent, 'missing', '图片'],
      [b, 'ready', '二'],
    ]);
    assert.equal(await page.textContent('.attachment-count'), '图片 · 3');
    assert.equal(await page.isVisible('.attachment-retry'), true);
    assert.equal(
      await page.getAttribute(`[data-attachment-id="${absent}"] button`, 'aria-label'),
      '图片，等待图片同步',
    );

    // The missing image arrives (as the image pass stores it); the next refresh shows it.
    await page.evaluate(async (id) => {
      const record = await globalThis.t.store.getAttachment(await globalThis.t.image(99));
      await globalThis.t.store.putAttachment({ ...record, id });
    }, absent);
    await refresh({ id: 'n', body: `![](attachment:${absent})` });
    assert.deepEqual(await cards(), [[absent, 'ready', '图片']]);
    assert.equal(await page.isHidden('.attachment-retry'), true);
  });

  test('images being added show the section before any card', async () => {
    await refresh({ id: 'n', body: '没有图片' }, 3);
    assert.equal(await page.isVisible('#attachment-section'), true);
    assert.equal(await page.textContent('.attachment-count'), '图片');
    assert.equal(await page.textContent('.attachment-progress'), '正在添加 3 张图片…');
    await refresh({ id: 'n', body: '没有图片' }, 0);
    assert.equal(await page.isHidden('#attachment-section'), true);
  });

  test('a stored record that is not an image shows the load failure', async () => {
    const id = await image(30);
    await page.evaluate(async (imageId) => {
      const record = await globalThis.t.store.getAttachment(imageId);
      await globalThis.t.store.putAttachment({ ...record, byteLength: record.byteLength + 1 });
    }, id);
    await refresh({ id: 'n', body: `![坏](attachment:${id})` });
    assert.deepEqual(await cards(), [[id, 'error', '坏']]);
    assert.equal(await page.textContent(`[data-attachment-id="${id}"] .attachment-placeholder`), '图片加载失败，点此重试');
  });
});

describe('the viewer', () => {
  async function openOn(body) {
    await refresh({ id: 'n', body });
    await page.click('.attachment-thumbnail');
    assert.equal(await viewerOpen(), true);
  }

  test('opens from a ready card, saves, and tells the result; Escape returns focus to the card', async () => {
    const id = await image(50);
    await openOn(`![海边](attachment:${id})`);
    assert.equal(await page.textContent('.image-viewer-title'), '海边');
    assert.equal(await status(), '保存原图，不改变图片格式或清晰度。');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'image-viewer-close');

    await page.click('.image-viewer-save');
    assert.equal(await page.textContent('.image-viewer-save'), '正在保存…');
    assert.equal(await page.isDisabled('.image-viewer-save'), true);
    assert.equal(await status(), '正在准备原图，请在系统窗口确认保存。');
    const saved = await page.evaluate(() => {
      const { image } = globalThis.t.saves[0];
      globalThis.t.saves[0].resolve({ status: 'requested', mobile: true, cleanupPending: true });
      return { name: image.name, mime: image.mime, base64: image.dataBase64.length > 0 };
    });
    assert.deepEqual(saved, { name: 'p50.png', mime: 'image/png', base64: true });
    await page.locator('.image-viewer-save', { hasText: '保存图片' }).waitFor();
    assert.equal(await status(), '已交给浏览器下载，请查看浏览器的下载列表。 本机临时缓存等待清理，请点“清理临时缓存”。');
    assert.equal(await page.isVisible('.image-viewer-browser-help'), true);

    await page.evaluate(() => globalThis.t.setPendingCleanup(true));
    await page.click('.image-viewer-close');
    await page.click('.attachment-thumbnail');
    assert.equal(await page.textContent('.image-viewer-save'), '清理临时缓存');
    await page.click('.image-viewer-save');
    await page.locator('.image-viewer-status', { hasText: '本机临时缓存已清理，可以重新保存图片。' }).waitFor();

    await page.keyboard.press('Escape');
    assert.equal(await viewerOpen(), false);
    // The viewer gives the focus back in its close event, which comes a task after it closed.
    await page.locator('.attachment-thumbnail:focus').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.className), 'attachment-thumbnail');
  });

  test('a save whose result comes after the viewer closed changes only the note of a reopened viewer', async () => {
    const id = await image(70);
    await openOn(`![山](attachment:${id})`);
    await page.click('.image-viewer-save');
    await page.click('.image-viewer-close');
    assert.equal(await page.evaluate(() => globalThis.t.saves[0].signal.aborted), true);
    await page.click('.attachment-thumbnail');
    assert.equal(await status(), '正在完成上次保存，请稍候。');
    assert.equal(await page.isDisabled('.image-viewer-save'), true);
    await page.evaluate(() => globalThis.t.saves[0].resolve({ status: 'saved', destination: 'file' }));
    await page.locator('.image-viewer-status', { hasText: '上次保存已结束，可以保存当前原图。' }).waitFor();
    assert.equal(await page.isDisabled('.image-viewer-save'), false);

    // A failure under the same generation shows the saver's text and, for these codes, the help.
    await page.click('.image-viewer-save');
    await page.evaluate(() => globalThis.t.saves[1].reject(Object.assign(new Error('x'), { code: 'image_save_unsupported' })));
    await page.locator('.image-viewer-status', { hasText: '此环境暂不能直接保存' }).waitFor();
    assert.equal(await page.isVisible('.image-viewer-browser-help'), true);
  });

  test('a viewer opened again before the close event arrives keeps its image and its save', async () => {
    const id = await image(110);
    await openOn(`![湖](attachment:${id})`);
    await page.click('.image-viewer-save');
    const after = await page.evaluate(async () => {
      const dialog = document.getElementById('image-viewer');
      const closed = new Promise((resolve) => dialog.addEventListener('close', resolve, { once: true }));
      document.querySelector('.image-viewer-close').click();
      document.querySelector('.attachment-thumbnail').click();
      await closed;
      return {
        open: dialog.open,
        src: document.querySelector('.image-viewer-image').getAttribute('src') !== null,
        status: document.querySelector('.image-viewer-status').textContent,
      };
    });
    assert.deepEqual(after, { open: true, src: true, status: '正在完成上次保存，请稍候。' });
    await page.evaluate(() => globalThis.t.saves[0].resolve({ status: 'saved', destination: 'file' }));
    await page.locator('.image-viewer-status', { hasText: '上次保存已结束，可以保存当前原图。' }).waitFor();
    assert.equal(await page.isDisabled('.image-viewer-save'), false);
  });

  test('switching notes closes the viewer; the backdrop closes it; Tab stays inside', async () => {
    const id = await image(90);
    await openOn(`![a](attachment:${id})`);
    await page.focus('.image-viewer-save');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'image-viewer-close');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'image-viewer-save');

    await refresh({ id: 'other', body: '另一篇' });
    assert.equal(await viewerOpen(), false);
    assert.deepEqual(await cards(), []);

    await openOn(`![a](attachment:${id})`);
    await page.evaluate(() => {
      const dialog = document.getElementById('image-viewer');
      dialog.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    });
    assert.equal(await viewerOpen(), false);
  });
});
