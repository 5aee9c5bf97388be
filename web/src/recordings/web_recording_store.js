// The browser's recordings in the relay database: records in "recordings", audio pieces in
// "audio" ({id, index, blob}, one a second), photos in "photos"; the transfer records in
// "records" are read only, by the photo guard.
//
// Each guard runs in the one transaction that writes: "cancelled" is final (a later put of
// another status is skipped, a late piece is not stored), and a photo is added only to a running
// recording (or a completed draft) whose transfer record was not submitted. Discarding is not
// atomic: each step is a transaction of its own, and a second discard removes what the first left.

import { checkTransferId, transferError } from '../relay/relay_shape.js';
import { blobTransferSource } from '../relay/transfer_files.js';
import * as pageDatabase from '../relay/transfer_database.js';
import { MAX_PHOTO_BYTES, MAX_RECORDING_PHOTOS } from './recording_constants.js';

const RUNNING = new Set(['recording', 'paused']);

const refuse = {
  tooLarge: () => transferError('recording_photo_too_large', '照片过大'),
  notActive: () => transferError('recording_not_active', '录音已结束或放弃，本次照片未添加'),
  notDraft: () => transferError('recording_not_a_draft', '录音已提交或放弃，本次照片未添加'),
  limit: () => transferError('recording_photo_limit', '每次录音最多 20 张照片'),
};

/**
 * @param {{database?: {openTransferDatabase: () => Promise<IDBDatabase>,
 *   runStoreRequest: Function}, now?: () => number}} [options]
 */
export function createWebRecordingStore({ database = pageDatabase, now = Date.now } = {}) {
  const { openTransferDatabase, runStoreRequest } = database;

  /**
   * One read-write transaction whose steps chain through request callbacks. `body` gets the
   * stores and a refuse function that aborts the transaction with a TransferError; the promise
   * settles when the transaction completes or aborts.
   */
  async function transact(storeNames, body) {
    const db = await openTransferDatabase();
    return new Promise((resolve, reject) => {
      const transaction = db.transaction(storeNames, 'readwrite');
      const stores = Object.fromEntries(
        storeNames.map((name) => [name, transaction.objectStore(name)]),
      );
      let refusal = null;
      const abortWith = (error) => {
        refusal = error;
        transaction.abort();
      };
      transaction.oncomplete = () => resolve();
      transaction.onabort = () =>
        reject(refusal ?? transaction.error ?? new Error('Local file storage aborted'));
      try {
        body(stores, abortWith);
      } catch (error) {
        abortWith(error);
      }
    });
  }

  /** Deletes every entry of a store's "recordingId" index over one id, in the open transaction. */
  function deleteByRecording(store, recordingId) {
    store.index('recordingId').openKeyCursor(recordingId).onsuccess = (event) => {
      const cursor = event.target.result;
      if (!cursor) return;
      store.delete(cursor.primaryKey);
      cursor.continue();
    };
  }

  const get = (recordingId) =>
    runStoreRequest('recordings', 'readonly', (store) => store.get(recordingId));

  const photos = (recordingId) =>
    runStoreRequest('photos', 'readonly', (store) =>
      store.index('recordingId').getAll(recordingId),
    );

  return {
    get,
    photos,

    list: () => runStoreRequest('recordings', 'readonly', (store) => store.getAll()),

    /** @param {any} record */
    put: (record) =>
      transact(['recordings'], ({ recordings }) => {
        recordings.get(record.recordingId).onsuccess = (event) => {
          const stored = event.target.result;
          if (stored?.status === 'cancelled' && record.status !== 'cancelled') return;
          recordings.put(record);
        };
      }),

    /** @param {string} recordingId @param {number} index @param {Blob} blob */
    append: (recordingId, index, blob) =>
      transact(['recordings', 'audio'], ({ recordings, audio }) => {
        recordings.get(recordingId).onsuccess = (event) => {
          if (event.target.result?.status === 'cancelled') return;
          audio.put({ id: recordingId, index, blob });
        };
      }),

    /** @param {any} photo @param {{allowDraft?: boolean}} [options] */
    async addPhoto(photo, { allowDraft = false } = {}) {
      checkTransferId(photo?.recordingId);
      checkTransferId(photo?.photoId);
      if (!(photo.blob instanceof Blob) || photo.blob.size > MAX_PHOTO_BYTES) {
        throw refuse.tooLarge();
      }
      const { recordingId } = photo;
      await transact(['recordings', 'photos', 'records'], (stores, abortWith) => {
        stores.recordings.get(recordingId).onsuccess = (event) => {
          const status = event.target.result?.status;
          if (!RUNNING.has(status) && !(allowDraft && status === 'completed')) {
            abortWith(refuse.notActive());
            return;
          }
          stores.records.get(recordingId).onsuccess = (recordEvent) => {
            const record = recordEvent.target.result;
            if (
              record &&
              (record.encryptedMetadata ||
                record.submitRequested ||
                record.localState === 'cancelled')
            ) {
              abortWith(refuse.notDraft());
              return;
            }
            stores.photos.index('recordingId').count(recordingId).onsuccess = (countEvent) => {
              if (countEvent.target.result >= MAX_RECORDING_PHOTOS) {
                abortWith(refuse.limit());
                return;
              }
              stores.photos.put(photo);
            };
          };
        };
      });
      return photo;
    },

    /** @param {string} photoId */
    removePhoto: (photoId) =>
      runStoreRequest('photos', 'readwrite', (store) => store.delete(photoId)),

    /**
     * Marks the recording cancelled and deletes its audio and photos, in one transaction.
     * @param {string} recordingId
     * @param {any} [record]
     */
    async cancel(recordingId, record) {
      checkTransferId(recordingId);
      const cancelled = {
        ...(record ?? {}),
        recordingId,
        status: 'cancelled',
        cancelledAt: now(),
        byteLength: 0,
      };
      await transact(['recordings', 'audio', 'photos'], (stores) => {
        stores.recordings.put(cancelled);
        deleteByRecording(stores.audio, recordingId);
        deleteByRecording(stores.photos, recordingId);
      });
      return cancelled;
    },

    /** The recording's audio, its pieces in order, as one source. @param {any} record */
    async source(record) {
      const pieces = await runStoreRequest('audio', 'readonly', (store) =>
        store.index('recordingId').getAll(record.recordingId),
      );
      pieces.sort((a, b) => a.index - b.index);
      const file = new File(
        pieces.map((piece) => piece.blob),
        record.name || '录音',
        { type: record.mime || '' },
      );
      return blobTransferSource(file);
    },

    /** @param {string} recordingId */
    async discard(recordingId) {
      checkTransferId(recordingId);
      const keys = await runStoreRequest('audio', 'readonly', (store) =>
        store.index('recordingId').getAllKeys(recordingId),
      );
      for (const key of keys) {
        await runStoreRequest('audio', 'readwrite', (store) => store.delete(key));
      }
      for (const photo of await photos(recordingId)) {
        await runStoreRequest('photos', 'readwrite', (store) => store.delete(photo.photoId));
      }
      await runStoreRequest('recordings', 'readwrite', (store) => store.delete(recordingId));
    },
  };
}

/** The page's browser recording store, over the transfer store's connection. */
export const webRecordingStore = createWebRecordingStore();
