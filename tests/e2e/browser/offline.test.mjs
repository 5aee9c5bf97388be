// The browser edition offline: the built service worker's cache, its fetch rules with the server
// unreachable, a new build taking over, and the web manifest. Each case serves its own copy of
// the built page in a fresh profile, so worker and cache state never carry over.

import assert from 'node:assert/strict';
import { cp, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, test } from 'node:test';

import { buildServiceWorker, writeServiceWorker } from '../../../tools/service_worker_globals.mjs';
import { launchChromium } from './support/chromium.mjs';
import { withPageDatabase } from './support/page_database.mjs';
import { distDir, startStaticServer } from './support/static_server.mjs';

const workerSource = fileURLToPath(new URL('../../../web/public/service-worker.js', import.meta.url));
const BLANK = '<!doctype html><link rel="icon" href="data:,"><title>blank</title>';
const OFFLINE_TEXT = '请联网打开Tarnwick一次，以准备离线使用。';
const NOTE = {
  id: 'offline-note',
  body: '# 离线也在\n正文',
  createdAt: 1_700_000_000_000,
  updatedAt: 1_700_000_000_000,
  deletedAt: null,
  pinned: false,
  serverRevision: 0,
  syncedBody: null,
};

let cleanups = [];
afterEach(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
  cleanups = [];
});

/** A copy of dist/ served on its own port, and a fresh Chromium profile with one page. */
async function startApp({ redirects = {} } = {}) {
  const root = await mkdtemp(path.join(tmpdir(), 'tarnwick-offline-'));
  cleanups.push(() => rm(root, { recursive: true, force: true }));
  await cp(distDir, root, { recursive: true });
  const server = await startStaticServer(root, { pages: { '/blank': BLANK }, redirects });
  cleanups.push(() => server.close());
  const browser = await launchChromium();
  cleanups.push(() => browser.close());
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  cleanups.push(async () => assert.deepEqual(errors, []));
  return { root, server, page };
}

/** Loads the page with one stored note and waits until the worker controls it. */
async function openControlled(server, page) {
  await page.goto(`${server.origin}/blank`);
  await withPageDatabase(page, async (_db, _all, put, records) => put('notes', records), [NOTE]);
  await page.goto(`${server.origin}/`);
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
  await page.reload();
  await page.locator(`.note-card[data-note-id="${NOTE.id}"]`).waitFor();
  assert.notEqual(await page.evaluate(() => navigator.serviceWorker.controller), null);
}

const cacheContents = (page) =>
  page.evaluate(async () => {
    const names = (await caches.keys()).sort();
    const contents = {};
    for (const name of names) {
      const keys = await (await caches.open(name)).keys();
      contents[name] = keys.map((request) => new URL(request.url).pathname).sort();
    }
    return contents;
  });

const fetchOutcome = (page, address, init) =>
  page.evaluate(
    ([address, init]) =>
      fetch(address, init).then(
        (response) => response.status,
        (error) => error.name,
      ),
    [address, init],
  );

