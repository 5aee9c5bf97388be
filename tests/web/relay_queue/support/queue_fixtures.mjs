// What the relay queue suites over the native core host share: the cache's chunk files written
// as the file cache writes them, requests shaped as the interface sends them, and a wait for a
// state that the queue reaches by itself.

import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

export const V = 'twv1.AAAAAAAAAAAAAAAAAAAAAAAA';
export const T = 'tok';
export const META = 'twtm1.AAAAAAAAAAAAAAAA.AA';
export const CHUNK = 8_388_608;

export const mediaDir = (host) => join(host.dataHome, 'app.tarnwick.notes', 'native-media');

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

/** A complete chunk file of the cache of `plainBytes` + 32 bytes beginning "TWT1". */
export async function writeChunk(dir, plainBytes) {
  const handle = randomUUID();
  const byteLength = plainBytes + 32;
  await mkdir(dir, { recursive: true });
  await writeFile(
    join(dir, `${handle}.json`),
    JSON.stringify({
      byteLength,
      cachePurpose: 'chunk',
      complete: true,
      handle,
      mime: 'application/octet-stream',
      name: 'x.twt',
      owned: true,
    }),
  );
  const bytes = Buffer.concat([Buffer.from('TWT1'), randomBytes(byteLength - 4)]);
  await writeFile(join(dir, `${handle}.bin`), bytes);
  return handle;
}

/** Chunk files for a file of `byteLength` bytes, in order. */
export async function writeChunks(dir, byteLength) {
  const handles = [];
  for (let offset = 0; offset < byteLength; offset += CHUNK)
    handles.push(await writeChunk(dir, Math.min(CHUNK, byteLength - offset)));
  return handles;
}

export function descriptorOf(id, byteLength) {
  return {
    id,
    kind: 'transfer',
    byteLength,
    chunkSize: CHUNK,
    chunkCount: Math.ceil(byteLength / CHUNK),
    encryptedMetadata: META,
  };
}

export function uploadRequest(id, handles, byteLength = 10, destination, vaultId = V) {
  return {
    descriptor: descriptorOf(id, byteLength),
    destination,
    vaultId,
    serverToken: T,
    chunks: (Array.isArray(handles) ? handles : [handles]).map((handle, index) => ({
      index,
      handle,
    })),
    submitted: true,
  };
}

/** Chunk envelopes of a file of `byteLength` bytes, as a relay holds them. */
export function envelopes(byteLength) {
  const chunks = [];
  for (let offset = 0; offset < byteLength; offset += CHUNK) {
    const plain = Math.min(CHUNK, byteLength - offset);
    chunks.push(Buffer.concat([Buffer.from('TWT1'), randomBytes(plain + 28)]));
  }
  return chunks;
}

export const readJson = async (path) => JSON.parse(await readFile(path, 'utf8'));

/**
 * Calls `probe` until it answers a value other than undefined; the queue's own workers move
 * the state, so the test waits for it. Bounded in count, not in time.
 */
export async function until(probe, { tries = 3000, pauseMs = 20, what = 'a state' } = {}) {
  let last;
  for (let i = 0; i < tries; i += 1) {
    last = await probe();
    if (last !== undefined && last !== false) return last;
    await new Promise((resolve) => setTimeout(resolve, pauseMs));
  }
  throw new Error(`never reached ${what}`);
}
