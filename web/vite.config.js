import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

import { writeServiceWorker } from '../tools/service_worker_globals.mjs';

// Files served under fixed names that must hold the same bytes as a fingerprinted file the page
// links. One source each; the copy is made at build (and served by the dev server).
const fixedNameCopies = {
  'manifest.webmanifest': 'src/manifest.webmanifest',
  'assets/tarnwick-icon-v3-192.png': 'src/tarnwick-icon-192.png',
};

function sourceBytes(relativePath) {
  return readFileSync(fileURLToPath(new URL(relativePath, import.meta.url)));
}

function fixedNameCopiesPlugin() {
  return {
    name: 'tarnwick-fixed-name-copies',
    configureServer(server) {
      server.middlewares.use((request, response, next) => {
        const source = fixedNameCopies[request.url?.split('?')[0].slice(1)];
        if (!source) return next();
        response.setHeader(
          'Content-Type',
          source.endsWith('.png') ? 'image/png' : 'application/manifest+json',
        );
        response.end(sourceBytes(source));
      });
    },
    generateBundle() {
      for (const [fileName, source] of Object.entries(fixedNameCopies)) {
        this.emitFile({ type: 'asset', fileName, source: sourceBytes(source) });
      }
    },
  };
}

// After everything is written, so the precache list and the fingerprint see the final dist/.
function serviceWorkerGlobalsPlugin() {
  let outDir;
  return {
    name: 'tarnwick-service-worker-globals',
    apply: 'build',
    configResolved(config) {
      outDir = path.resolve(config.root, config.build.outDir);
    },
    closeBundle() {
      writeServiceWorker(outDir, fileURLToPath(new URL('public/service-worker.js', import.meta.url)));
    },
  };
}

export default defineConfig({
  plugins: [fixedNameCopiesPlugin(), serviceWorkerGlobalsPlugin()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Every file stays a file: the asset table and the policy's script hashes expect no data URLs.
    assetsInlineLimit: 0,
    // The polyfill would be an inline script, which the page's policy does not admit.
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].release.js',
        chunkFileNames: 'assets/[name]-[hash].release.js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
});
