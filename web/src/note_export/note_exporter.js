// Exports one note as a Markdown file: a browser download outside the shell, or inside it a file
// staged in the native cache (purpose "download"), saved through the system's save dialog and
// discarded again. One export or cleanup runs at a time. Staged files whose discard failed are
// remembered and discarded by the next export or by cleanup(); the exported file is never touched.

import { encodeAttachmentBase64 } from '../attachments/attachment_record.js';
import { isPurged } from '../notes/note_state.js';

export const NoteExportText = Object.freeze({
  copied: '笔记正文已复制。',
  cleanupPending: '导出操作已结束，临时缓存待清理，可在同步设置中重试。',
  cancelled: '已取消导出。',
  saved: 'Markdown 已导出，图片仍在Tarnwick内查看。',
  downloaded: '已交给浏览器下载 Markdown，图片仍在Tarnwick内查看。',
  cleaned: '本机导出临时缓存已清理。',
  cleanupFailed: '临时缓存尚未清理，请稍后重试；原笔记和导出文件不受影响。',
});

export class NoteExportError extends Error {
  /** @param {string} code @param {{cleanupPending?: boolean}} [fields] */
  constructor(code, fields = {}) {
    super(code);
    this.name = 'NoteExportError';
    this.code = code;
    if (fields.cleanupPending) this.cleanupPending = true;
  }
}

/** Bytes per native write: 1 MiB. */
const PIECE_BYTES = 1_048_576;
const NAME_UNITS = 80;
const DEFAULT_NAME = '未命名笔记';
const URL_LIFETIME_MS = 60_000;
const HANDLE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
// Characters no file system accepts in a name, and the control characters.
const UNSAFE_NAME_CHARACTERS = /[<>:"/\\|?*\u0000-\u001f]/g;

/** The export's file name: the body's first line, made safe, at most 80 UTF-16 units, ".md". */
export function noteExportFileName(note) {
  const body = typeof note?.body === 'string' ? note.body : '';
  const firstLine = body.split(/\r?\n/, 1)[0] ?? '';
  let name = firstLine
    .replace(/^#+\s*/, '')
    .trim()
    .replace(UNSAFE_NAME_CHARACTERS, '_')
    .replace(/[. ]+$/, '');
  if (name.length > NAME_UNITS) {
    // Never leave half of a surrogate pair at the cut.
    const cut = /[\ud800-\udbff]/.test(name[NAME_UNITS - 1]) ? NAME_UNITS - 1 : NAME_UNITS;
    name = name.slice(0, cut);
  }
  return `${name || DEFAULT_NAME}.md`;
}

/**
 * @param {object} [options]
 * @param {boolean} [options.native] stage and save through the shell
 * @param {(command: string, request: object) => Promise<any>} [options.nativeCall]
 * @param {any} [options.document]
 * @param {any} [options.urlApi]
 * @param {any} [options.BlobClass]
 * @param {(run: () => void, ms: number) => void} [options.defer]
 */
export function createNoteExporter({
  native = false,
  nativeCall,
  document = globalThis.document,
  urlApi = globalThis.URL,
  BlobClass = globalThis.Blob,
  defer = (run, ms) => setTimeout(run, ms),
} = {}) {
  /** Staged handles not yet discarded. */
  const pending = new Set();
  let busy = false;

  /** @returns {Promise<boolean>} whether every pending handle was discarded */
  async function discardPending() {
    for (const handle of [...pending]) {
      try {
        await nativeCall('native_file_discard', { handle });
        pending.delete(handle);
      } catch {
        // Stays in the set for the next export or cleanup.
      }
    }
    return pending.size === 0;
  }

  /** @param {Uint8Array} bytes @param {string} name */
  function download(bytes, name) {
    const blob = new BlobClass([bytes], { type: 'text/markdown;charset=utf-8' });
    const url = urlApi.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.rel = 'noopener';
    link.hidden = true;
    document.body.append(link);
    try {
      link.click();
    } catch (error) {
      link.remove();
      urlApi.revokeObjectURL(url);
      throw error;
    }
    link.remove();
    defer(() => urlApi.revokeObjectURL(url), URL_LIFETIME_MS);
    return { requested: true };
  }

  /** @param {Uint8Array} bytes @param {string} name */
  async function stageAndSave(bytes, name) {
    const created = await nativeCall('native_file_create', {
      name,
      mime: 'text/markdown',
      byteLength: bytes.length,
      purpose: 'download',
    });
    const handle = created?.handle;
    if (typeof handle !== 'string' || !HANDLE.test(handle)) throw new NoteExportError('note_export_invalid_handle');
    pending.add(handle);
    for (let offset = 0; offset < bytes.length; offset += PIECE_BYTES) {
      const piece = bytes.subarray(offset, offset + PIECE_BYTES);
      await nativeCall('native_file_write', { handle, offset, dataBase64: encodeAttachmentBase64(piece) });
    }
    await nativeCall('native_file_finish', { handle });
    const result = await nativeCall('native_file_export', { handle });
    if (typeof result?.saved !== 'boolean') throw new NoteExportError('note_export_unconfirmed');
    return result.saved;
  }

  /** @param {Uint8Array} bytes @param {string} name */
  async function exportNatively(bytes, name) {
    if (!(await discardPending())) throw new NoteExportError('note_export_cleanup_pending', { cleanupPending: true });
    let saved = null;
    let failure = null;
    try {
      saved = await stageAndSave(bytes, name);
    } catch (error) {
      failure = error;
    }
    const cleaned = await discardPending();
    if (failure) {
      if (cleaned) throw failure;
      throw new NoteExportError('note_export_cleanup_pending', { cleanupPending: true });
    }
    return cleaned ? { saved } : { saved, cleanupPending: true };
  }

  /** @param {{body?: unknown, purgedAt?: unknown} | null | undefined} note */
  async function exportNote(note) {
    if (!note || typeof note.body !== 'string' || isPurged(note)) throw new NoteExportError('note_export_unavailable');
    if (busy) throw new NoteExportError('note_export_busy');
    busy = true;
    try {
      const bytes = new TextEncoder().encode(note.body);
      const name = noteExportFileName(note);
      return native ? await exportNatively(bytes, name) : download(bytes, name);
    } finally {
      busy = false;
    }
  }

  async function cleanup() {
    if (busy) throw new NoteExportError('note_export_busy');
    busy = true;
    try {
      if (!(await discardPending())) throw new NoteExportError('note_export_cleanup_pending', { cleanupPending: true });
      return { cleaned: true };
    } finally {
      busy = false;
    }
  }

  return {
    export: exportNote,
    cleanup,
    isBusy: () => busy,
    hasPendingCleanup: () => pending.size > 0,
  };
}
