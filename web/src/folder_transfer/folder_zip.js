// A folder presented as a stored ZIP archive whose bytes are produced range by range.
//
// Layout: for each entry in path order (UTF-16 code units), a local header (30 bytes + name)
// and the file's data; then the central headers (46 bytes + name) in the same order; then the
// 22-byte end record. Every field is fixed: version needed 20, made by 20 (host 0), flags 0x0800
// (UTF-8 names), method 0, time 0, date 0x0021 (1 January 1980), no extra fields, comments, data
// descriptors or ZIP64 records; external attributes 0x10 for a directory, 0 for a file. So the
// length is 22 + the sum over entries of (76 + 2 × name bytes + data bytes), known before any
// data is read.
//
// Only the headers and one SHA-256 per MiB of data are kept. The first pass reads every file to
// compute its CRC-32; each ranged read reads the blocks it touches again and compares their
// hashes, so the archive's data is always the data its CRCs were computed on.

import { sha256Hex } from '../relay/relay_envelope.js';
import { checkFolderManifest } from './folder_manifest.js';
import {
  FOLDER_SIZE_LIMIT,
  FolderTransferError,
  MAX_FOLDER_ENTRIES,
  checkSignal,
  collisionKeys,
  utf8Length,
  validateArchivePath,
  validateFolderName,
} from './folder_rules.js';

/** Bytes read, checksummed and hashed at once. */
export const FOLDER_BLOCK_BYTES = 1_048_576;
/** The most one ranged read of a packed folder may ask for. */
export const MAX_FOLDER_RANGE_BYTES = 8_388_608;
const MAX_METADATA_BYTES = 8_388_608;
/** Bytes whose digests may be running at once, so small files need not wait for each one. */
const DIGESTS_IN_FLIGHT_BYTES = 1_048_576;

const LOCAL_HEADER_BYTES = 30;
const CENTRAL_HEADER_BYTES = 46;
const END_RECORD_BYTES = 22;
const VERSION = 20;
const UTF8_NAMES = 0x0800;
const DOS_DATE_1980 = 0x0021;
const DIRECTORY_ATTRIBUTE = 0x10;

const encoder = new TextEncoder();

const CRC_TABLES = (() => {
  // Slicing by eight: eight bytes per step instead of one.
  const tables = Array.from({ length: 8 }, () => new Int32Array(256));
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    tables[0][n] = c;
  }
  for (let n = 0; n < 256; n += 1) {
    for (let t = 1; t < 8; t += 1) {
      const previous = tables[t - 1][n];
      tables[t][n] = (previous >>> 8) ^ tables[0][previous & 0xff];
    }
  }
  return tables;
})();

/**
 * Continues a CRC-32 (the ZIP checksum) over more bytes; start from 0.
 * @param {number} crc
 * @param {Uint8Array} bytes
 */
export function updateCrc32(crc, bytes) {
  const [t0, t1, t2, t3, t4, t5, t6, t7] = CRC_TABLES;
  let c = ~crc;
  let i = 0;
  const whole = bytes.length - (bytes.length % 8);
  for (; i < whole; i += 8) {
    const low = c ^ (bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24));
    c =
      t7[low & 0xff] ^
      t6[(low >>> 8) & 0xff] ^
      t5[(low >>> 16) & 0xff] ^
      t4[low >>> 24] ^
      t3[bytes[i + 4]] ^
      t2[bytes[i + 5]] ^
      t1[bytes[i + 6]] ^
      t0[bytes[i + 7]];
  }
  for (; i < bytes.length; i += 1) c = (c >>> 8) ^ t0[(c ^ bytes[i]) & 0xff];
  return ~c >>> 0;
}

/**
 * @typedef {object} FolderEntry
 * @property {string} path
 * @property {boolean} directory
 * @property {number} byteLength
 * @property {(start: number, end: number) => Promise<Uint8Array> | Uint8Array} [read]
 */

