// A photo taken or picked during a browser recording, made ready for the store: a JPEG of at
// most 2,000 px on the longer side and 2 MiB, drawn on white (a transparent image does not turn
// black). Inputs up to 24 MiB and 80 megapixels are taken.

import { transferError } from '../relay/relay_shape.js';
import { MAX_PHOTO_BYTES, PHOTO_MIMES } from './recording_constants.js';

const MAX_INPUT_BYTES = 25_165_824;
const MAX_INPUT_PIXELS = 80_000_000;
const MAX_SIDE = 2000;
const ATTEMPTS = 5;

const invalid = (message) => transferError('recording_photo_invalid', message);

function pageCanvas(width, height) {
  if (typeof OffscreenCanvas === 'function') return new OffscreenCanvas(width, height);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

function encodeJpeg(canvas, quality) {
  if (typeof canvas.convertToBlob === 'function') {
    return canvas.convertToBlob({ type: 'image/jpeg', quality });
  }
  return new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', quality));
}

/**
 * @param {Blob | null | undefined} file
 * @param {{recordingId: string, offsetMs?: number, paused?: boolean}} details
 * @param {{decode?: (file: Blob) => Promise<ImageBitmap>, makeCanvas?: (w: number, h: number) => any,
 *   now?: () => number, randomUUID?: () => string}} [environment]
 */
export async function prepareRecordingPhoto(
  file,
  { recordingId, offsetMs, paused } = {},
  environment = {},
) {
  const {
    decode = (blob) => globalThis.createImageBitmap(blob),
    makeCanvas = pageCanvas,
    now = Date.now,
    randomUUID = () => crypto.randomUUID(),
  } = environment;
  if (!file || !PHOTO_MIMES.includes(file.type) || file.size === 0 || file.size > MAX_INPUT_BYTES) {
    throw invalid('请选择小于 24 MB 的 JPEG、PNG 或 WebP 照片');
  }
  const bitmap = await decode(file);
  try {
    const { width, height } = bitmap;
    if (!(width > 0) || !(height > 0) || width * height > MAX_INPUT_PIXELS) {
      throw invalid('照片尺寸过大，请降低相机分辨率');
    }
    const longer = Math.max(width, height);
    let scale = longer > MAX_SIDE ? MAX_SIDE / longer : 1;
    for (let attempt = 0; attempt < ATTEMPTS; attempt += 1) {
      const w = Math.max(1, Math.round(width * scale));
      const h = Math.max(1, Math.round(height * scale));
      const canvas = makeCanvas(w, h);
      const context = canvas.getContext('2d');
      context.fillStyle = '#ffffff';
      context.fillRect(0, 0, w, h);
      context.drawImage(bitmap, 0, 0, w, h);
      const jpeg = await encodeJpeg(canvas, 0.88 - 0.06 * attempt);
      if (jpeg && jpeg.size > 0 && jpeg.size <= MAX_PHOTO_BYTES) {
        return {
          photoId: randomUUID(),
          recordingId,
          name: '材料照片.jpg',
          mime: 'image/jpeg',
          byteLength: jpeg.size,
          offsetMs: Number.isFinite(offsetMs) ? Math.max(0, Math.round(offsetMs)) : 0,
          paused: Boolean(paused),
          capturedAt: now(),
          blob: jpeg,
        };
      }
      scale *= 0.8;
    }
    throw transferError('recording_photo_too_large', '照片压缩失败，请重拍');
  } finally {
    bitmap.close?.();
  }
}
