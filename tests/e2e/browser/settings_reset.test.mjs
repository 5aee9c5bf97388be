// What a changed sync configuration resets, in Chromium over the built page and the loopback
// server: every stored note (the trashed one the page never showed too), the cursor, a save that
// waits for a running sync, and a change cut off by a crash finished at the next start before
// the first sync. (Killing the desktop app between the writes is the desktop suite's.)

import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { startTestServer } from '../../server/test_server.mjs';
import { launchChromium } from './support/chromium.mjs';
import { withPageDatabase } from './support/page_database.mjs';
import { startStaticServer } from './support/static_server.mjs';

const OLD_TOKEN = 'o'.repeat(32);
const NEW_TOKEN = 'n'.repeat(32);
const VAULT_KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const BLANK = '<!doctype html><link rel="icon" href="data:,"><title>blank</title>';

let pages;
let sync;
let browser;
let page;
before(async () => {
  pages = await startStaticServer(undefined, { pages: { '/blank': BLANK } });
});
after(() => pages?.close());
beforeEach(async () => {
  sync = await startTestServer({ tokens: [OLD_TOKEN, NEW_TOKEN] });
  browser = await launchChromium();
  page = await browser.context.newPage();
});
afterEach(async () => {
  await browser.close();
  await sync.close();
});

/** Runs `work(db)` against the page's database, made as the app makes it, in the blank page. */
const withDatabase = (work, argument) => withPageDatabase(page, work, argument);

const readState = () =>
  withDatabase(async (_db, all) => ({
    notes: await all('notes'),
    outbox: await all('outbox'),
    meta: Object.fromEntries((await all('meta')).map(({ key, value }) => [key, value])),
  }));

const NOTES = [
  { id: 'one', body: '第一篇' },
  { id: 'two', body: '第二篇' },
  { id: 'bin', body: '回收站里，从未显示', deletedAt: 1_760_000_000_500 },
];

/** Three notes made on this device and not yet sent, and the stored configuration. */
async function seed(meta, notes = NOTES, { synced = false } = {}) {
  await page.goto(`${pages.origin}/blank`);
  await withDatabase(
    async (_db, _all, put, { meta: entries, notes: list, synced: asSynced }) => {
      await put('meta', Object.entries(entries).map(([key, value]) => ({ key, value })));
      const records = list.map((note, index) => ({
        id: note.id,
        body: note.body,
        createdAt: 1_760_000_000_000 + index,
        updatedAt: 1_760_000_000_000 + index,
        deletedAt: note.deletedAt ?? null,
        pinned: false,
        serverRevision: asSynced ? 3 : 0,
        syncedBody: asSynced ? note.body : null,
      }));
      await put('notes', records);
      if (!asSynced) {
        await put(
          'outbox',
          records.map((note) => ({
            opId: crypto.randomUUID(),
            noteId: note.id,
            baseRevision: 0,
            baseBody: null,
            body: note.body,
            createdAt: note.createdAt,
            updatedAt: note.updatedAt,
            deletedAt: note.deletedAt,
            pinned: false,
          })),
        );
      }
    },
    { meta, notes, synced },
  );
}

const configuration = (token = OLD_TOKEN) => ({ deviceId: 'device-a', serverUrl: sync.url, serverToken: token, vaultKey: VAULT_KEY });
const settled = () => page.locator('#sync-label', { hasText: '已安全同步' }).waitFor();

async function changeTokenInSettings(token) {
  await page.click('#settings-button');
  await page.locator('#settings-overlay').waitFor({ state: 'visible' });
  await page.fill('#server-token', token);
  await page.click('#save-settings');
}

describe('changing only the token of a configured device', () => {
  test('resets the cursor and all three notes, the trashed one too, before the next sync', async () => {
    await seed(configuration());
    await page.goto(`${pages.origin}/`);
    await settled();
    let state = await readState();
    assert.equal(state.outbox.length, 0);
    assert.ok(state.notes.every((note) => note.serverRevision > 0));
    assert.ok(state.meta.syncCursor > 0);

    await page.reload();
    await settled();
    // Automatic syncs keep running under the old token until the save; only the first request
    // under the new one shows what the reset left.
    const held = sync.hold({ path: '/api/sync', token: NEW_TOKEN });
    await changeTokenInSettings(NEW_TOKEN);
    await held.arrival;

    state = await readState();
    assert.equal(state.meta.serverToken, NEW_TOKEN);
    assert.equal(state.meta.syncCursor, 0);
    assert.equal(state.meta.pendingConfiguration, null);
    for (const note of state.notes) assert.deepEqual([note.id, note.serverRevision, note.syncedBody], [note.id, 0, null]);
    assert.deepEqual(state.outbox.map((operation) => operation.noteId).sort(), ['bin', 'one', 'two']);
    const request = sync.requestsTo('/api/sync', 'POST').at(-1);
    assert.equal(request.headers.authorization, `Bearer ${NEW_TOKEN}`);
    const body = JSON.parse(request.text);
    assert.equal(body.cursor, 0);
    assert.deepEqual(body.operations.map((operation) => [operation.noteId, operation.baseRevision]).sort(), [['bin', 0], ['one', 0], ['two', 0]]);

    held.release();
    await page.locator('#sync-label', { hasText: /已安全同步|已自动合并/ }).waitFor();
    const bodies = (await readState()).notes.map((note) => note.body);
    for (const { body: text } of NOTES) assert.ok(bodies.includes(text), text);
  });

  test('a save while a sync runs stores nothing until that sync has ended', async () => {
    await seed(configuration());
    await page.goto(`${pages.origin}/`);
    await settled();
    const held = sync.hold({ path: '/api/sync' });
    await page.click('#sync-button');
    await held.arrival;
    await changeTokenInSettings(NEW_TOKEN);
    await page.locator('#save-settings:disabled').waitFor();
    assert.equal((await readState()).meta.serverToken, OLD_TOKEN);
    held.release();
    await page.locator('#settings-overlay').waitFor({ state: 'hidden' });
    assert.equal((await readState()).meta.serverToken, NEW_TOKEN);
  });
});

describe('a configuration change cut off by a crash', () => {
  test('is finished at the next start, before its first sync', async () => {
    // What the store held when the app died: the new values committed, nothing reset yet.
    await seed(
      {
        ...configuration(OLD_TOKEN),
        syncCursor: 7,
        pendingConfiguration: { serverUrl: sync.url, serverToken: NEW_TOKEN, vaultKey: VAULT_KEY, reset: true },
      },
      NOTES,
      { synced: true },
    );
    const held = sync.hold({ path: '/api/sync' });
    await page.goto(`${pages.origin}/`);
    await held.arrival;

    const request = sync.requestsTo('/api/sync', 'POST')[0];
    assert.equal(request.headers.authorization, `Bearer ${NEW_TOKEN}`);
    const body = JSON.parse(request.text);
    assert.equal(body.cursor, 0);
    assert.deepEqual(body.operations.map((operation) => [operation.noteId, operation.baseRevision]).sort(), [['bin', 0], ['one', 0], ['two', 0]]);
    const state = await readState();
    assert.equal(state.meta.pendingConfiguration, null);
    assert.equal(state.meta.serverToken, NEW_TOKEN);
    held.release();
    await settled();
  });
});
