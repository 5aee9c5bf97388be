// Where relay bytes come from and go to: sources over a browser file or a native cache file, the
// native cache read and write in 1 MiB base64 pieces (the most the command channel carries per
// call), and the download sink that turns decrypted chunks into a file the user saves.

import { callNative as pageCallNative } from '../native/call_native.js';
import { TransferError } from '../native/transfer_error.js';
import { isInsideShell } from '../shell/core.js';
import { base64ToBytes, bytesToBase64 } from '../vault/base64.js';
import {
  PRIVATE_DOWNLOAD_FOLDER,
  lockPrivateDownload,
  prunePrivateDownloads,
} from '../folder_transfer/private_downloads.js';
import { checkTransferId, transferError } from './relay_shape.js';

/** Bytes per native read or write call. */
export const NATIVE_PIECE_BYTES = 1_048_576;
/** Native reads in flight at once for one range. */
const READ_LANES = 4;
/** How long a finished browser download keeps its private file. */
const BROWSER_DOWNLOAD_HOLD_MS = 60_000;

/**
 * Decodes one piece's base64 (or takes its bytes, as a bridge that decodes on the way gives
 * them) into `target`; false unless it fills `target` exactly. The engine's decoder writes in
 * place where it has one: a fresh array per piece is what makes the web process's memory climb
 * while large files move.
 * @param {string | Uint8Array} text
 * @param {Uint8Array} target
 */
function decodePiece(text, target) {
  if (text instanceof Uint8Array) {
    if (text.length !== target.length) return false;
    // Already in place where the bridge filled the given array.
    if (text.buffer !== target.buffer || text.byteOffset !== target.byteOffset) target.set(text);
    return true;
  }
  if (typeof target.setFromBase64 === 'function') {
    const { read, written } = target.setFromBase64(text);
    return read === text.length && written === target.length;
  }
  const piece = base64ToBytes(text);
  if (piece.length !== target.length) return false;
  target.set(piece);
  return true;
}

/**
 * @typedef {object} TransferSource
 * @property {string} name
 * @property {string} mime
 * @property {number} byteLength
 * @property {object} [folder]
 * @property {(start: number, end: number, options?: {signal?: AbortSignal, into?: Uint8Array})
 *   => Promise<Uint8Array>} read `into`, when the source takes it, is where the bytes may go
 */

/**
 * A source over a browser file.
 * @param {Blob & {name?: string}} file
 * @returns {TransferSource}
 */
export function blobTransferSource(file) {
  return {
    name: file.name || '录音',
    mime: file.type || 'application/octet-stream',
    byteLength: file.size,
    read: async (start, end) => new Uint8Array(await file.slice(start, end).arrayBuffer()),
  };
}

/**
 * The native cache operations over a command function.
 * @param {(command: string, request?: unknown) => Promise<any>} callNative
 */
export function createNativeFiles(callNative) {
  // One piece array per write running at once, kept for the next.
  const sparePieces = [];
  /**
   * @param {string} handle
   * @param {number} offset
   * @param {number} length
   * @param {Uint8Array} [into] where to read to, when it holds `length` bytes (else a new array)
   * @returns {Promise<Uint8Array>} the bytes, a view of `into` when given
   */
  async function readNativeRange(handle, offset, length, into) {
    const bytes = into?.length >= length ? into.subarray(0, length) : new Uint8Array(length);
    let next = 0;
    let failed = false;
    // The shell's bridge decodes each piece straight into place: no text of it in the page.
    const asBytes = callNative.takesPieceBytes?.() === true;
    // A cache file is complete and read-only, so only its end answers a piece short; the read
    // after that would answer nothing.
    const readPieces = async () => {
      while (next < length && !failed) {
        const start = next;
        const want = Math.min(NATIVE_PIECE_BYTES, length - start);
        next += want;
        const target = bytes.subarray(start, start + want);
        const request = { handle, offset: offset + start, length: want };
        const answer = await (asBytes
          ? callNative('native_file_read', request, { into: target })
          : callNative('native_file_read', request));
        if (!decodePiece(answer?.dataBase64 ?? '', target)) {
          failed = true;
          throw transferError('transfer_local_chunk_missing', '本机文件长度不完整');
        }
      }
    };
    // A piece's time is mostly the channel's round trip, so a few are asked for at once.
    const lanes = Math.min(READ_LANES, Math.ceil(length / NATIVE_PIECE_BYTES));
    try {
      await Promise.all(Array.from({ length: lanes }, readPieces));
    } catch (error) {
      failed = true;
      throw error;
    }
    return bytes;
  }

  /**
   * @param {string} handle
   * @param {Uint8Array} bytes
   * @param {number} [offset]
   */
  async function writeNativeBytes(handle, bytes, offset = 0) {
    // The shell's bridge takes the bytes themselves: no 1.4 MB text per piece for the collector.
    const asBytes = callNative.takesPieceBytes?.() === true;
    // Each piece goes from a kept array of the module's: an array the bridge has read from can
    // never give its memory back early, and the caller's (a sealed chunk) should.
    const kept = asBytes ? (sparePieces.pop() ?? new Uint8Array(NATIVE_PIECE_BYTES)) : null;
    try {
      for (let position = 0; position < bytes.length; position += NATIVE_PIECE_BYTES) {
        const piece = bytes.subarray(position, position + NATIVE_PIECE_BYTES);
        let dataBase64;
        if (kept) {
          dataBase64 = kept.subarray(0, piece.length);
          dataBase64.set(piece);
        } else {
          dataBase64 = bytesToBase64(piece);
        }
        await callNative('native_file_write', { handle, offset: offset + position, dataBase64 });
      }
    } finally {
      if (kept) sparePieces.push(kept);
    }
  }

  /**
   * A source over a native cache file record; a read given `into` fills that array.
   * @param {{handle: string, name: string, mime: string, byteLength: number, folder?: object}} file
   * @returns {TransferSource}
   */
  function nativeTransferSource(file) {
    const source = {
      name: file.name,
      mime: file.mime,
      byteLength: file.byteLength,
      read: (start, end, { into } = {}) => readNativeRange(file.handle, start, end - start, into),
    };
    if (file.folder) source.folder = file.folder;
    return source;
  }

  /**
   * A native cache file of purpose "download", exported through the save dialog on finish.
   * @param {{byteLength: number, metadata: {name: string, mime: string}}} file
   */
  async function createNativeDownloadSink(file) {
    const { handle } = await callNative('native_file_create', {
      name: file.metadata.name,
      mime: file.metadata.mime,
      byteLength: file.byteLength,
      purpose: 'download',
    });
    let offset = 0;
    return {
      async write(bytes) {
        await writeNativeBytes(handle, bytes, offset);
        offset += bytes.length;
      },
      async finish() {
        await callNative('native_file_finish', { handle });
        const { saved } = await callNative('native_file_export', { handle });
        await callNative('native_file_discard', { handle });
        return saved === true;
      },
      async abort() {
        await callNative('native_file_discard', { handle }).catch(() => {});
      },
    };
  }

  return { readNativeRange, writeNativeBytes, nativeTransferSource, createNativeDownloadSink };
}

