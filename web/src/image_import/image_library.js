// The page's images: picked or pasted files become stored records, stored records become
// displayed images, and the background pass fetches the images notes reference but this device
// lacks. A displayed image is decoded from base64 once per page life and then served from its
// object address ("blob:"), which is revoked only when the page is left for good.

import { createAttachmentRecord, MAX_IMAGE_BYTES } from '../attachments/attachment_record.js';
import { downloadMissingAttachments } from '../attachment_sync/attachment_sync.js';
import { checkAttachmentRecord } from './attachment_record_check.js';

/** Texts of the image import. */
export const ImportText = Object.freeze({
  tooLarge: '每张图片不超过 8 MB',
  pastedName: '粘贴的图片.png',
});

/**
 * @typedef {object} DisplayedImage
 * @property {string} id
 * @property {string} url "blob:" address of `blob`
 * @property {Blob} blob the image bytes with the detected type
 * @property {string} name
 * @property {string} mime
 * @property {number} byteLength
 * @property {string} dataBase64
 */

/**
 * @param {object} deps
 * @param {{getAttachment: Function, putAttachment: Function, getAttachmentPresence?: Function,
 *   getMeta: Function, getAllNotes: Function, getOutboxOperations: Function}} deps.store
 * @param {typeof fetch} deps.fetch
 * @param {{createObjectURL: (blob: Blob) => string,
 *   revokeObjectURL: (url: string) => void}} [deps.urls] the object address maker
 */
export function createImageLibrary({ store, fetch, urls = URL }) {
  /** @type {Map<string, DisplayedImage>} */
  const displayed = new Map();
  // The download pass's own adapter; its back-off lives as long as it does.
  const adapter = { ...store, fetch: (input, init) => fetch(input, init) };

  /**
   * Stores one picked or pasted image; it travels with the first sync that sends a note
   * referencing it.
   * @param {File | Blob & {name?: string}} file
   */
  async function importImageFile(file) {
    if (!file || !(file.size <= MAX_IMAGE_BYTES)) throw new Error(ImportText.tooLarge);
    const bytes = new Uint8Array(await file.arrayBuffer());
    const record = createAttachmentRecord({
      bytes,
      mime: file.type,
      name: file.name || ImportText.pastedName,
    });
    await store.putAttachment(record);
    return record;
  }

  /**
   * @param {string} id
   * @returns {Promise<DisplayedImage | null>} null when no record is stored
   */
  async function readAttachmentImage(id) {
    const cached = displayed.get(id);
    if (cached) return cached;
    const stored = await store.getAttachment(id);
    if (!stored) return null;
    const { record, bytes } = checkAttachmentRecord(stored, id);
    // A read that overtook this one already made the address.
    const overtaken = displayed.get(id);
    if (overtaken) return overtaken;
    const blob = new Blob([bytes], { type: record.mime });
    const image = Object.freeze({
      id,
      url: urls.createObjectURL(blob),
      blob,
      name: record.name,
      mime: record.mime,
      byteLength: record.byteLength,
      dataBase64: record.dataBase64,
    });
    displayed.set(id, image);
    return image;
  }

  function releaseAttachmentImages() {
    for (const image of displayed.values()) urls.revokeObjectURL(image.url);
    displayed.clear();
  }

  /**
   * The runner's image pass.
   * @param {{priorityNoteId?: string | null, includeDeleted?: boolean}} [options]
   */
  function syncMissingImages(options = {}) {
    return downloadMissingAttachments(adapter, options);
  }

  return { importImageFile, readAttachmentImage, releaseAttachmentImages, syncMissingImages };
}
