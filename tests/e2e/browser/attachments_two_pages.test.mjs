// Images between two page instances (two browser profiles, separate storage) over one loopback
// server, in Chromium: each page composes the real store, sync runner, image library, image
// strip and viewer from the page's modules, as the main module wires them. A pasted image
// travels sealed before the note that references it and is shown on the other page after its
// sync; missing images come at most eight per pass; the browser refuses a lying length and a
// redirect; a permanent delete reaches the other page as a verified tombstone.

import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { startTestServer } from '../../server/test_server.mjs';
import { launchChromium } from './support/chromium.mjs';
import { sourceDir, startStaticServer } from './support/static_server.mjs';

const TOKEN = 'i'.repeat(32);
const VAULT_KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const NOTE_TEXT = '周末旅行清单';

// The merge library is not reached by these exchanges (no concurrent edits); a stand-in keeps
// the page free of bare module names.
const HARNESS = `<!doctype html><html lang="zh-CN"><head><link rel="icon" href="data:,">
<script type="importmap">{"imports":{"node-diff3":"data:text/javascript,export function diff3Merge(){throw new Error('merge not expected here')}"}}</script>
</head><body>
<section id="attachment-section" hidden>
  <header><span class="attachment-count">图片</span><span class="attachment-progress" hidden></span>
  <button type="button" class="attachment-retry" hidden>重试加载</button></header>
  <div class="attachment-list"></div>
</section>
<dialog id="image-viewer"><h2 class="image-viewer-title"></h2><button type="button" class="image-viewer-close">关闭</button>
<img class="image-viewer-image" alt=""><button type="button" class="image-viewer-save">保存图片</button>
<span class="image-viewer-status"></span><p class="image-viewer-browser-help" hidden></p></dialog>
</body></html>`;

let pages;
let server;
let first;
let second;
before(async () => {
  pages = await startStaticServer(sourceDir, { pages: { '/': HARNESS } });
});
after(() => pages?.close());

