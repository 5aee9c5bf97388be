// A sync test device (its own store over the loopback server) whose exchanges upload the images
// their operations reference, as the page's runner wires it, plus small image fixtures.

import { createAttachmentRecord, attachmentReferenceText } from '../../../../web/src/attachments/attachment_record.js';
import { uploadReferencedAttachments } from '../../../../web/src/attachment_sync/attachment_sync.js';
import { runSync } from '../../../../web/src/sync/apply_response.js';
import { createDevice } from '../../sync/support/devices.mjs';

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

/** Bytes that pass as a PNG image, different for every seed. */
export function pngBytes(seed, length = 64) {
  const bytes = new Uint8Array(length);
  bytes.set(PNG_SIGNATURE);
  for (let index = PNG_SIGNATURE.length; index < length; index += 1) bytes[index] = (seed * 31 + index * 7) & 0xff;
  return bytes;
}

/** A lower-case UUID that no device holds. */
export function imageId(n) {
  return `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
}

/**
 * @param {Parameters<typeof createDevice>[0] & {syncOptions?: object}} options
 */
export async function createImageDevice(options) {
  const device = await createDevice(options);
  const uploads = { calls: 0 };
  const adapter = device.adapter;
  adapter.beforeSendOperations = (operations) => {
    uploads.calls += 1;
    return uploadReferencedAttachments(adapter, operations);
  };
  return {
    ...device,
    uploads,
    /** Stores an image as a picked file would be stored; answers its record. */
    async addImage(seed, name = `image-${seed}.png`) {
      const record = createAttachmentRecord({ bytes: pngBytes(seed), mime: 'image/png', name });
      await device.store.putAttachment(record);
      return record;
    },
    sync(syncOptions = options.syncOptions) {
      return runSync(device.deviceId, adapter, syncOptions);
    },
  };
}

export { attachmentReferenceText };

/** Image requests the server received, by method. */
export function imageRequests(server, method) {
  return server.log.filter((entry) => entry.path.startsWith('/api/attachments/') && entry.method === method);
}
