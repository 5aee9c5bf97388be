// Markdown files opened with the program from the system: polls the native ticket queue, claims
// one ticket at a time, checks what the native side read, then opens the file's note or imports
// the file as a new note. Created unsupported (this edition) it sets no timer and calls nothing.

import { MAX_MARKDOWN_FILE_BYTES, noteFromFile, parseMarkdownFile } from './markdown_format.js';
import { utf8ByteLength } from '../sync/wire_protocol.js';

export const OPEN_POLL_MS = 750;
export const HANDLED_TICKETS_KEPT = 32;
const CLOCK_SKEW_MS = 5_000;
const MAX_TICKET_LIFE_MS = 120_000;
const TICKET_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const HEX_64 = /^[0-9a-f]{64}$/;
export const IMPORTED_NOTE_PREFIX = 'md-open-';

const RENAMED_CODES = {
  markdown_open_ticket_expired: 'markdown_open_expired',
  markdown_changed: 'markdown_open_changed',
  markdown_file_too_large: 'markdown_too_large',
  markdown_open_ticket_invalid: 'markdown_open_invalid',
  markdown_open_invalid_selection: 'markdown_open_invalid',
  markdown_invalid_path: 'markdown_open_invalid',
};
const OPEN_MESSAGES = {
  markdown_open_expired: '打开请求已过期，请重新双击这份 MD 文件。',
  markdown_open_changed: '文件在打开时发生变化，请重新双击；原文件没有更改。',
  markdown_too_large: '这份 MD 超过 2 MB，请拆分后再打开；原文件没有更改。',
  payload_too_large: '这份 MD 超过现有笔记同步大小限制，请拆分后再打开。',
  markdown_invalid_utf8: '这份 MD 不是 UTF-8 编码，请转换编码后重试。',
  markdown_open_unmapped: '这份文件属于已暂停或尚未完成更新的笔记文件夹，请在设置中恢复文件同步后重试。',
  markdown_open_deleted: '这份文件对应的笔记已删除，未自动恢复或重复导入。',
  markdown_open_invalid: '无法安全打开这份 MD；仅支持实际的 UTF-8 Markdown 文件。',
};
const FALLBACK_MESSAGE = 'MD 暂时无法打开，请重试；原文件没有更改。';

class OpenFailure extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

/** The user's message for a failure, an error with a code or a code itself. */
export function markdownOpenErrorMessage(error) {
  const raw = typeof error === 'string' ? error : error?.code;
  const code = RENAMED_CODES[raw] ?? raw;
  return OPEN_MESSAGES[code] ?? FALLBACK_MESSAGE;
}

export function isLiveOpenTicketSummary(summary, now) {
  if (!summary || typeof summary.ticketId !== 'string' || !TICKET_ID.test(summary.ticketId)) return false;
  const { createdAt, expiresAt } = summary;
  if (!Number.isSafeInteger(createdAt) || !Number.isSafeInteger(expiresAt)) return false;
  return (
    createdAt > 0 &&
    createdAt <= now + CLOCK_SKEW_MS &&
    expiresAt > now &&
    expiresAt > createdAt &&
    expiresAt - createdAt <= MAX_TICKET_LIFE_MS
  );
}

