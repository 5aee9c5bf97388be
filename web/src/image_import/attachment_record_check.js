// The check of a stored image record before it is displayed or saved: the record must be the one
// asked for, of a plausible size, and its bytes must decode to exactly that many bytes of a
// supported image. The image saver checks records before saving with the same rules
// (decodeStoredImage).

import { AttachmentError } from '../attachments/attachment_error.js';
import {
  MAX_IMAGE_BYTES,
  createAttachmentRecord,
  decodeAttachmentBase64,
  normalizeAttachmentId,
} from '../attachments/attachment_record.js';

/** Longest base64 text of an 8 MiB image. */
export const MAX_IMAGE_BASE64_CHARS = 11_184_812;

/**
 * @param {any} record
 * @param {unknown} id
 * @returns {{record: import('../attachments/attachment_record.js').AttachmentRecord,
 *   rebuilt: import('../attachments/attachment_record.js').AttachmentRecord,
 *   bytes: Uint8Array}} the record with its type the one detected from its bytes, and the record
 *   rebuilt from its bytes, type and name
 */
export function checkAttachmentRecord(record, id) {
  let wanted;
  try {
    wanted = normalizeAttachmentId(id);
  } catch {
    wanted = null;
  }
  if (wanted === null || record == null || record.id !== id) {
    throw new AttachmentError('图片尚未保存到本机，请稍后重试', 'attachment_not_available');
  }
  const { byteLength, dataBase64 } = record;
  if (
    !Number.isSafeInteger(byteLength) ||
    byteLength < 1 ||
    byteLength > MAX_IMAGE_BYTES ||
    typeof dataBase64 !== 'string' ||
    dataBase64.length > MAX_IMAGE_BASE64_CHARS
  ) {
    throw new AttachmentError('图片内容过大或不完整', 'invalid_attachment_length');
  }
  const bytes = decodeAttachmentBase64(dataBase64);
  const checked = createAttachmentRecord({ bytes, mime: record.mime, name: record.name }, record.id);
  if (bytes.length !== byteLength) {
    throw new AttachmentError('图片内容不完整，未导出损坏文件', 'invalid_attachment_length');
  }
  return { record: { ...record, mime: checked.mime }, rebuilt: checked, bytes };
}
