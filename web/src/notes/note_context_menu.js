// The menu of note actions on a list row (right click, the context-menu key, Shift+F10) or the
// editor's "more" button, and the note-action dispatcher it shares with the share sheet.

import { noteIcon } from './note_icons.js';
import { isDeleted, isPurged } from './note_state.js';
import { NoteExportText } from '../note_export/note_exporter.js';

export const NoteMenuText = Object.freeze({
  label: '笔记操作',
  deletedLabel: '最近删除中的笔记操作',
  failed: '操作暂未完成，请检查权限或稍后重试；笔记仍保留。',
});

const MARGIN = 8;
const MAX_MARGIN = 24;
const KEY_OFFSET_X = 20;
const KEY_OFFSET_Y = 28;

/**
 * The entries for a note, in their groups' order; none for a purged or missing note.
 * @param {any} note
 * @param {{busy?: boolean, canPurge?: boolean, reveal?: {supported?: boolean, enabled?: boolean,
 *   settingsRequired?: boolean}}} capabilities
 */
export function noteMenuEntries(note, { busy = false, canPurge = false, reveal = {} } = {}) {
  if (!note || isPurged(note)) return [];
  const deleted = isDeleted(note);
  const entries = [{ id: 'open', label: '打开笔记', group: 'open' }];
  if (!deleted) entries.push({ id: 'pin', label: note.pinned ? '取消置顶' : '置顶笔记', group: 'open' });
  entries.push(
    { id: 'copy', label: '复制正文', group: 'export' },
    { id: 'export', label: '导出 Markdown…', group: 'export' },
  );
  if (!deleted && reveal?.supported) {
    if (reveal.enabled) entries.push({ id: 'reveal', label: '在 Finder 中显示', group: 'location' });
    else if (reveal.settingsRequired)
      entries.push({ id: 'folderSettings', label: '设置笔记文件夹…', group: 'location' });
  }
  if (deleted) {
    entries.push({ id: 'restore', label: '恢复笔记', group: 'delete' });
    if (canPurge) entries.push({ id: 'purge', label: '彻底删除…', group: 'delete', dangerous: true });
  } else {
    entries.push({ id: 'trash', label: '移到最近删除', group: 'delete', dangerous: true });
  }
  return entries.map((entry) => ({ ...entry, disabled: Boolean(busy) }));
}

const size = (value) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);

/**
 * Where a menu of the given size goes for a point, held inside the window by the margin.
 * @returns {{left: number, top: number}}
 */
export function placeMenu({ x, y, width, height, viewportWidth, viewportHeight, margin = MARGIN }) {
  const m = Math.min(MAX_MARGIN, size(margin));
  return {
    left: Math.min(Math.max(m, size(x)), Math.max(m, size(viewportWidth) - size(width) - m)),
    top: Math.min(Math.max(m, size(y)), Math.max(m, size(viewportHeight) - size(height) - m)),
  };
}

/** Whether a context menu event comes from touch, which keeps the browser's own behaviour. */
export function isTouchContextMenu(event, matchMedia) {
  if (event.pointerType === 'touch' || event.sourceCapabilities?.firesTouchEvents === true) return true;
  return event.pointerType !== 'mouse' && Boolean(matchMedia?.('(hover: none) and (pointer: coarse)').matches);
}

/**
 * @param {object} deps
 * @param {Window} deps.window
 * @param {Document} deps.document
 * @param {any} deps.state
 * @param {HTMLElement} deps.list the notes list
 * @param {(id: string) => HTMLElement | null} deps.cardFor
 * @param {(id: string) => {busy: boolean, canPurge: boolean, reveal: object}} deps.capabilities
 * @param {(id: string) => Promise<void>} deps.selectNote with a history entry
 * @param {(id: string) => Promise<void>} deps.togglePin
 * @param {(id: string) => Promise<void>} deps.toggleTrash
 * @param {(ids: string[]) => Promise<void>} deps.permanentlyDeleteNotes
 * @param {() => void} deps.openSettings
 * @param {(id: string) => Promise<void>} deps.revealNote
 * @param {(error: unknown) => string | undefined} deps.revealErrorMessage the mirror's message
 * @param {() => Promise<void>} deps.waitForLocalSaves
 * @param {{export: (note: object) => Promise<any>, isBusy: () => boolean}} deps.exporter
 * @param {() => void} deps.refreshCleanupCard
 * @param {{writeText: (text: string) => Promise<void>}} deps.clipboard
 * @param {(text: string) => void} deps.showToast
 */
