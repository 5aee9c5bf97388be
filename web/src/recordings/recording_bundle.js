// The TWR1 recording bundle: one relay file carrying a recording and the photos taken while it
// was recorded, for the processing host.
//
//   offset 0      "TWR1"
//   offset 4      L, the header's UTF-8 length, u32 big-endian, 1 to 65,536
//   offset 8      the header, compact JSON:
//                 {"version":1,"audio":{name,mime,byteLength,durationMs},
//                  "photos":[{name,mime,byteLength,id,offsetMs,paused}, ...]}
//   offset 8 + L  the recording's bytes, then each photo's bytes in header order
//
// Nothing is copied: the bundle is a source whose reads are served from its parts; only the
// prefix (at most 65,544 bytes) is held. The whole stays below 2,000,000,000 bytes.

import { checkTransferId, sanitizeTransferName, transferError } from '../relay/relay_shape.js';
import {
  MAX_BUNDLE_HEADER_BYTES,
  MAX_PHOTO_BYTES,
  MAX_RECORDING_BYTES,
  MAX_RECORDING_MS,
  MAX_RECORDING_PHOTOS,
  PHOTO_MIMES,
  RECORDING_BUNDLE_MIME,
} from './recording_constants.js';
import {
  checkSourceRange,
  invalidBundle,
  isReadableSource,
  readSourceRange,
} from './recording_source_read.js';

const MAGIC = [0x54, 0x57, 0x52, 0x31];
const MAX_MIME_UNITS = 200;
// One parameter group only: "audio/ogg;codecs=opus" passes, a second ";" does not.
const AUDIO_MIME = /^audio\/[a-z0-9.+-]+(;[a-z0-9= .+\-"]*)?$/i;
const SIGNATURE_BYTES = 16;

const SIGNATURES = {
  'image/jpeg': (b) => b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff,
  'image/png': (b) =>
    b.length >= 8 && [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a].every((x, i) => b[i] === x),
  'image/webp': (b) => b.length >= 12 && ascii(b, 0, 4) === 'RIFF' && ascii(b, 8, 12) === 'WEBP',
};

function ascii(bytes, start, end) {
  return String.fromCharCode(...bytes.subarray(start, end));
}

/** @param {unknown} value */
const isWithinDay = (value) =>
  Number.isSafeInteger(value) && value >= 0 && value <= MAX_RECORDING_MS;

/** @param {unknown} mime */
const isAudioMime = (mime) =>
  typeof mime === 'string' &&
  mime.length <= MAX_MIME_UNITS &&
  (mime === 'application/octet-stream' || AUDIO_MIME.test(mime));

/** @param {any} audio */
function checkAudio(audio) {
  if (!isReadableSource(audio) || !isAudioMime(audio.mime)) throw invalidBundle();
  const durationMs = audio.durationMs ?? null;
  if (durationMs !== null && !isWithinDay(durationMs)) throw invalidBundle();
  return {
    name: sanitizeTransferName(audio.name),
    mime: audio.mime,
    byteLength: audio.byteLength,
    durationMs,
  };
}

/**
 * @param {any} photo
 * @param {number | null} durationMs
 * @param {Set<string>} ids
 */
async function checkPhoto(photo, durationMs, ids) {
  if (!isReadableSource(photo)) throw invalidBundle();
  if (!PHOTO_MIMES.includes(photo.mime) || photo.byteLength > MAX_PHOTO_BYTES) {
    throw invalidBundle();
  }
  checkTransferId(photo.id);
  const offsetMs = photo.offsetMs;
  if (!isWithinDay(offsetMs) || (durationMs !== null && offsetMs > durationMs)) {
    throw invalidBundle();
  }
  if (typeof photo.paused !== 'boolean' || ids.has(photo.id)) throw invalidBundle();
  ids.add(photo.id);
  const head = await readSourceRange(photo, 0, Math.min(photo.byteLength, SIGNATURE_BYTES));
  if (!SIGNATURES[photo.mime](head)) {
    throw transferError('invalid_recording_photo', '照片内容与格式不匹配');
  }
  return {
    name: sanitizeTransferName(photo.name),
    mime: photo.mime,
    byteLength: photo.byteLength,
    id: photo.id,
    offsetMs,
    paused: photo.paused,
  };
}

/** The bundle's name: the recording's without its last extension, then ".twr". */
export function bundleName(name) {
  return sanitizeTransferName(`${sanitizeTransferName(name).replace(/\.[^.]+$/, '')}.twr`);
}

/**
 * @param {{audio: any, photos?: any[]}} options audio: a source with an optional durationMs;
 *   photos: sources with id, offsetMs and paused
 * @returns {Promise<import('../relay/transfer_files.js').TransferSource>}
 */
export async function buildRecordingBundle({ audio, photos = [] }) {
  const audioEntry = checkAudio(audio);
  if (!Array.isArray(photos)) throw invalidBundle();
  if (photos.length > MAX_RECORDING_PHOTOS) {
    throw transferError('recording_photo_limit', '每次录音最多附带 20 张照片');
  }
  const ids = new Set();
  const photoEntries = [];
  for (const photo of photos)
    photoEntries.push(await checkPhoto(photo, audioEntry.durationMs, ids));

  const header = new TextEncoder().encode(
    JSON.stringify({ version: 1, audio: audioEntry, photos: photoEntries }),
  );
  if (header.length < 1 || header.length > MAX_BUNDLE_HEADER_BYTES) throw invalidBundle();
  const prefix = new Uint8Array(8 + header.length);
  prefix.set(MAGIC, 0);
  new DataView(prefix.buffer).setUint32(4, header.length, false);
  prefix.set(header, 8);

  const parts = [];
  let total = 0;
  for (const part of [
    { byteLength: prefix.length, read: async (start, end) => prefix.slice(start, end) },
    audio,
    ...photos,
  ]) {
    parts.push({ source: part, offset: total });
    total += part.byteLength;
  }
  if (total > MAX_RECORDING_BYTES) {
    throw transferError('transfer_size_limit', '录音与照片合计需小于 2 GB');
  }

  return {
    name: bundleName(audio.name),
    mime: RECORDING_BUNDLE_MIME,
    byteLength: total,
    async read(start, end) {
      checkSourceRange(total, start, end);
      const out = new Uint8Array(end - start);
      for (const { source, offset } of parts) {
        const partEnd = offset + source.byteLength;
        if (partEnd <= start) continue;
        const from = Math.max(start, offset);
        const to = Math.min(end, partEnd);
        out.set(await readSourceRange(source, from - offset, to - offset), from - start);
        if (partEnd >= end) break;
      }
      return out;
    },
  };
}
