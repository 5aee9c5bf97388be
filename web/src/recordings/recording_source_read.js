// The checked read of a recording source, shared by the token and the bundle: a range of whole
// numbers inside the source, at most one leaf long, answered with exactly that many bytes.

import { transferError } from '../relay/relay_shape.js';
import { MAX_RECORDING_BYTES, MAX_SOURCE_READ_BYTES } from './recording_constants.js';

export const invalidBundle = () =>
  transferError('invalid_recording_bundle', '录音素材包损坏或不兼容');

/**
 * Whether a value can be read as a source of 1 to 1,999,999,999 bytes.
 * @param {any} source
 */
export function isReadableSource(source) {
  return (
    source !== null &&
    typeof source === 'object' &&
    typeof source.read === 'function' &&
    Number.isSafeInteger(source.byteLength) &&
    source.byteLength >= 1 &&
    source.byteLength <= MAX_RECORDING_BYTES
  );
}

/**
 * @param {number} byteLength
 * @param {unknown} start
 * @param {unknown} end
 */
export function checkSourceRange(byteLength, start, end) {
  const valid =
    Number.isSafeInteger(start) &&
    Number.isSafeInteger(end) &&
    start >= 0 &&
    start < end &&
    end <= byteLength &&
    end - start <= MAX_SOURCE_READ_BYTES;
  if (!valid) throw transferError('invalid_recording_range', '录音素材读取范围无效');
}

/**
 * @param {{byteLength: number, read: (start: number, end: number) => Promise<Uint8Array>}} source
 * @param {number} start
 * @param {number} end
 * @returns {Promise<Uint8Array>}
 */
export async function readSourceRange(source, start, end) {
  checkSourceRange(source.byteLength, start, end);
  const bytes = await source.read(start, end);
  if (!(bytes instanceof Uint8Array) || bytes.length !== end - start) {
    throw transferError('recording_source_changed', '录音素材读取不完整或已经变化');
  }
  return bytes;
}