/**
 * @typedef {object} PackedFolder
 * @property {string} name
 * @property {'application/zip'} mime
 * @property {number} byteLength
 * @property {{version: 1, name: string, entryCount: number, fileCount: number,
 *   directoryCount: number}} folder
 * @property {(start: number, end: number, options?: {signal?: AbortSignal}) => Promise<Uint8Array>} read
 */

/** @param {unknown} value */
function asBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) {
    return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  }
  return null;
}

/**
 * Reads one block of a file, refusing a reader that answers another length than asked. The
 * bytes are the reader's own: callers take what they keep (a digest, which copies its input
 * when called, a checksum, a copy) before their next wait, so a reader that reuses its buffer
 * cannot make them disagree.
 * @param {{read: Function}} entry
 * @param {number} start
 * @param {number} end
 * @param {AbortSignal | undefined} signal
 * @returns {Promise<Uint8Array>}
 */
async function readBlock(entry, start, end, signal) {
  checkSignal(signal);
  let answer;
  try {
    answer = await entry.read(start, end);
  } catch {
    checkSignal(signal);
    throw new FolderTransferError(
      '文件夹内文件暂时无法读取，请重新选择',
      'folder_source_unavailable',
    );
  }
  checkSignal(signal);
  const bytes = asBytes(answer);
  if (bytes === null || bytes.length !== end - start) {
    throw new FolderTransferError('文件在准备期间发生变化，请重新选择', 'folder_source_changed');
  }
  return bytes;
}

/**
 * Digests running while the next blocks are read: each one costs a trip off the script thread,
 * which would otherwise dominate a folder of small files. A digest copies its input when it
 * starts, so the bytes it hashes are those of that moment.
 */
class PendingDigests {
  constructor() {
    this.running = [];
    this.bytes = 0;
  }

  /**
   * @param {Uint8Array} bytes
   * @param {(hex: string) => void} settle
   */
  async add(bytes, settle) {
    const running = sha256Hex(bytes).then(settle);
    // Its failure is raised by the next drain; until then it must not count as unhandled.
    running.catch(() => {});
    this.running.push(running);
    this.bytes += bytes.length;
    if (this.bytes >= DIGESTS_IN_FLIGHT_BYTES) await this.drain();
  }

  async drain() {
    const running = this.running;
    this.running = [];
    this.bytes = 0;
    await Promise.all(running);
  }
}

/**
 * Registers checked entries under their collision keys.
 */
class EntryRegistry {
  constructor() {
    /** @type {Map<string, object>} */
    this.byKey = new Map();
    /** @type {object[]} */
    this.entries = [];
  }

  /** @param {string} path */
  find(path) {
    const [lower, upper] = collisionKeys(path);
    return this.byKey.get(lower) ?? this.byKey.get(upper);
  }

  add(entry) {
    const keys = collisionKeys(entry.path);
    if (keys.some((key) => this.byKey.has(key))) {
      throw new FolderTransferError(
        '文件夹有大小写或 Unicode 重名路径，请调整后重试',
        'folder_path_collision',
      );
    }
    if (this.entries.length >= MAX_FOLDER_ENTRIES) throw entryLimit();
    for (const key of keys) this.byKey.set(key, entry);
    this.entries.push(entry);
  }

  /**
   * The directory at `path`, added unless it is there; anything else under its keys is refused.
   * @param {string} path a checked directory path
   * @param {string} message
   */
  ensureDirectory(path, message) {
    const present = this.find(path);
    if (present === undefined) this.add(directoryEntry(path));
    else if (!present.directory || present.path !== path) {
      throw new FolderTransferError(message, 'folder_path_collision');
    }
  }
}

const entryLimit = () =>
  new FolderTransferError('文件夹项目过多，最多支持 10000 项', 'folder_entry_limit');

const directoryEntry = (path) => ({ path, directory: true, byteLength: 0, read: null });

