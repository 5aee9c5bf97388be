// The native side of the relay dialog's tests inside the shell, kept in memory.

import { TransferError } from '../../../../web/src/native/transfer_error.js';
import { bytesToBase64 } from '../../../../web/src/vault/base64.js';
import { openUtility } from './utility_fixture.mjs';

/**
 * A native channel with a file cache: picks answer queued files, reads serve their bytes, a
 * staged chunk becomes a cache file, and an enqueued upload answers "queued". A step can be held.
 * Drop tickets are listed until one import claims them.
 */
export function nativeCache() {
  const files = new Map();
  const discarded = [];
  const picks = [];
  const holds = {};
  const tickets = [];
  let next = 0;
  const add = (name, mime, bytes) => {
    next += 1;
    const handle = `h-${String(next).padStart(4, '0')}-0000-4000-8000-000000000000`;
    files.set(handle, bytes);
    return { handle, name, mime, byteLength: bytes.length };
  };
  const held = async (step) => {
    if (holds[step]) await holds[step].promise;
  };
  const answers = {
    native_file_pick: async () => {
      await held('pick');
      return picks.shift() ?? null;
    },
    native_folder_pick: async () => {
      await held('folder');
      return picks.shift() ?? null;
    },
    native_recording_sources_import: async ({ itemId }) => picks.find((f) => f.itemId === itemId),
    native_file_read: async ({ handle, offset, length }) => {
      await held('read');
      if (offset >= 8_388_608) await held('secondChunk');
      if (holds.readFails) throw Object.assign(new Error('gone'), { code: 'native_file_missing' });
      return { dataBase64: bytesToBase64(files.get(handle).subarray(offset, offset + length)) };
    },
    native_file_discard: async ({ handle }) => {
      discarded.push(handle);
      files.delete(handle);
      return { handle };
    },
    native_drop_peek: async () => tickets.map(({ files, ...summary }) => summary),
    native_drop_import: async ({ dropId }) => {
      await held('import');
      const at = tickets.findIndex((ticket) => ticket.dropId === dropId);
      if (at < 0) {
        throw new TransferError('等待时间较长，请重新拖入文件或文件夹', 'drop_ticket_expired');
      }
      const [ticket] = tickets.splice(at, 1);
      return { dropId, files: ticket.files };
    },
    native_upload_enqueue: async (request) => ({
      id: request.descriptor.id,
      destination: request.destination,
      vaultId: request.vaultId,
      state: 'queued',
    }),
  };
  return {
    answers,
    discarded,
    picks,
    add,
    tickets,
    /** Queues a ticket for files made with `add`; answers its drop id. */
    drop(createdAt, files) {
      const dropId = crypto.randomUUID();
      const expiresAt = createdAt + 120_000;
      tickets.push({ dropId, createdAt, expiresAt, itemCount: files.length, files });
      return dropId;
    },
    /** Holds a step until the answered function is called. */
    hold(step) {
      let release;
      const promise = new Promise((resolve) => (release = resolve));
      holds[step] = { promise };
      return () => {
        delete holds[step];
        release();
      };
    },
    failReads: () => (holds.readFails = true),
  };
}

/** The dialog inside the shell over a native cache, its store keeping chunks as cache handles. */
export function openShell(cache, { config }) {
  const app = openUtility({ config, native: cache.answers });
  const chunks = new Map();
  Object.assign(app.store, {
    async putTransferChunk(id, index, bytes) {
      chunks.set(`${id}:${index}`, bytes);
    },
    async nativeChunkHandles(id) {
      return [...chunks.keys()]
        .filter((key) => key.startsWith(`${id}:`))
        .map((key) => ({ index: Number(key.split(':')[1]), handle: `chunk-${key}` }))
        .sort((a, b) => a.index - b.index);
    },
  });
  return app;
}