export function createNoteContextMenu(deps) {
  const { window, document, state } = deps;
  const findNote = (id) => state.notes.find((note) => note.id === id) ?? null;
  const insideInert = (element) => Boolean(element?.closest?.('[inert]'));

  const menu = document.createElement('div');
  menu.className = 'note-context-menu';
  menu.setAttribute('role', 'menu');
  menu.hidden = true;
  document.body.append(menu);

  let open = null; // {noteId, card}
  let destroyed = false;
  const listeners = [];
  const on = (target, type, handler, options) => {
    target.addEventListener(type, handler, options);
    listeners.push(() => target.removeEventListener(type, handler, options));
  };

  const items = () => Array.from(menu.querySelectorAll('.note-context-menu__item')).filter((item) => !item.disabled);

  function close({ restoreFocus = false } = {}) {
    if (!open) return;
    const { card } = open;
    open = null;
    menu.hidden = true;
    menu.style.visibility = '';
    if (restoreFocus && card?.isConnected && !insideInert(card)) card.focus({ preventScroll: true });
  }

  function render(note, entries) {
    menu.replaceChildren();
    const deleted = isDeleted(note);
    menu.setAttribute('aria-label', deleted ? NoteMenuText.deletedLabel : NoteMenuText.label);
    let group = null;
    for (const entry of entries) {
      if (group !== null && entry.group !== group) {
        const separator = document.createElement('div');
        separator.className = 'note-context-menu__separator';
        separator.setAttribute('role', 'separator');
        menu.append(separator);
      }
      group = entry.group;
      const item = document.createElement('button');
      item.type = 'button';
      item.className = entry.dangerous ? 'note-context-menu__item is-dangerous' : 'note-context-menu__item';
      item.setAttribute('role', 'menuitem');
      item.tabIndex = -1;
      item.dataset.action = entry.id;
      item.disabled = entry.disabled;
      const content = document.createElement('span');
      content.className = 'note-context-menu__content';
      content.textContent = entry.label;
      item.append(noteIcon(document, entry.id), content);
      menu.append(item);
    }
    const reveal = deps.capabilities(note.id).reveal;
    if (!deleted && reveal?.supported && !reveal.enabled && !reveal.settingsRequired && reveal.reason) {
      const hint = document.createElement('p');
      hint.className = 'note-context-menu__hint';
      hint.setAttribute('role', 'status');
      hint.textContent = reveal.reason;
      menu.append(hint);
    }
  }

  /** @returns {boolean} whether the menu opened */
  function openAt(noteId, card, x, y) {
    if (destroyed || insideInert(deps.list) || insideInert(card)) return false;
    const note = findNote(noteId);
    if (!note || isPurged(note)) return false;
    const entries = noteMenuEntries(note, deps.capabilities(noteId));
    if (!entries.some((entry) => !entry.disabled)) return false;
    render(note, entries);
    menu.style.maxHeight = `${Math.max(24, window.innerHeight - 16)}px`;
    menu.style.visibility = 'hidden';
    menu.hidden = false;
    const box = menu.getBoundingClientRect();
    const { left, top } = placeMenu({
      x,
      y,
      width: box.width,
      height: box.height,
      viewportWidth: window.innerWidth,
      viewportHeight: window.innerHeight,
    });
    menu.style.left = `${left}px`;
    menu.style.top = `${top}px`;
    menu.style.visibility = '';
    open = { noteId, card };
    items()[0]?.focus({ preventScroll: true });
    return true;
  }

  function openForNote(noteId, { anchor } = {}) {
    close();
    return openAt(noteId, deps.cardFor(noteId), anchor?.x, anchor?.y);
  }

  async function runNoteAction(action, noteId) {
    if (state.startupFailed || state.updateLocked) return;
    switch (action) {
      case 'open':
        return deps.selectNote(noteId);
      case 'pin':
        return deps.togglePin(noteId);
      case 'trash':
      case 'restore':
        return deps.toggleTrash(noteId);
      case 'purge':
        return deps.permanentlyDeleteNotes([noteId]);
      case 'folderSettings':
        return deps.openSettings();
      case 'reveal':
        try {
          await deps.revealNote(noteId);
        } catch (error) {
          deps.showToast(deps.revealErrorMessage(error) ?? NoteMenuText.failed);
        }
        return;
      case 'copy':
      case 'export':
        return copyOrExport(action, noteId);
      default:
    }
  }

  async function copyOrExport(action, noteId) {
    await deps.waitForLocalSaves();
    if (state.startupFailed || state.updateLocked || deps.exporter.isBusy()) return;
    const note = findNote(noteId);
    if (!note || isPurged(note)) return;
    if (action === 'copy') {
      await deps.clipboard.writeText(note.body);
      deps.showToast(NoteExportText.copied);
      return;
    }
    try {
      const result = await deps.exporter.export({ ...note });
      if (result?.cleanupPending) deps.showToast(NoteExportText.cleanupPending);
      else if (result?.saved === false) deps.showToast(NoteExportText.cancelled);
      else if (result?.saved === true) deps.showToast(NoteExportText.saved);
      else deps.showToast(NoteExportText.downloaded);
    } finally {
      deps.refreshCleanupCard();
    }
  }

  function choose(item) {
    if (!open || menu.hidden) return;
    const { noteId } = open;
    const action = item.dataset.action;
    let allowed = false;
    try {
      const note = findNote(noteId);
      if (!note || isPurged(note)) {
        close();
        return;
      }
      const entries = noteMenuEntries(note, deps.capabilities(noteId));
      allowed = entries.some((entry) => entry.id === action && !entry.disabled);
    } catch {
      close({ restoreFocus: true });
      deps.showToast(NoteMenuText.failed);
      return;
    }
    if (!allowed) return;
    close({ restoreFocus: true });
    queueMicrotask(() => runNoteAction(action, noteId).catch(() => deps.showToast(NoteMenuText.failed)));
  }

  const rowCard = (target) => {
    const row = target?.closest?.('.note-row');
    if (!row || !deps.list.contains(row)) return null;
    return row.querySelector('.note-card');
  };

  on(deps.list, 'contextmenu', (event) => {
    const card = rowCard(event.target);
    if (!card || isTouchContextMenu(event, (query) => window.matchMedia(query))) return;
    close();
    if (openAt(card.dataset.noteId, card, event.clientX, event.clientY)) {
      event.preventDefault();
      event.stopPropagation();
    }
  });

  on(deps.list, 'keydown', (event) => {
    if (event.key !== 'ContextMenu' && !(event.key === 'F10' && event.shiftKey)) return;
    const card = rowCard(event.target);
    if (!card) return;
    const box = card.getBoundingClientRect();
    close();
    if (openAt(card.dataset.noteId, card, box.left + KEY_OFFSET_X, box.top + Math.min(KEY_OFFSET_Y, box.height / 2))) {
      event.preventDefault();
      event.stopPropagation();
    }
  });

  on(menu, 'click', (event) => {
    const item = event.target?.closest?.('.note-context-menu__item');
    if (item && !item.disabled) choose(item);
  });

  on(menu, 'keydown', (event) => {
    const list = items();
    const index = list.indexOf(document.activeElement);
    let next = null;
    switch (event.key) {
      case 'ArrowDown':
        next = list[(index + 1) % list.length];
        break;
      case 'ArrowUp':
        next = list[(index - 1 + list.length) % list.length];
        break;
      case 'Home':
        next = list[0];
        break;
      case 'End':
        next = list[list.length - 1];
        break;
      case 'Escape':
      case 'Tab':
        close({ restoreFocus: true });
        break;
      default:
        return;
    }
    event.preventDefault();
    event.stopPropagation();
    next?.focus({ preventScroll: true });
  });

  const outside = (event) => open && !menu.contains(event.target);
  on(document, 'pointerdown', (event) => outside(event) && close(), true);
  on(document, 'contextmenu', (event) => outside(event) && !rowCard(event.target) && close());
  on(document, 'scroll', (event) => outside(event) && close(), true);
  on(document, 'visibilitychange', () => document.visibilityState === 'hidden' && close());
  on(window, 'resize', () => close());
  on(window, 'blur', () => close());

  return {
    close,
    get isOpen() {
      return open !== null;
    },
    openForNote,
    runNoteAction,
    destroy() {
      close();
      destroyed = true;
      for (const remove of listeners.splice(0)) remove();
      menu.remove();
    },
  };
}
