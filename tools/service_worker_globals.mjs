// Writes the built service worker: its source with the cache name and the precache list in front.
//
// The precache list is every file of dist/ but the worker itself, as "/" + its path, in ascending
// order. The cache name's fingerprint covers each listed path with its bytes and the worker's
// source, so any change to a shell file (or to the worker) opens a new cache and activation drops
// the old one whole.

import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export const WORKER_PATH = '/service-worker.js';
export const CACHE_PREFIX = 'tarnwick-shell-';

function listFiles(root, relative = '') {
  return readdirSync(path.join(root, relative), { withFileTypes: true }).flatMap((entry) => {
    const child = relative ? `${relative}/${entry.name}` : entry.name;
    if (entry.isDirectory()) return listFiles(root, child);
    return entry.isFile() ? [child] : [];
  });
}

/** @returns {{cacheName: string, precache: string[], text: string}} */
export function buildServiceWorker(distDir, source) {
  const precache = listFiles(distDir)
    .map((file) => `/${file}`)
    .filter((key) => key !== WORKER_PATH)
    .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const digest = createHash('sha256');
  for (const key of precache) {
    const bytes = readFileSync(path.join(distDir, key.slice(1)));
    // Lengths in front keep two different file sets from hashing the same stream.
    digest.update(`${Buffer.byteLength(key)}:${key}${bytes.length}:`);
    digest.update(bytes);
  }
  digest.update(source);
  const cacheName = CACHE_PREFIX + digest.digest('hex').slice(0, 12);
  const text =
    `self.__TARNWICK_CACHE__ = ${JSON.stringify(cacheName)};\n` +
    `self.__TARNWICK_PRECACHE__ = ${JSON.stringify(precache)};\n\n` +
    source;
  return { cacheName, precache, text };
}

/** Writes dist/service-worker.js from the source file; returns what buildServiceWorker does. */
export function writeServiceWorker(distDir, sourcePath) {
  const built = buildServiceWorker(distDir, readFileSync(sourcePath, 'utf8'));
  writeFileSync(path.join(distDir, WORKER_PATH.slice(1)), built.text);
  return built;
}

