// Draws a QR image; loaded only when the owner side first shows a code, as a chunk of its own.

import QRCode from 'qrcode';

/** How every pairing QR image looks. */
export const QR_OPTIONS = Object.freeze({
  width: 240,
  margin: 3,
  errorCorrectionLevel: 'M',
  color: { dark: '#272923', light: '#ffffff' },
});

/**
 * @param {HTMLCanvasElement} canvas
 * @param {string} text
 */
export function drawQr(canvas, text) {
  return QRCode.toCanvas(canvas, text, QR_OPTIONS);
}
