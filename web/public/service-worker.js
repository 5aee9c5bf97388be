// Runs only when the page is served by an ordinary web server; the desktop shell never registers
// it. It keeps no cache yet: installing and activating are all it does.

self.addEventListener('install', () => {
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});