/**
 * Checks the given entries and adds the folders their paths imply, the root included.
 * @param {string} name
 * @param {unknown[]} given
 */
function collectEntries(name, given) {
  const registry = new EntryRegistry();
  let totalBytes = 0;
  for (const item of given) {
    if (typeof item !== 'object' || item === null) throw unreadableEntry();
    const { directory, byteLength, read } = /** @type {any} */ (item);
    const path = validateArchivePath(item.path, { directory: directory === true });
    if (path.split('/')[0] !== name) {
      throw new FolderTransferError('文件夹项目不属于所选根目录', 'folder_root_mismatch');
    }
    if (directory === true) {
      registry.add(directoryEntry(path));
      continue;
    }
    if (
      !Number.isSafeInteger(byteLength) ||
      byteLength < 0 ||
      byteLength >= FOLDER_SIZE_LIMIT ||
      typeof read !== 'function'
    ) {
      throw unreadableEntry();
    }
    totalBytes += byteLength;
    if (totalBytes >= FOLDER_SIZE_LIMIT) {
      throw new FolderTransferError('文件夹合计必须小于 2 GB', 'folder_size_limit');
    }
    registry.add({ path, directory: false, byteLength, read: read.bind(item) });
  }
  for (const entry of [...registry.entries]) {
    const components = entry.path.split('/');
    if (entry.directory) components.pop();
    for (let depth = 1; depth < components.length; depth += 1) {
      registry.ensureDirectory(
        `${components.slice(0, depth).join('/')}/`,
        '文件与文件夹路径冲突，请调整后重试',
      );
    }
  }
  registry.ensureDirectory(`${name}/`, '根目录必须是文件夹');
  return { entries: registry.entries, totalBytes };
}

const unreadableEntry = () => new FolderTransferError('文件夹内文件无法读取');

/** Writes an entry's local header and name at `at` of the metadata buffer. */
function writeLocalHeader(bytes, at, entry) {
  const view = new DataView(bytes.buffer, bytes.byteOffset + at, LOCAL_HEADER_BYTES);
  view.setUint32(0, 0x04034b50, true);
  view.setUint16(4, VERSION, true);
  view.setUint16(6, UTF8_NAMES, true);
  view.setUint16(8, 0, true); // stored
  view.setUint16(10, 0, true); // time
  view.setUint16(12, DOS_DATE_1980, true);
  view.setUint32(14, entry.crc, true);
  view.setUint32(18, entry.byteLength, true);
  view.setUint32(22, entry.byteLength, true);
  view.setUint16(26, entry.nameLength, true);
  view.setUint16(28, 0, true); // extra field
  encoder.encodeInto(entry.path, bytes.subarray(at + LOCAL_HEADER_BYTES));
}

function writeCentralHeader(bytes, at, entry) {
  const view = new DataView(bytes.buffer, bytes.byteOffset + at, CENTRAL_HEADER_BYTES);
  view.setUint32(0, 0x02014b50, true);
  view.setUint16(4, VERSION, true); // made by, host 0
  view.setUint16(6, VERSION, true);
  view.setUint16(8, UTF8_NAMES, true);
  view.setUint16(10, 0, true);
  view.setUint16(12, 0, true);
  view.setUint16(14, DOS_DATE_1980, true);
  view.setUint32(16, entry.crc, true);
  view.setUint32(20, entry.byteLength, true);
  view.setUint32(24, entry.byteLength, true);
  view.setUint16(28, entry.nameLength, true);
  view.setUint16(30, 0, true); // extra field
  view.setUint16(32, 0, true); // comment
  view.setUint16(34, 0, true); // disk
  view.setUint16(36, 0, true); // internal attributes
  view.setUint32(38, entry.directory ? DIRECTORY_ATTRIBUTE : 0, true);
  view.setUint32(42, entry.offset, true);
  encoder.encodeInto(entry.path, bytes.subarray(at + CENTRAL_HEADER_BYTES));
}

