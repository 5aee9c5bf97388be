// The built page's own wiring of images and purges, in two browser profiles over one loopback
// server: its runner uploads a referenced image before the note, the other page's image pass
// fetches it after its sync, and a purge made elsewhere arrives there as a verified tombstone.

import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, test } from 'node:test';

import { startTestServer } from '../../server/test_server.mjs';
import { createAttachmentRecord, attachmentReferenceText } from '../../../web/src/attachments/attachment_record.js';
import { purgeNotes } from '../../../web/src/purge/purge_client.js';
import { createDevice } from '../../web/sync/support/devices.mjs';
import { launchChromium } from './support/chromium.mjs';
import { startStaticServer } from './support/static_server.mjs';

const TOKEN = 'p'.repeat(32);
const VAULT_KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const BLANK = '<!doctype html><link rel="icon" href="data:,"><title>blank</title>';

let pages;
let server;
const profiles = [];
before(async () => {
  pages = await startStaticServer(undefined, { pages: { '/blank': BLANK } });
});
after(() => pages?.close());
beforeEach(async () => {
  server = await startTestServer({ tokens: [TOKEN] });
});
afterEach(async () => {
  for (const profile of profiles.splice(0)) await profile.close();
  await server.close();
});

/** A page of the built app in a profile of its own, its database holding `records` first. */
async function openPage(deviceId, records = {}) {
  const profile = await launchChromium();
  profiles.push(profile);
  const page = await profile.context.newPage();
  await page.goto(`${pages.origin}/blank`);
  const meta = { deviceId, serverUrl: server.url, serverToken: TOKEN, vaultKey: VAULT_KEY };
  await page.evaluate(
    ({ meta: entries, records: stores }) =>
      new Promise((resolve, reject) => {
        const request = indexedDB.open('tarnwick-client', 2);
        request.onupgradeneeded = () => {
          for (const [name, keyPath] of Object.entries({ notes: 'id', outbox: 'noteId', meta: 'key', attachments: 'id' }))
            request.result.createObjectStore(name, { keyPath });
        };
        request.onerror = () => reject(request.error);
        request.onsuccess = () => {
          const db = request.result;
          const transaction = db.transaction(['notes', 'outbox', 'meta', 'attachments'], 'readwrite');
          for (const [key, value] of Object.entries(entries)) transaction.objectStore('meta').put({ key, value });
          for (const [name, list] of Object.entries(stores)) for (const record of list) transaction.objectStore(name).put(record);
          transaction.oncomplete = () => {
            db.close();
            resolve();
          };
          transaction.onerror = () => reject(transaction.error);
        };
      }),
    { meta, records },
  );
  await page.goto(`${pages.origin}/`);
  return page;
}

const stored = (page, storeName, key) =>
  page.evaluate(
    ([name, id]) =>
      new Promise((resolve) => {
        const request = indexedDB.open('tarnwick-client');
        request.onsuccess = () => {
          const get = request.result.transaction(name).objectStore(name).get(id);
          get.onsuccess = () => {
            request.result.close();
            resolve(get.result ?? null);
          };
        };
      }),
    [storeName, key],
  );

/** The first non-null answer of `probe`, asked every 50 ms for at most 10 s. */
async function eventually(probe) {
  for (let waited = 0; waited < 10_000; waited += 50) {
    const answer = await probe();
    if (answer !== null) return answer;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('timed out');
}

test('the page uploads a referenced image before its note, and the other page fetches it after its sync', async () => {
  const bytes = new Uint8Array(40);
  bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const image = createAttachmentRecord({ bytes, mime: 'image/png', name: '截图.png' });
  const note = {
    id: 'with-image',
    body: `看这张\n${attachmentReferenceText(image)}`,
    createdAt: 1_760_000_000_000,
    updatedAt: 1_760_000_000_000,
    deletedAt: null,
    pinned: false,
    serverRevision: 0,
    syncedBody: null,
  };
  const operation = {
    opId: '6a1c1d9e-7a0b-4c59-9d2f-0c7a1b2c3d4e',
    noteId: note.id,
    baseRevision: 0,
    baseBody: null,
    body: note.body,
    createdAt: note.createdAt,
    updatedAt: note.updatedAt,
    deletedAt: null,
    pinned: false,
  };
  const first = await openPage('page-a', { notes: [note], outbox: [operation], attachments: [image] });
  await first.locator('#sync-label', { hasText: '已安全同步' }).waitFor();
  const put = server.log.findIndex((entry) => entry.method === 'PUT' && entry.path === `/api/attachments/${image.id}`);
  const post = server.log.findIndex((entry) => entry.method === 'POST' && entry.path === '/api/sync');
  assert.ok(put >= 0 && put < post, 'the image is sent before the note');

  const second = await openPage('page-b');
  await second.locator('#sync-label', { hasText: '已安全同步' }).waitFor();
  const fetched = await eventually(() => stored(second, 'attachments', image.id));
  assert.equal(fetched.dataBase64, image.dataBase64);
  assert.equal(fetched.name, '截图.png');
});

test('a purge made on another device arrives on the page as a verified tombstone', async () => {
  const elsewhere = await createDevice({ deviceId: 'node-device', serverUrl: server.url, token: TOKEN, vaultKey: VAULT_KEY });
  await elsewhere.write('old', '要彻底删除的笔记', { deletedAt: 1_760_000_000_000 });
  await elsewhere.sync();
  const page = await openPage('page-c');
  await page.locator('#sync-label', { hasText: '已安全同步' }).waitFor();
  assert.equal((await stored(page, 'notes', 'old')).body, '要彻底删除的笔记');

  await purgeNotes({ adapter: elsewhere.adapter, notes: [await elsewhere.note('old')], deviceId: 'node-device', confirmDelete: true });
  await page.click('#sync-button');
  const tombstone = await eventually(async () => {
    const note = await stored(page, 'notes', 'old');
    return note.purgedAt != null ? note : null;
  });
  assert.equal(tombstone.body, '');
  assert.ok(tombstone.purgedAt > 0);
  // The tombstone is stored in the middle of the sync: its outcome shows only once the sync has ended.
  await page.waitForFunction(() => document.getElementById('sync-button').dataset.state !== 'syncing');
  assert.notEqual(await page.textContent('#sync-label'), '加密密钥需要确认');
});
