// Serves the built web project (web/dist) on 127.0.0.1 at an ephemeral port, as an ordinary web
// server would serve the browser edition. Never port 1420: that is the development origin.

import { readFile, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const distDir = fileURLToPath(new URL('../../../../web/dist/', import.meta.url));

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.webmanifest': 'application/manifest+json',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

/** The page's source modules, for tests that load one module into a blank page. */
export const sourceDir = fileURLToPath(new URL('../../../../web/src/', import.meta.url));

/**
 * Starts the server; resolves with {origin, setOffline(on), close()}. `pages` maps paths to HTML
 * served as is (a blank page to load source modules into, say); the built page must exist unless
 * given. `redirects` maps paths to the address a 302 sends them to. While offline every request's
 * connection is cut, which a browser reports as a network failure.
 */
export async function startStaticServer(root = distDir, { pages = {}, redirects = {} } = {}) {
  if (!pages['/']) {
    await stat(path.join(root, 'index.html')).catch(() => {
      throw new Error(`${root} has no index.html: run "npm run build" in web/ first`);
    });
  }
  let offline = false;
  const server = createServer(async (request, response) => {
    if (offline) {
      request.socket.destroy();
      return;
    }
    const { pathname } = new URL(request.url, 'http://127.0.0.1');
    if (request.method === 'GET' && Object.hasOwn(redirects, pathname)) {
      response.writeHead(302, { Location: redirects[pathname], 'Cache-Control': 'no-store' }).end();
      return;
    }
    if (request.method === 'GET' && Object.hasOwn(pages, pathname)) {
      response.writeHead(200, { 'Content-Type': contentTypes['.html'], 'Cache-Control': 'no-store' }).end(pages[pathname]);
      return;
    }
    const relative = pathname === '/' ? 'index.html' : decodeURIComponent(pathname).slice(1);
    const file = path.resolve(root, relative);
    if (request.method !== 'GET' || !file.startsWith(path.resolve(root) + path.sep)) {
      response.writeHead(request.method === 'GET' ? 404 : 405).end();
      return;
    }
    try {
      const body = await readFile(file);
      const type = contentTypes[path.extname(file)] ?? 'application/octet-stream';
      response.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    setOffline: (on) => {
      offline = on;
      // Kept-alive connections would otherwise carry on answering.
      if (on) server.closeAllConnections();
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
