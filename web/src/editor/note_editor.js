// The editor pane for the active note: the text area and the reading view, the header with the
// edit time and word count, creating, pinning, trashing and restoring notes, and images added at
// the caret. Typing changes the note in memory at once and leaves the saving to the save chain.

import { activeNote } from '../app/app_state.js';
import { attachmentReferenceText, stripAttachmentReferences } from '../attachments/attachment_record.js';
import { isDeleted, isPurged } from '../notes/note_state.js';
import { showNoteIcon } from '../notes/note_icons.js';
import { formatRelativeTime } from '../notes/relative_time.js';
import { countWordsAfterEdit } from '../notes/summary.js';
import { EditorSyncDelay, EditorText } from './editor_texts.js';
import { insertImageReferences } from './image_insertion.js';
import { hasStructuredPreview, renderReadingView } from './reading_view.js';

/**
 * @typedef {object} NoteEditorDeps
 * @property {Document} document
 * @property {import('../app/app_state.js').AppState} state
 * @property {{panel: HTMLElement, empty: HTMLElement, view: HTMLElement, textarea: HTMLTextAreaElement,
 *   preview: HTMLElement, editedTime: HTMLElement, wordCount: HTMLElement, pinNote: HTMLButtonElement,
 *   deleteNote: HTMLButtonElement, purgeNote: HTMLButtonElement, modeControl: HTMLElement,
 *   editMode: HTMLElement, previewMode: HTMLElement, footerHint: HTMLElement | null,
 *   addImage: HTMLElement, composeImage: HTMLElement, imageInput: HTMLInputElement,
 *   newNote: HTMLButtonElement, emptyNewNote: HTMLButtonElement, noteMore: HTMLElement}} elements
 * @property {() => number} [now]
 * @property {() => string} randomUUID
 * @property {{waitForLocalSaves: () => Promise<void>, queueLocalSave: (note: object) => Promise<unknown>,
 *   markNoteEdited: (note: object) => void, armSaveTimer: () => void, scheduleSync: (delay?: number) => void,
 *   reportLocalSaveFailure: () => void}} runner the save chain and the sync runner
 * @property {(text?: string) => void} showLocalSaved
 * @property {(text: string) => void} showToast
 * @property {() => void} renderList
 * @property {(view: string) => Promise<void>} switchView
 * @property {(id: string, options?: {history?: boolean}) => Promise<void>} selectNote
 * @property {() => object[]} visibleNotes
 * @property {() => void} applyLayout
 * @property {(options?: {restoreFocus?: boolean}) => void} closeEditorPane
 * @property {(options?: {restoreFocus?: boolean}) => void} leaveEditorPane
 * @property {() => boolean} isSinglePane
 * @property {(note: object | null, pendingImports: number) => unknown} refreshAttachments
 * @property {(file: File) => Promise<{id: string, name: string}>} importImageFile stores one image
 * @property {(noteIds: string[]) => unknown} permanentlyDeleteNotes
 * @property {(noteId: string, anchor: HTMLElement) => unknown} openNoteMenu
 */