/** The id of the note imported from one content of one source file. */
export async function importedNoteId(sourceId, hash, subtle = globalThis.crypto.subtle) {
  const digest = new Uint8Array(await subtle.digest('SHA-256', new TextEncoder().encode(`${sourceId}:${hash}`)));
  return IMPORTED_NOTE_PREFIX + Array.from(digest, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

function checkOpened(opened) {
  const valid =
    opened &&
    typeof opened.ticketId === 'string' &&
    TICKET_ID.test(opened.ticketId) &&
    typeof opened.sourceId === 'string' &&
    HEX_64.test(opened.sourceId) &&
    typeof opened.hash === 'string' &&
    HEX_64.test(opened.hash) &&
    typeof opened.body === 'string' &&
    utf8ByteLength(opened.body) <= MAX_MARKDOWN_FILE_BYTES;
  if (!valid) throw new OpenFailure('markdown_open_invalid');
}

const gone = (note) => !note || note.deletedAt !== null || note.purged === true;

/**
 * @param {object} options
 * @param {boolean} [options.supported]
 * @param {(command: string, request?: object) => Promise<any>} options.call
 * @param {{getNote: (id: string) => Promise<object | null>}} options.store
 * @param {{getConfig: () => {rootId: string | null},
 *   resolveOpenedPath: (rootId: string, path: string, hash: string) => Promise<string | null>}} options.vault
 * @param {(note: object) => Promise<void>} options.saveNote
 * @param {(id: string) => Promise<void>} options.openNote
 * @param {() => boolean} [options.canHandle]
 * @param {() => void} [options.onImported]
 * @param {(message: string) => void} [options.onError]
 */
export function createMarkdownOpenController(options) {
  const {
    supported = false,
    call,
    store,
    vault,
    saveNote,
    openNote,
    canHandle = () => true,
    onImported = () => {},
    onError = () => {},
    now = () => Date.now(),
    setIntervalImpl = (callback, ms) => globalThis.setInterval(callback, ms),
  } = options;
  let claimed = null;
  let ticking = false;
  let timer = null;
  const handled = [];

  const remember = (ticketId) => {
    handled.push(ticketId);
    while (handled.length > HANDLED_TICKETS_KEPT) handled.shift();
  };

  // Answers true when handled, false when it gave up until the application is free again.
  async function handle(opened) {
    checkOpened(opened);
    if (opened.managed !== undefined && opened.managed !== null) {
      const { rootId, path } = opened.managed;
      if (typeof rootId !== 'string' || typeof path !== 'string' || path === '' || rootId !== vault.getConfig().rootId)
        throw new OpenFailure('markdown_open_unmapped');
      const noteId = await vault.resolveOpenedPath(rootId, path, opened.hash);
      if (!canHandle()) return false;
      if (!noteId) throw new OpenFailure('markdown_open_unmapped');
      const note = await store.getNote(noteId);
      if (!canHandle()) return false;
      if (gone(note)) throw new OpenFailure('markdown_open_deleted');
      await openNote(noteId);
      return true;
    }
    const { body } = parseMarkdownFile(opened.body);
    const id = await importedNoteId(opened.sourceId, opened.hash);
    if (!canHandle()) return false;
    const existing = await store.getNote(id);
    if (!canHandle()) return false;
    if (existing && gone(existing)) throw new OpenFailure('markdown_open_deleted');
    if (!existing) {
      const time = now();
      await saveNote(noteFromFile(id, body, time));
      onImported();
    }
    if (!canHandle()) return false;
    await openNote(id);
    return true;
  }

  async function tick() {
    if (!supported || ticking || !canHandle()) return;
    ticking = true;
    try {
      if (!claimed) {
        const summaries = await call('native_markdown_open_peek');
        if (!canHandle()) return;
        const time = now();
        const next = (Array.isArray(summaries) ? summaries : []).find(
          (summary) => isLiveOpenTicketSummary(summary, time) && !handled.includes(summary.ticketId),
        );
        if (!next) return;
        const opened = await call('native_markdown_open_read', { ticketId: next.ticketId });
        if (opened?.ticketId !== next.ticketId) throw new OpenFailure('markdown_open_invalid');
        claimed = opened;
      }
      if (!canHandle()) return;
      if (await handle(claimed)) {
        remember(claimed.ticketId);
        claimed = null;
      }
    } catch (error) {
      claimed = null;
      onError(markdownOpenErrorMessage(error));
    } finally {
      ticking = false;
    }
  }

  return {
    start() {
      if (!supported || timer !== null) return;
      timer = setIntervalImpl(() => void tick(), OPEN_POLL_MS);
      void tick();
    },
    tick,
    get busy() {
      return supported && (ticking || claimed !== null);
    },
  };
}
