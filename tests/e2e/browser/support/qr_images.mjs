// QR pictures for the pairing tests: PNGs made with the qrcode package, a PNG of any size with a
// QR code stretched over it, and a Y4M video of a QR code for Chromium's fake camera.

import { createRequire } from 'node:module';
import { deflateSync } from 'node:zlib';

const require = createRequire(new URL('../../../../web/package.json', import.meta.url));
const QRCode = require('qrcode');

/** A PNG of `text` as the qrcode package draws it. */
export function qrPng(text, width = 400) {
  return QRCode.toBuffer(text, { width, margin: 3, errorCorrectionLevel: 'M' });
}

/** The code's modules with a quiet zone of `margin`: rows of booleans, true for dark. */
function modules(text, margin = 4) {
  const { modules: grid } = QRCode.create(text, { errorCorrectionLevel: 'M' });
  const size = grid.size + 2 * margin;
  return {
    size,
    dark: (x, y) => {
      const col = x - margin;
      const row = y - margin;
      return col >= 0 && row >= 0 && col < grid.size && row < grid.size && grid.get(row, col) === 1;
    },
  };
}

function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

/**
 * A greyscale PNG of width × height with the QR code of `text` stretched over its middle square;
 * plain white without a text.
 */
export function stretchedQrPng(text, width, height) {
  const grid = text === null ? { size: 1, dark: () => false } : modules(text);
  const side = Math.min(width, height);
  const left = Math.floor((width - side) / 2);
  const top = Math.floor((height - side) / 2);
  const raw = Buffer.alloc((width + 1) * height, 255);
  for (let y = 0; y < height; y += 1) {
    raw[y * (width + 1)] = 0;
    if (y < top || y >= top + side) continue;
    const row = Math.floor(((y - top) * grid.size) / side);
    for (let x = left; x < left + side; x += 1) {
      if (grid.dark(Math.floor(((x - left) * grid.size) / side), row))
        raw[y * (width + 1) + 1 + x] = 0;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // greyscale
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 1 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** A one-frame Y4M video (4:2:0) of the QR code of `text`, centred on a white picture. */
export function qrY4m(text, width = 640, height = 480) {
  const grid = modules(text);
  const scale = Math.floor((Math.min(width, height) * 0.9) / grid.size);
  const left = Math.floor((width - grid.size * scale) / 2);
  const top = Math.floor((height - grid.size * scale) / 2);
  const luma = Buffer.alloc(width * height, 235);
  for (let y = 0; y < grid.size * scale; y += 1) {
    for (let x = 0; x < grid.size * scale; x += 1) {
      if (grid.dark(Math.floor(x / scale), Math.floor(y / scale)))
        luma[(top + y) * width + left + x] = 16;
    }
  }
  const chroma = Buffer.alloc((width / 2) * (height / 2) * 2, 128);
  return Buffer.concat([
    Buffer.from(`YUV4MPEG2 W${width} H${height} F10:1 Ip A1:1 C420jpeg\nFRAME\n`),
    luma,
    chroma,
  ]);
}