function writeEndRecord(bytes, at, entryCount, centralSize, centralOffset) {
  const view = new DataView(bytes.buffer, bytes.byteOffset + at, END_RECORD_BYTES);
  view.setUint32(0, 0x06054b50, true);
  view.setUint16(4, 0, true);
  view.setUint16(6, 0, true);
  view.setUint16(8, entryCount, true);
  view.setUint16(10, entryCount, true);
  view.setUint32(12, centralSize, true);
  view.setUint32(16, centralOffset, true);
  view.setUint16(20, 0, true); // comment
}

/**
 * Packs a folder's entries into a stored ZIP read on demand.
 * @param {{name: string, entries?: FolderEntry[], signal?: AbortSignal,
 *   onProgress?: (progress: {phase: 'preparing_folder', loaded: number, total: number,
 *   entryCount: number, done: boolean}) => void}} options
 * @returns {Promise<PackedFolder>}
 */
export async function packFolderAsZip({ name, entries: given = [], signal, onProgress }) {
  checkSignal(signal);
  const folderName = validateFolderName(name);
  if (!Array.isArray(given)) throw unreadableEntry();
  if (given.length > MAX_FOLDER_ENTRIES) throw entryLimit();
  const { entries, totalBytes } = collectEntries(folderName, given);
  entries.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));

  let metadataBytes = END_RECORD_BYTES;
  for (const entry of entries) {
    entry.nameLength = utf8Length(entry.path);
    metadataBytes += LOCAL_HEADER_BYTES + CENTRAL_HEADER_BYTES + 2 * entry.nameLength;
  }
  if (metadataBytes > MAX_METADATA_BYTES) {
    throw new FolderTransferError('文件夹路径信息过大，请分批中转', 'folder_metadata_limit');
  }
  const archiveLength = metadataBytes + totalBytes;
  if (!Number.isSafeInteger(archiveLength) || archiveLength >= FOLDER_SIZE_LIMIT) {
    throw new FolderTransferError('打包后的文件夹必须小于 2 GB', 'folder_size_limit');
  }

  const report = (loaded, done) =>
    onProgress?.({
      phase: 'preparing_folder',
      loaded,
      total: totalBytes,
      entryCount: entries.length,
      done,
    });
  let loaded = 0;
  report(loaded, false);
  const digests = new PendingDigests();
  for (const entry of entries) {
    entry.crc = 0;
    const hashes = [];
    entry.blockHashes = hashes;
    for (let start = 0; start < entry.byteLength; start += FOLDER_BLOCK_BYTES) {
      const end = Math.min(start + FOLDER_BLOCK_BYTES, entry.byteLength);
      const block = await readBlock(entry, start, end, signal);
      const index = hashes.length;
      hashes.push('');
      // Started before the checksum, so both cover the same bytes and run side by side.
      const hashing = digests.add(block, (hex) => (hashes[index] = hex));
      entry.crc = updateCrc32(entry.crc, block);
      await hashing;
      checkSignal(signal);
      loaded += block.length;
      report(loaded, false);
    }
  }
  await digests.drain();
  checkSignal(signal);

  const segments = layOut(entries, metadataBytes);
  if (segments.at(-1).end !== archiveLength) {
    throw new FolderTransferError('文件夹打包长度不一致', 'folder_pack_failed');
  }
  const fileCount = entries.filter((entry) => !entry.directory).length;
  const folder = checkFolderManifest({
    version: 1,
    name: folderName,
    entryCount: entries.length,
    fileCount,
    directoryCount: entries.length - fileCount,
  });
  report(loaded, true);
  checkSignal(signal);
  return {
    name: `${folderName}.zip`,
    mime: 'application/zip',
    byteLength: archiveLength,
    folder,
    read: (start, end, { signal: readSignal } = {}) =>
      readArchiveRange(segments, archiveLength, start, end, readSignal),
  };
}