/** One page instance in a profile of its own, with a device composed inside it. */
async function openDevice(deviceId) {
  const browser = await launchChromium();
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${pages.origin}/`);
  await page.evaluate(
    async ({ deviceId: id, serverUrl, token, vaultKey }) => {
      const { createBrowserStore } = await import('/store/browser_store.js');
      const { createSyncRunner } = await import('/sync/sync_runner.js');
      const { createSyncScheduler } = await import('/sync/sync_scheduler.js');
      const { activeNote, createAppState } = await import('/app/app_state.js');
      const { uploadReferencedAttachments } = await import('/attachment_sync/attachment_sync.js');
      const { createImageLibrary } = await import('/image_import/image_library.js');
      const { createAttachmentViewer } = await import('/image_import/attachment_viewer.js');
      const { openPurgeProof } = await import('/purge/purge_proof.js');
      const records = await import('/attachments/attachment_record.js');
      const purge = await import('/purge/purge_client.js');

      const store = createBrowserStore({ indexedDB, events: window });
      for (const [key, value] of Object.entries({ deviceId: id, serverUrl, serverToken: token, vaultKey })) {
        await store.setMeta(key, value);
      }
      const state = createAppState();
      Object.assign(state, { deviceId: id, cloudReady: true, ready: true });
      const fetchHere = (input, init) => fetch(input, init);
      const images = createImageLibrary({ store, fetch: fetchHere });
      const viewer = createAttachmentViewer({
        section: document.getElementById('attachment-section'),
        dialog: document.getElementById('image-viewer'),
        getImage: (imageId) => images.readAttachmentImage(imageId),
        saveImage: async () => ({ status: 'cancelled' }),
        cleanupImageSaves: async () => ({ status: 'cleaned' }),
      });
      const statuses = [];
      const runner = createSyncRunner({
        state,
        store,
        scheduler: createSyncScheduler(),
        clock: { now: Date.now, setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (h) => clearTimeout(h) },
        ui: {
          setSyncStatus: (kind, text) => {
            state.syncStatusRevision += 1;
            statuses.push(text);
          },
          showLocalSaved() {},
          showToast() {},
          renderList() {},
          renderEditor() {},
          openSettings() {},
        },
        fetch: fetchHere,
        isOnline: () => true,
        isVisible: () => true,
        uploadReferencedAttachments: (adapter, operations) => uploadReferencedAttachments(adapter, operations),
        syncMissingImages: (options) => images.syncMissingImages(options),
        redrawImageStrip: () => viewer.refresh(activeNote(state), 0),
        syncOptions: { openPurgeProof },
        warn: () => {},
      });

      /** PNG bytes of a small canvas in its own colour, as a screenshot pasted from the clipboard. */
      const pastedImage = (hue) => {
        const canvas = document.createElement('canvas');
        canvas.width = 3;
        canvas.height = 2;
        const context = canvas.getContext('2d');
        context.fillStyle = `hsl(${hue}, 80%, 50%)`;
        context.fillRect(0, 0, 3, 2);
        return new Promise((resolve) => canvas.toBlob((blob) => resolve(new File([blob], '', { type: 'image/png' }))));
      };

      globalThis.device = {
        state,
        store,
        images,
        viewer,
        statuses,
        /** Pastes `count` images into a new note and saves it as the editor does. */
        async writeNoteWithImages(noteId, count, hueBase = 0) {
          const added = [];
          for (let n = 0; n < count; n += 1) added.push(await images.importImageFile(await pastedImage(hueBase + n * 25)));
          const note = {
            id: noteId,
            body: [`${'周末旅行清单'} ${noteId}`, ...added.map((record) => records.attachmentReferenceText(record))].join('\n'),
            createdAt: Date.now(),
            updatedAt: Date.now(),
            deletedAt: null,
            pinned: false,
            serverRevision: 0,
            syncedBody: null,
          };
          state.notes = [...state.notes, note];
          state.activeId = noteId;
          await runner.queueLocalSave(note);
          return added.map((record) => ({ id: record.id, name: record.name, base64: record.dataBase64 }));
        },
        /** One manual sync and the image pass it starts. */
        async sync() {
          await runner.requestSync({ force: true });
          while (state.imageSyncPromise !== null) await state.imageSyncPromise;
          return state.imageSyncSummary;
        },
        async imagePass() {
          await runner.runImagePass();
          return state.imageSyncSummary;
        },
        /** Opens a note as the list would, and draws its strip. */
        async show(noteId) {
          state.activeId = noteId;
          await viewer.refresh(activeNote(state), 0);
        },
        async trash(noteId) {
          const note = state.notes.find((candidate) => candidate.id === noteId);
          Object.assign(note, { deletedAt: Date.now(), updatedAt: Date.now() });
          await runner.queueLocalSave(note);
        },
        async purge(noteId) {
          const note = await store.getNote(noteId);
          return purge.purgeNotes({ adapter: { ...store, fetch: fetchHere }, notes: [note], deviceId: id, confirmDelete: true });
        },
        async download(imageId) {
          const { readAttachmentTarget } = await import('/attachment_sync/attachment_target.js');
          const { downloadAttachment } = await import('/attachment_sync/attachment_sync.js');
          const adapter = { ...store, fetch: fetchHere };
          try {
            await downloadAttachment(adapter, await readAttachmentTarget(adapter), imageId);
            return 'stored';
          } catch (error) {
            return `${error.name}:${error.code ?? ''}`;
          }
        },
      };
    },
    { deviceId, serverUrl: server.url, token: TOKEN, vaultKey: VAULT_KEY },
  );
  return {
    page,
    errors,
    call: (name, ...args) => page.evaluate(([method, values]) => globalThis.device[method](...values), [name, args]),
    close: () => browser.close(),
  };
}

beforeEach(async () => {
  server = await startTestServer({ tokens: [TOKEN] });
  first = await openDevice('page-a');
  second = await openDevice('page-b');
});
afterEach(async () => {
  await first?.close();
  await second?.close();
  await server?.close();
});

const imageGets = () => server.log.filter((entry) => entry.method === 'GET' && entry.path.startsWith('/api/attachments/'));

describe('two page instances on one server', () => {
  test('a note with a pasted image appears on the other page with the image shown, and nothing travels in the clear', async () => {
    const [pasted] = await first.call('writeNoteWithImages', 'trip', 1);
    assert.equal(pasted.name, '粘贴的图片.png');
    await first.call('sync');
    await second.call('sync');
    await second.call('show', 'trip');

    const card = second.page.locator(`figure.attachment-card[data-attachment-id="${pasted.id}"]`);
    await card.locator('img').waitFor({ state: 'visible' });
    const shown = await card.evaluate(async (figure) => {
      const img = figure.querySelector('img');
      await img.decode();
      return {
        state: figure.dataset.state,
        width: img.naturalWidth,
        src: img.src.startsWith('blob:'),
        label: figure.querySelector('button').getAttribute('aria-label'),
        caption: figure.querySelector('figcaption').textContent,
      };
    });
    assert.deepEqual(shown, { state: 'ready', width: 3, src: true, label: '查看图片：粘贴的图片.png', caption: '粘贴的图片.png' });
    assert.equal(await second.page.textContent('.attachment-count'), '图片 · 1');

    await card.locator('button').click();
    assert.equal(await second.page.evaluate(() => document.getElementById('image-viewer').open), true);
    assert.equal(await second.page.textContent('.image-viewer-status'), '保存原图，不改变图片格式或清晰度。');
    await second.page.keyboard.press('Escape');
    assert.equal(await second.page.evaluate(() => document.getElementById('image-viewer').open), false);

    const imageBytes = Buffer.from(pasted.base64, 'base64');
    const noteBytes = Buffer.from(NOTE_TEXT);
    for (const entry of server.log) {
      assert.ok(!entry.body.includes(imageBytes.subarray(16)), `${entry.method} ${entry.path} carries the image`);
      assert.ok(!entry.body.includes(noteBytes), `${entry.method} ${entry.path} carries the text`);
    }
    const puts = server.log.filter((entry) => entry.method === 'PUT');
    assert.equal(puts.length, 1);
    assert.equal(puts[0].body.subarray(0, 4).toString(), 'TWA1');
    assert.ok(server.log.indexOf(puts[0]) < server.log.findIndex((entry) => entry.method === 'POST' && entry.path === '/api/sync'));
    for (const entry of server.log.filter((item) => item.method === 'POST' && item.path === '/api/sync')) {
      for (const operation of JSON.parse(entry.text).operations) assert.match(operation.body, /^tw1\./);
    }
    assert.deepEqual([...first.errors, ...second.errors], []);
  });

  test('twelve missing images are fetched at most eight per pass', async () => {
    await first.call('writeNoteWithImages', 'album', 12);
    await first.call('sync');
    const summary = await second.call('sync');
    assert.equal(imageGets().length, 8);
    assert.deepEqual([summary.downloaded, summary.missing, summary.deferred], [8, 4, 4]);
    assert.ok(
      (await second.page.evaluate(() => globalThis.device.statuses.at(-1))) === '文字已同步，4 张图片等待同步',
    );
    const next = await second.call('imagePass');
    assert.equal(imageGets().length, 12);
    assert.deepEqual([next.downloaded, next.missing], [4, 0]);
  });

  test('the browser refuses a lying 9 MB length before the body, and a redirect', async () => {
    const [image] = await first.call('writeNoteWithImages', 'one', 1);
    await first.call('sync');
    server.fault({ path: '/api/attachments/:id', method: 'GET', declaredLength: 9 * 1024 * 1024 });
    assert.equal(await second.call('download', image.id), 'AttachmentError:image_too_large');
    server.fault({ path: '/api/attachments/:id', method: 'GET', status: 302, headers: { Location: `${server.url}/api/attachments/${image.id}` } });
    const before = imageGets().length;
    assert.equal(await second.call('download', image.id), 'TypeError:');
    assert.equal(imageGets().length, before + 1, 'the redirect is not followed');
    assert.equal(await second.call('download', image.id), 'stored');
  });

  test('a permanent delete reaches the other page as a verified tombstone that stays', async () => {
    await first.call('writeNoteWithImages', 'old', 0);
    await first.call('sync');
    await second.call('sync');
    await first.call('trash', 'old');
    await first.call('sync');
    assert.deepEqual(await first.call('purge', 'old'), { purged: 1, ids: ['old'] });
    await second.call('sync');
    await first.call('sync');
    for (const device of [first, second]) {
      const note = await device.page.evaluate(() => globalThis.device.store.getNote('old'));
      assert.equal(note.body, '');
      assert.ok(note.purgedAt > 0);
      assert.equal(await device.page.evaluate(() => globalThis.device.state.notes.some((n) => n.id === 'old' && n.purgedAt == null)), false);
    }
  });
});
