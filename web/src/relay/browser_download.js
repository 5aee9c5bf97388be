// The download of one ready relay file from the page itself (outside the shell): the item opened
// with the vault key, then each chunk in order, from the browser download cache when it holds
// one, else fetched at its exact length, opened and checked against the sealed chunk hashes,
// and handed to the writer. A cached envelope that does not open is removed, so the next
// attempt fetches it again. Integrity rests on each chunk's tag, its associated data and the
// metadata's hashes; no server header is trusted.

import { openTransferChunk } from './relay_envelope.js';
import {
  CHUNK_ENVELOPE_OVERHEAD,
  checkTransferId,
  chunkPlainLength,
  invalidTransfer,
  transferError,
} from './relay_shape.js';
import { createTransferClient, openTransferItem } from './transfer_client.js';

/**
 * @param {object} options
 * @param {string} options.id
 * @param {import('./transfer_client.js').RelayConfig} options.config
 * @param {(plain: Uint8Array, index: number) => unknown} options.writeChunk
 * @param {typeof fetch} [options.fetchImpl]
 * @param {(event: object) => void} [options.onProgress]
 * @param {AbortSignal} [options.signal]
 * @param {any} [options.cache] the browser download cache of the store
 * @returns {Promise<any>} the opened item
 */
export async function downloadTransfer({
  id,
  config,
  writeChunk,
  fetchImpl,
  onProgress,
  signal,
  cache,
}) {
  checkTransferId(id);
  if (typeof writeChunk !== 'function') throw invalidTransfer();
  const { request } = createTransferClient({ config, fetchImpl });
  const answer = await request('GET', `/${id}`, undefined, { signal });
  const item = await openTransferItem(answer?.item, config.vaultKey);
  if (item.id !== id || item.status !== 'ready') {
    throw transferError('transfer_not_ready', '文件尚未完成上传');
  }
  const total = item.byteLength;
  onProgress?.({ id, phase: 'downloading', loaded: 0, total });
  let committed = 0;
  for (let index = 0; index < item.chunkCount; index += 1) {
    if (signal?.aborted) throw signal.reason;
    const length = chunkPlainLength(item, index);
    let envelope = cache ? await cache.getChunk(item, index) : null;
    const cached = envelope !== null;
    if (!cached) {
      envelope = await request('GET', `/${id}/chunks/${index}`, undefined, {
        signal,
        binary: true,
        expectedBytes: length + CHUNK_ENVELOPE_OVERHEAD,
        onProgress: (received) =>
          onProgress?.({
            id,
            phase: 'downloading',
            loaded: committed + Math.min(Math.max(0, received - CHUNK_ENVELOPE_OVERHEAD), length),
            total,
            committed,
          }),
      });
    }
    let plain;
    try {
      plain = await openTransferChunk(envelope, item, config.vaultKey, index);
    } catch (error) {
      if (cached) await cache.removeChunk(item, index);
      throw error;
    }
    if (!cached && cache) await cache.putChunk(item, index, envelope);
    await writeChunk(plain, index);
    committed += plain.length;
    onProgress?.({ id, phase: 'downloading', loaded: committed, total, committed, cached });
  }
  if (committed !== total) throw transferError('transfer_incomplete', '下载的文件不完整');
  if (signal?.aborted) throw signal.reason;
  return item;
}
