// The single-pane layout of narrow windows, where the list and the editor take turns and the
// history's back step returns from the editor to the list; and the rule of which parts of the
// editor side are inert, read-only or disabled.

import { activeNote } from '../app/app_state.js';
import { isDeleted } from '../notes/note_state.js';
import {
  editorAddress,
  editorEntryState,
  entryNoteId,
  isEditorEntry,
  listAddress,
  listEntryState,
} from './history_entries.js';

const EDITOR_OPEN = 'editor-open';

/**
 * @typedef {object} LayoutDeps
 * @property {Window} window
 * @property {Document} document
 * @property {import('../app/app_state.js').AppState} state
 * @property {MediaQueryList} singlePane
 * @property {{panel: HTMLElement, textarea: HTMLTextAreaElement, addImage: HTMLButtonElement,
 *   composeImage: HTMLButtonElement, formatButtons: HTMLButtonElement[], newNote: HTMLElement,
 *   backButton: HTMLElement}} elements
 * @property {() => boolean} isSettingsOpen
 * @property {(noteId: string | null) => HTMLElement | null} cardFor the list's card of a note
 * @property {() => Promise<void>} waitForLocalSaves
 * @property {() => void} reportLocalSaveFailure
 * @property {() => void} renderList
 * @property {(options?: {preserveCaret?: boolean}) => void} renderEditor
 * @property {(callback: () => void) => unknown} [requestFrame]
 */

/** @param {LayoutDeps} deps */
export function createLayout(deps) {
  const { window, document, state, singlePane, elements } = deps;
  const { body } = document;
  const { history, location } = window;
  const requestFrame = deps.requestFrame ?? ((callback) => window.requestAnimationFrame(callback));

  const isSinglePane = () => singlePane.matches;
  const isEditorOpen = () => body.classList.contains(EDITOR_OPEN);
  const isListShown = () => isSinglePane() && !isEditorOpen();

  function applyLayout() {
    const listShown = isListShown();
    elements.panel.inert = listShown || state.startupFailed;
    const readOnly = listShown || state.creatingNote || state.startupFailed;
    elements.textarea.readOnly = readOnly;
    elements.addImage.disabled = readOnly;
    elements.composeImage.disabled = readOnly;
    const note = activeNote(state);
    const formatDisabled = readOnly || state.updateLocked || (note !== null && isDeleted(note));
    for (const button of elements.formatButtons) button.disabled = formatDisabled;
  }

  /** Replaces the current entry by the list entry; any "#note=" leaves the address. */
  function replaceWithListEntry() {
    history.replaceState(listEntryState(history.state), '', listAddress(location));
  }

  function openEditorPane() {
    body.classList.add(EDITOR_OPEN);
    applyLayout();
  }

  /** After a user opened a note: in the single pane, one editor entry above the list. */
  function pushEditorHistory(noteId) {
    if (!isSinglePane()) return;
    const entry = editorEntryState(history.state, noteId);
    if (isEditorEntry(history.state)) history.replaceState(entry, '', editorAddress(location, noteId));
    else history.pushState(entry, '', editorAddress(location, noteId));
    openEditorPane();
  }

  function focusListSide() {
    (deps.cardFor(state.activeId) ?? elements.newNote).focus({ preventScroll: true });
  }

  /** @param {{restoreFocus?: boolean}} [options] */
  function closeEditorPane({ restoreFocus = true } = {}) {
    const wasOpen = isEditorOpen();
    body.classList.remove(EDITOR_OPEN);
    applyLayout();
    if (document.activeElement === elements.textarea) elements.textarea.blur();
    if (!wasOpen || !restoreFocus) return;
    requestFrame(() => {
      if (isSinglePane() && !deps.isSettingsOpen() && !isEditorOpen()) focusListSide();
    });
  }

  /** Closes the pane and, in the single pane, steps back over its editor entry. */
  function leaveEditorPane({ restoreFocus = true } = {}) {
    closeEditorPane({ restoreFocus });
    if (isSinglePane() && isEditorEntry(history.state)) history.back();
  }

  window.addEventListener('popstate', async (event) => {
    if (!isSinglePane()) return;
    const noteId = isEditorEntry(event.state) ? entryNoteId(event.state) : null;
    const exists = noteId !== null && state.notes.some((note) => note.id === noteId && note.purgedAt == null);
    try {
      if (exists) {
        await deps.waitForLocalSaves();
        state.activeId = noteId;
        deps.renderList();
        deps.renderEditor();
        openEditorPane();
      } else {
        closeEditorPane();
        await deps.waitForLocalSaves();
      }
    } catch {
      deps.reportLocalSaveFailure();
    }
  });

  elements.backButton.addEventListener('click', async () => {
    try {
      await deps.waitForLocalSaves();
      leaveEditorPane();
    } catch {
      deps.reportLocalSaveFailure();
    }
  });

  return {
    applyLayout,
    replaceWithListEntry,
    pushEditorHistory,
    closeEditorPane,
    leaveEditorPane,
    isSinglePane,
    isListShown,
  };
}