/**
 * The archive as a list of consecutive segments: header bytes (views of one buffer holding all
 * metadata), or a reference to a file's data.
 * @returns {{start: number, end: number, bytes?: Uint8Array, entry?: object}[]}
 */
function layOut(entries, metadataBytes) {
  const metadata = new Uint8Array(metadataBytes);
  const segments = [];
  let offset = 0;
  let written = 0;
  for (const entry of entries) {
    entry.offset = offset;
    const length = LOCAL_HEADER_BYTES + entry.nameLength;
    writeLocalHeader(metadata, written, entry);
    segments.push({
      start: offset,
      end: offset + length,
      bytes: metadata.subarray(written, written + length),
    });
    written += length;
    offset += length;
    if (entry.byteLength > 0) {
      segments.push({ start: offset, end: offset + entry.byteLength, entry });
      offset += entry.byteLength;
    }
  }
  const centralStart = written;
  const centralOffset = offset;
  for (const entry of entries) {
    writeCentralHeader(metadata, written, entry);
    written += CENTRAL_HEADER_BYTES + entry.nameLength;
  }
  writeEndRecord(metadata, written, entries.length, written - centralStart, centralOffset);
  written += END_RECORD_BYTES;
  const tail = metadata.subarray(centralStart, written);
  segments.push({ start: offset, end: offset + tail.length, bytes: tail });
  return segments;
}

async function readArchiveRange(segments, archiveLength, start, end, signal) {
  checkSignal(signal);
  if (
    !Number.isSafeInteger(start) ||
    !Number.isSafeInteger(end) ||
    start < 0 ||
    start > end ||
    end > archiveLength ||
    end - start > MAX_FOLDER_RANGE_BYTES
  ) {
    throw new FolderTransferError('文件夹读取范围无效', 'invalid_folder_range');
  }
  const out = new Uint8Array(end - start);
  if (start === end) return out;
  const digests = new PendingDigests();
  let low = 0;
  let high = segments.length - 1;
  while (low < high) {
    const middle = (low + high) >>> 1;
    if (segments[middle].end > start) high = middle;
    else low = middle + 1;
  }
  for (let i = low; i < segments.length && segments[i].start < end; i += 1) {
    const segment = segments[i];
    const from = Math.max(start, segment.start) - segment.start;
    const to = Math.min(end, segment.end) - segment.start;
    const at = segment.start + from - start;
    if (segment.bytes) out.set(segment.bytes.subarray(from, to), at);
    else await copyFileData(segment.entry, from, to, out, at, digests, signal);
  }
  await digests.drain();
  checkSignal(signal);
  return out;
}

/** Copies [from, to) of a file's data, reading and re-hashing every block it touches. */
async function copyFileData(entry, from, to, out, at, digests, signal) {
  const first = Math.floor(from / FOLDER_BLOCK_BYTES);
  for (let block = first; block * FOLDER_BLOCK_BYTES < to; block += 1) {
    const blockStart = block * FOLDER_BLOCK_BYTES;
    const blockEnd = Math.min(blockStart + FOLDER_BLOCK_BYTES, entry.byteLength);
    const bytes = await readBlock(entry, blockStart, blockEnd, signal);
    const partStart = Math.max(from, blockStart);
    const partEnd = Math.min(to, blockEnd);
    // The digest and the copy take the same bytes in the same turn: what is delivered is what
    // is checked, and the whole read fails before it returns when any block differs.
    const checking = digests.add(bytes, (hex) => {
      if (hex !== entry.blockHashes[block]) {
        throw new FolderTransferError(
          '文件在准备后发生变化，请重新选择文件夹',
          'folder_source_changed',
        );
      }
    });
    out.set(bytes.subarray(partStart - blockStart, partEnd - blockStart), at + partStart - from);
    await checking;
    checkSignal(signal);
  }
}
