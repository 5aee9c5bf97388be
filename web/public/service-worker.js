// Runs only when the page is served by an ordinary web server; the desktop shell never registers
// it. It keeps the page's own public files for offline use and nothing else: notes, images and
// every server call stay out of its cache. The build puts its two globals in front of this file.

const CACHE_PREFIX = 'tarnwick-shell-';
const CACHE_NAME = self.__TARNWICK_CACHE__ ?? `${CACHE_PREFIX}development`;
const PRECACHE = self.__TARNWICK_PRECACHE__ ?? ['/index.html'];
const SHELL_PATHS = new Set(PRECACHE);
const PAGE_PATH = '/index.html';
const OFFLINE_TEXT = '请联网打开Tarnwick一次，以准备离线使用。';

self.addEventListener('install', (event) => {
  // "reload" so a stale HTTP cache entry never ends up in the versioned cache.
  const requests = PRECACHE.map((path) => new Request(path, { cache: 'reload' }));
  event.waitUntil(caches.open(CACHE_NAME).then((cache) => cache.addAll(requests)));
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) =>
        Promise.all(
          names
            .filter((name) => name.startsWith(CACHE_PREFIX) && name !== CACHE_NAME)
            .map((name) => caches.delete(name)),
        ),
      )
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const { request } = event;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin || url.pathname.startsWith('/api/')) return;
  if (request.mode === 'navigate') {
    event.respondWith(navigate(request));
    return;
  }
  if (url.search !== '' || !SHELL_PATHS.has(url.pathname)) return;
  event.respondWith(shellFile(request));
});

/** Opens this build's cache without creating it: only install writes caches. */
async function ownCache() {
  return (await caches.has(CACHE_NAME)) ? caches.open(CACHE_NAME) : null;
}

async function navigate(request) {
  try {
    return await fetch(request);
  } catch {
    const cached = await (await ownCache())?.match(PAGE_PATH);
    if (!cached) {
      return new Response(OFFLINE_TEXT, {
        status: 503,
        headers: { 'Content-Type': 'text/plain; charset=utf-8' },
      });
    }
    // A copy carries no redirect mark, so a page first reached through a redirect still reloads.
    return new Response(await cached.arrayBuffer(), {
      status: cached.status,
      statusText: cached.statusText,
      headers: cached.headers,
    });
  }
}

async function shellFile(request) {
  const cached = await (await ownCache())?.match(request);
  return cached ?? fetch(request);
}