describe('service worker', () => {
  test('the built worker names one cache by the build and holds exactly the precache list', async () => {
    const { root, server, page } = await startApp();
    const built = buildServiceWorker(root, await readFile(workerSource, 'utf8'));
    assert.match(built.cacheName, /^tarnwick-shell-[0-9a-f]{12}$/);
    assert.equal(await readFile(path.join(root, 'service-worker.js'), 'utf8'), built.text);
    assert.ok(!built.precache.includes('/service-worker.js'));
    assert.deepEqual(built.precache, [...built.precache].sort());
    for (const shellPath of ['/index.html', '/manifest.webmanifest', '/assets/tarnwick-icon-v3-512.png']) {
      assert.ok(built.precache.includes(shellPath), shellPath);
    }

    await openControlled(server, page);
    // Requests the worker leaves alone, made while online, must not be stored either.
    assert.equal(await fetchOutcome(page, '/index.html?fresh=1'), 200);
    assert.equal(await fetchOutcome(page, '/api/sync'), 404);
    assert.equal(await fetchOutcome(page, '/', { method: 'POST' }), 405);
    assert.deepEqual(await cacheContents(page), { [built.cacheName]: built.precache });
  });

  test('offline: a reload shows the notes, server calls fail, and without a cached page a navigation answers 503', async () => {
    const { server, page } = await startApp();
    await openControlled(server, page);
    server.setOffline(true);

    await page.reload();
    await page.locator(`.note-card[data-note-id="${NOTE.id}"]`).waitFor();
    const cases = [
      ['a cached shell file', '/manifest.webmanifest', undefined, 200],
      ['the page itself as a sub-resource', '/index.html', undefined, 200],
      ['the page with a query', '/index.html?fresh=1', undefined, 'TypeError'],
      ['a server call', '/api/sync', undefined, 'TypeError'],
      ['a POST to the page origin', '/', { method: 'POST' }, 'TypeError'],
      ['a path outside the shell', '/notes.json', undefined, 'TypeError'],
    ];
    for (const [label, address, init, expected] of cases) {
      assert.equal(await fetchOutcome(page, address, init), expected, label);
    }

    await page.evaluate(async () => {
      for (const name of await caches.keys()) await (await caches.open(name)).delete('/index.html');
    });
    const response = await page.goto(`${server.origin}/`);
    assert.equal(response.status(), 503);
    assert.equal(await response.text(), OFFLINE_TEXT);
  });

  test('offline, a page whose cached copy was reached through a redirect still reloads', async () => {
    const { server, page } = await startApp({ redirects: { '/index.html': '/' } });
    await openControlled(server, page);
    server.setOffline(true);
    for (const address of ['/', '/index.html?from=home']) {
      const response = await page.goto(`${server.origin}${address}`);
      assert.equal(response.status(), 200, address);
      await page.locator(`.note-card[data-note-id="${NOTE.id}"]`).waitFor();
    }
    const reloaded = await page.reload();
    assert.equal(reloaded.status(), 200);
    await page.locator(`.note-card[data-note-id="${NOTE.id}"]`).waitFor();
  });

  test('a build with changed content opens a new cache and drops the old one, but no cache of another name', async () => {
    const { root, server, page } = await startApp();
    await openControlled(server, page);
    const before = Object.keys(await cacheContents(page));
    await page.evaluate(() => caches.open('other'));

    const styleSheet = (await readdir(path.join(root, 'assets'))).find((name) => name.endsWith('.css'));
    await writeFile(path.join(root, 'assets', styleSheet), '\n/* changed */\n', { flag: 'a' });
    const rebuilt = writeServiceWorker(root, workerSource);
    assert.equal(before.length, 1);
    assert.notEqual(rebuilt.cacheName, before[0]);

    // Resolves once the new worker is activated, that is once its activation's clean-up is done.
    await page.evaluate(async () => {
      const registration = await navigator.serviceWorker.getRegistration();
      const activated = new Promise((resolve, reject) => {
        registration.addEventListener('updatefound', () => {
          const worker = registration.installing;
          worker.addEventListener('statechange', () => {
            if (worker.state === 'activated') resolve();
            if (worker.state === 'redundant') reject(new Error('the new worker did not install'));
          });
        });
      });
      await registration.update();
      await activated;
    });
    assert.deepEqual(Object.keys(await cacheContents(page)), ['other', rebuilt.cacheName].sort());
    const changed = await page.evaluate(
      ([name, address]) => caches.open(name).then((cache) => cache.match(address)).then((response) => response.text()),
      [rebuilt.cacheName, `/assets/${styleSheet}`],
    );
    assert.ok(changed.endsWith('/* changed */\n'));
  });
});

describe('web manifest', () => {
  test('the fixed address serves the same bytes as the linked file, members in order', async () => {
    const { server, page } = await startApp();
    await page.goto(`${server.origin}/`);
    const linked = await page.locator('link[rel="manifest"]').getAttribute('href');
    assert.match(linked, /^\/assets\/manifest-[\w-]+\.webmanifest$/);
    const bytesOf = (address) =>
      page.evaluate((address) => fetch(address).then((response) => response.arrayBuffer()).then((b) => [...new Uint8Array(b)]), address);
    const fixed = await bytesOf('/manifest.webmanifest');
    assert.deepEqual(await bytesOf(linked), fixed);

    const manifest = JSON.parse(Buffer.from(fixed).toString('utf8'));
    assert.deepEqual(Object.keys(manifest), [
      'name',
      'short_name',
      'description',
      'lang',
      'start_url',
      'scope',
      'display',
      'orientation',
      'background_color',
      'theme_color',
      'icons',
    ]);
    assert.deepEqual(manifest.icons, [
      { src: '/assets/tarnwick-icon-v3-192.png', sizes: '192x192', type: 'image/png', purpose: 'any' },
      { src: '/assets/tarnwick-icon-v3-512.png', sizes: '512x512', type: 'image/png', purpose: 'any' },
    ]);
    for (const icon of manifest.icons) assert.equal(await fetchOutcome(page, icon.src), 200, icon.src);
    assert.equal(manifest.theme_color, '#f2f2f7');
    assert.equal(manifest.background_color, '#f2f2f7');
  });
});
