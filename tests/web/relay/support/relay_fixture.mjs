// Sealed relay files for the relay suites, and a relay configuration over the loopback server.

import { randomUUID } from 'node:crypto';
import {
  sealTransferChunk,
  sealTransferMetadata,
  sha256Hex,
} from '../../../../web/src/relay/relay_envelope.js';
import { RELAY_CHUNK_SIZE } from '../../../../web/src/relay/relay_shape.js';
import { startTestServer } from '../../../server/test_server.mjs';

// Key bytes 0..31 and its vault id.
export const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
export const TOKEN = 'relay-token';

/** Bytes whose every 8 MiB chunk differs. */
export function patternBytes(length, seed = 1) {
  const bytes = new Uint8Array(length);
  let state = seed >>> 0 || 1;
  for (let i = 0; i < length; i += 1) {
    state = (state * 1103515245 + 12345) >>> 0;
    bytes[i] = state >>> 24;
  }
  return bytes;
}

/**
 * Seals bytes as a relay file, as staging does.
 * @returns {Promise<{shape: any, envelopes: Uint8Array[], metadata: any, encryptedMetadata: string,
 *   descriptor: any}>}
 */
export async function sealFile(
  bytes,
  {
    id = randomUUID(),
    kind = 'transfer',
    name = 'file.bin',
    mime = 'application/octet-stream',
    endedAt,
    key = KEY,
  } = {},
) {
  const shape = {
    id,
    kind,
    byteLength: bytes.length,
    chunkSize: RELAY_CHUNK_SIZE,
    chunkCount: Math.ceil(bytes.length / RELAY_CHUNK_SIZE),
  };
  const envelopes = [];
  const chunkHashes = [];
  for (let index = 0; index < shape.chunkCount; index += 1) {
    const plain = bytes.subarray(index * RELAY_CHUNK_SIZE, (index + 1) * RELAY_CHUNK_SIZE);
    envelopes.push(await sealTransferChunk(plain, shape, key, index));
    chunkHashes.push(await sha256Hex(plain));
  }
  const metadata = {
    version: 1,
    name,
    mime,
    createdAt: 1_700_000_000_000,
    durationMs: null,
    chunkHashes,
  };
  const encryptedMetadata = await sealTransferMetadata(metadata, shape, key);
  const descriptor = { ...shape, encryptedMetadata };
  if (kind === 'recording') descriptor.endedAt = endedAt ?? 1_700_000_000_000;
  return { shape, envelopes, metadata, encryptedMetadata, descriptor };
}

/** Puts a sealed file on the relay through a client's request function. */
export async function uploadSealed(request, sealed, { complete = true } = {}) {
  await request('POST', '', sealed.descriptor);
  for (const [index, envelope] of sealed.envelopes.entries()) {
    await request('PUT', `/${sealed.shape.id}/chunks/${index}`, envelope);
  }
  return complete ? request('POST', `/${sealed.shape.id}/complete`, {}) : null;
}

/** A loopback relay and the configuration that reaches it. */
export async function startRelay(options = {}) {
  const server = await startTestServer({ tokens: [TOKEN], ...options });
  return { server, config: { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY } };
}