const unavailable = (message) => new TransferError(message, 'streaming_download_unavailable', 0);

/**
 * A download written to a private file of the browser, then offered as a browser download.
 * @param {{id: string, byteLength: number, metadata: {name: string, mime: string}}} file
 * @param {{storage?: StorageManager, locks?: LockManager, document?: Document,
 *   setTimeout?: typeof setTimeout}} [platform]
 */
export async function createBrowserDownloadSink(
  file,
  {
    storage = globalThis.navigator?.storage,
    locks = globalThis.navigator?.locks,
    document = globalThis.document,
    setTimeout: later = globalThis.setTimeout,
  } = {},
) {
  const id = checkTransferId(file.id);
  if (typeof storage?.getDirectory !== 'function' || typeof locks?.request !== 'function') {
    throw unavailable('此浏览器不支持安全的大文件下载，请使用Tarnwick客户端');
  }
  await prunePrivateDownloads({ storage, locks });
  const folder = await (
    await storage.getDirectory()
  ).getDirectoryHandle(PRIVATE_DOWNLOAD_FOLDER, {
    create: true,
  });
  const name = `twdl1-${id}-${crypto.randomUUID()}`;
  const release = await lockPrivateDownload(name, { locks });
  const removeAndRelease = async () => {
    await folder.removeEntry(name).catch(() => {});
    await release().catch(() => {});
  };
  let handle;
  let writable;
  try {
    handle = await folder.getFileHandle(name, { create: true });
    if (typeof handle.createWritable !== 'function') {
      throw unavailable('此浏览器不支持流式下载，请使用Tarnwick客户端');
    }
    writable = await handle.createWritable();
  } catch (error) {
    await removeAndRelease();
    throw error;
  }
  return {
    write: (bytes) => writable.write(bytes),
    async finish() {
      await writable.close();
      const url = URL.createObjectURL(await handle.getFile());
      const link = document.createElement('a');
      link.href = url;
      link.download = file.metadata.name;
      link.hidden = true;
      document.body.append(link);
      link.click();
      link.remove();
      later(() => {
        URL.revokeObjectURL(url);
        removeAndRelease();
      }, BROWSER_DOWNLOAD_HOLD_MS);
      return true;
    },
    async abort() {
      await writable.abort().catch(() => {});
      await removeAndRelease();
    },
  };
}

const pageFiles = createNativeFiles(pageCallNative);
export const { readNativeRange, writeNativeBytes, nativeTransferSource } = pageFiles;

/**
 * The sink of one download: a native file inside the shell, a private browser file outside.
 * @param {{id: string, byteLength: number, metadata: {name: string, mime: string}}} file
 * @param {{insideShell?: boolean}} [where]
 */
export function createDownloadSink(file, { insideShell = isInsideShell() } = {}) {
  return insideShell ? pageFiles.createNativeDownloadSink(file) : createBrowserDownloadSink(file);
}

/** Other names the neighbouring modules use. */
export {
  blobTransferSource as fileSource,
  blobTransferSource as browserFileSource,
  nativeTransferSource as nativeFileSource,
  createDownloadSink as createDownloadWriter,
};
