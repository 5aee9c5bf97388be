// Finds a QR code in pixels; loaded only when a picture or the camera is first read, as a chunk
// of its own.

import jsQR from 'jsqr';

/**
 * @param {ImageData} image
 * @param {{inversionAttempts?: 'dontInvert' | 'onlyInvert' | 'attemptBoth' | 'invertFirst'}} [options]
 * @returns {string | null} the text of the code found
 */
export function readQr(image, options) {
  return jsQR(image.data, image.width, image.height, options)?.data ?? null;
}