/** @param {NoteEditorDeps} deps */
export function createNoteEditor(deps) {
  const { document, state, elements, runner } = deps;
  const { textarea, preview } = elements;
  const now = deps.now ?? Date.now;
  let composing = false;

  const findNote = (id) => state.notes.find((note) => note.id === id && !isPurged(note)) ?? null;

  // The body counted last and its count: a keystroke counts again only the lines it touched.
  let counted = { body: '', count: 0 };
  function wordCountText(body) {
    counted = { body, count: countWordsAfterEdit(counted.body, counted.count, body) };
    return counted.count + EditorText.wordSuffix;
  }

  // ---- drawing ------------------------------------------------------------------------------

  // A text written again unchanged still repaints its panel: after every sync pass, say.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  function drawMode(note) {
    if (!note) state.editorMode = 'edit';
    const previewing = state.editorMode === 'preview';
    elements.modeControl.hidden = !note;
    if (elements.footerHint) elements.footerHint.hidden = Boolean(note);
    textarea.hidden = previewing;
    preview.hidden = !previewing;
    elements.editMode.setAttribute('aria-pressed', previewing ? 'false' : 'true');
    elements.previewMode.setAttribute('aria-pressed', previewing ? 'true' : 'false');
    if (previewing && state.previewBody !== note.body) {
      preview.replaceChildren(renderReadingView(stripAttachmentReferences(note.body).trim(), document));
      state.previewBody = note.body;
    }
  }

  function refreshAttachments(note) {
    deps.refreshAttachments(note, note ? (state.imageImports.get(note.id) ?? 0) : 0);
  }

  /** @param {{preserveCaret?: boolean}} [options] */
  function renderEditor({ preserveCaret = false } = {}) {
    const note = activeNote(state);
    const id = note?.id ?? null;
    if (id !== state.renderedNoteId) {
      state.renderedNoteId = id;
      state.editorMode = note && hasStructuredPreview(note.body) ? 'preview' : 'edit';
      state.previewBody = null;
      preview.scrollTop = 0;
    }

    elements.empty.hidden = Boolean(note);
    elements.view.hidden = !note;
    elements.panel.dataset.noteState = note && isDeleted(note) ? 'trash' : 'notes';
    drawMode(note);
    refreshAttachments(note);
    deps.applyLayout();

    if (!note) {
      textarea.value = '';
      preview.replaceChildren();
      state.previewBody = null;
      deps.closeEditorPane();
      return;
    }

    if (!preserveCaret && textarea.value !== note.body) textarea.value = note.body;
    const edited = formatRelativeTime(note.updatedAt, now());
    setText(elements.editedTime, edited === '' ? '' : edited + EditorText.editedSuffix);
    setText(elements.wordCount, wordCountText(note.body));

    const deleted = isDeleted(note);
    const pinLabel = note.pinned ? EditorText.unpin : EditorText.pin;
    elements.pinNote.classList.toggle('is-active', Boolean(note.pinned));
    elements.pinNote.setAttribute('aria-label', pinLabel);
    elements.pinNote.title = pinLabel;
    elements.pinNote.hidden = deleted;

    elements.purgeNote.hidden = !deleted;
    elements.purgeNote.disabled = state.trashBusy || state.purgeCapability !== true;

    const deleteLabel = deleted ? EditorText.restoreNote : EditorText.trashNote;
    elements.deleteNote.disabled = state.trashBusy;
    elements.deleteNote.setAttribute('aria-label', deleteLabel);
    elements.deleteNote.title = deleteLabel;
    showNoteIcon(elements.deleteNote, deleted ? 'restore' : 'trash');
  }

  /** @param {'edit' | 'preview'} mode */
  function setEditorMode(mode) {
    state.editorMode = mode;
    drawMode(activeNote(state));
    (mode === 'preview' ? preview : textarea).focus({ preventScroll: true });
  }

  /** Focus for a note the user just opened: the text area, or the reading view showing instead. */
  function focusEditor() {
    (state.editorMode === 'preview' ? preview : textarea).focus({ preventScroll: true });
  }

  // ---- typing -------------------------------------------------------------------------------

  textarea.addEventListener('compositionstart', () => {
    composing = true;
  });
  textarea.addEventListener('compositionend', () => {
    composing = false;
  });

  textarea.addEventListener('input', () => {
    const note = activeNote(state);
    if (!note) return;
    const time = now();
    note.body = textarea.value;
    note.updatedAt = time;
    state.lastInputAt = time;
    runner.markNoteEdited(note);
    setText(elements.editedTime, EditorText.editing);
    setText(elements.wordCount, wordCountText(note.body));
    deps.showLocalSaved(EditorText.editingStatus);
    runner.armSaveTimer();
  });

  // ---- note actions -------------------------------------------------------------------------

  function setCreating(creating) {
    state.creatingNote = creating;
    elements.newNote.disabled = creating;
    elements.emptyNewNote.disabled = creating;
    deps.applyLayout();
  }

  /** Makes an empty note and opens it; a failure is reported here. */
  async function createNote() {
    if (state.startupFailed || state.creatingNote) return;
    setCreating(true);
    try {
      await runner.waitForLocalSaves();
      if (state.view === 'trash') await deps.switchView('notes');
      const time = now();
      const note = {
        id: deps.randomUUID(),
        body: '',
        createdAt: time,
        updatedAt: time,
        deletedAt: null,
        pinned: false,
        serverRevision: 0,
        syncedBody: null,
      };
      await runner.queueLocalSave(note);
      if (!state.notes.some((existing) => existing.id === note.id)) state.notes.unshift(note);
      runner.markNoteEdited(note);
      deps.showLocalSaved();
      await deps.selectNote(note.id, { history: true });
      runner.scheduleSync();
    } catch {
      runner.reportLocalSaveFailure();
    } finally {
      setCreating(false);
    }
  }

  /** Flips the pin of a live note; rejects with a failed save. */
  async function togglePin(id = state.activeId) {
    if (state.startupFailed) return;
    await runner.waitForLocalSaves();
    const note = findNote(id);
    if (!note || isDeleted(note)) return;
    note.pinned = !note.pinned;
    note.updatedAt = now();
    runner.markNoteEdited(note);
    const saved = runner.queueLocalSave(note);
    deps.renderList();
    renderEditor({ preserveCaret: true });
    await saved;
    deps.showLocalSaved();
    runner.scheduleSync(EditorSyncDelay.noteAction);
  }

  /**
   * Moves a note to the trash (losing its pin) or restores it; rejects with a failed save.
   * @param {string} [id]
   * @param {{fromBatch?: boolean}} [options] a batch holds trashBusy itself
   */
  async function toggleTrash(id = state.activeId, { fromBatch = false } = {}) {
    if (state.startupFailed || (state.trashBusy && !fromBatch)) return;
    await runner.waitForLocalSaves();
    const note = findNote(id);
    if (!note) return;
    const wasActive = note.id === state.activeId;
    const restoring = isDeleted(note);
    if (restoring) {
      note.deletedAt = null;
    } else {
      note.deletedAt = now();
      note.pinned = false;
    }
    note.updatedAt = now();
    runner.markNoteEdited(note);
    const saved = runner.queueLocalSave(note);
    state.openSwipeId = null;

    const visible = deps.visibleNotes();
    if (!visible.some((shown) => shown.id === state.activeId)) state.activeId = visible[0]?.id ?? null;
    deps.renderList();
    renderEditor();
    await saved;
    deps.showLocalSaved();
    runner.scheduleSync(EditorSyncDelay.noteAction);
    deps.showToast(restoring ? EditorText.restored : EditorText.trashed);
    if (wasActive && deps.isSinglePane()) deps.leaveEditorPane();
  }

  elements.newNote.addEventListener('click', () => createNote());
  elements.emptyNewNote.addEventListener('click', () => createNote());
  elements.pinNote.addEventListener('click', () => togglePin().catch(() => runner.reportLocalSaveFailure()));
  elements.deleteNote.addEventListener('click', () =>
    toggleTrash().catch(() => runner.reportLocalSaveFailure()),
  );
  elements.purgeNote.addEventListener('click', () => {
    if (state.activeId !== null) deps.permanentlyDeleteNotes([state.activeId]);
  });
  elements.noteMore.addEventListener('click', () => {
    if (state.activeId !== null) deps.openNoteMenu(state.activeId, elements.noteMore);
  });
  elements.editMode.addEventListener('click', () => setEditorMode('edit'));
  elements.previewMode.addEventListener('click', () => setEditorMode('preview'));

  // ---- images -------------------------------------------------------------------------------

  /** Where images would go now, or null without an active note or with a read-only editor. */
  function captureInsertionTarget() {
    const note = activeNote(state);
    if (!note || textarea.readOnly) return null;
    if (state.editorMode === 'preview') {
      return { noteId: note.id, body: note.body, start: note.body.length, end: note.body.length };
    }
    return { noteId: note.id, body: note.body, start: textarea.selectionStart, end: textarea.selectionEnd };
  }

  function changeImports(noteId, change) {
    const count = (state.imageImports.get(noteId) ?? 0) + change;
    if (count > 0) state.imageImports.set(noteId, count);
    else state.imageImports.delete(noteId);
    const note = findNote(noteId);
    deps.refreshAttachments(note, count > 0 ? count : 0);
  }

  /**
   * Stores the image files and puts their references into the target's note.
   * @param {File[]} files
   * @param {import('./image_insertion.js').InsertionTarget | null} target
   */
  async function insertImages(files, target) {
    const images = Array.from(files ?? []).filter((file) => String(file?.type ?? '').startsWith('image/'));
    if (state.startupFailed || !target || images.length === 0) return;
    changeImports(target.noteId, images.length);
    try {
      const records = [];
      const refusals = [];
      for (const file of images) {
        try {
          records.push(await deps.importImageFile(file));
        } catch (error) {
          refusals.push(error?.message || EditorText.imageRefused);
        }
      }
      if (records.length === 0) {
        deps.showToast(refusals[0] ?? EditorText.noImages);
        return;
      }
      try {
        await runner.waitForLocalSaves();
        const note = findNote(target.noteId);
        if (!note) {
          deps.showToast(EditorText.targetGone);
          return;
        }
        const inserted = insertImageReferences(note.body, target, records.map(attachmentReferenceText));
        note.body = inserted.body;
        note.updatedAt = now();
        runner.markNoteEdited(note);
        const active = note.id === state.activeId;
        if (active) {
          const focused = document.activeElement === textarea;
          textarea.value = note.body;
          if (focused) textarea.setSelectionRange(inserted.caret, inserted.caret);
        }
        await runner.queueLocalSave(note);
        deps.renderList();
        if (active) renderEditor({ preserveCaret: true });
        deps.showLocalSaved();
        runner.scheduleSync(EditorSyncDelay.noteAction);
        if (refusals.length > 0) deps.showToast(EditorText.addedSome(records.length, refusals[0]));
        else if (!active) deps.showToast(EditorText.addedToOther);
      } catch (error) {
        deps.showToast(error?.message || EditorText.imageSaveFailed);
      }
    } finally {
      changeImports(target.noteId, -images.length);
    }
  }

  elements.addImage.addEventListener('click', () => {
    const target = captureInsertionTarget();
    if (!target) return;
    state.imagePickerTarget = target;
    elements.imageInput.click();
  });
  elements.composeImage.addEventListener('click', () => elements.addImage.click());
  elements.imageInput.addEventListener('change', () => {
    const files = Array.from(elements.imageInput.files ?? []);
    const target = state.imagePickerTarget ?? captureInsertionTarget();
    state.imagePickerTarget = null;
    elements.imageInput.value = '';
    insertImages(files, target);
  });
  elements.imageInput.addEventListener('cancel', () => {
    state.imagePickerTarget = null;
  });
  textarea.addEventListener('paste', (event) => {
    const items = Array.from(event.clipboardData?.items ?? []);
    const files = items
      .filter((item) => item.kind === 'file' && item.type.startsWith('image/'))
      .map((item) => item.getAsFile())
      .filter(Boolean);
    if (files.length === 0) return;
    const target = captureInsertionTarget();
    if (!target) return;
    event.preventDefault();
    insertImages(files, target);
  });

  return {
    renderEditor,
    setEditorMode,
    focusEditor,
    createNote,
    togglePin,
    toggleTrash,
    captureInsertionTarget,
    insertImages,
    isComposing: () => composing,
  };
}
