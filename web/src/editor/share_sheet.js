// The share sheet: a preview of the active note and its two actions, copy and export, which the
// note-action dispatcher carries out once the sheet is closed.

import { activeNote } from '../app/app_state.js';
import { parseAttachmentReferences } from '../attachments/attachment_record.js';
import { isPurged } from '../notes/note_state.js';
import { noteSummary } from '../notes/summary.js';
import { EditorText } from './editor_texts.js';

/**
 * @param {object} deps
 * @param {import('../app/app_state.js').AppState} deps.state
 * @param {{dialog: HTMLDialogElement, shareButton: HTMLElement, title: HTMLElement, body: HTMLElement,
 *   copy: HTMLElement, export: HTMLElement, close: HTMLElement}} deps.elements
 * @param {() => boolean} deps.isExporterBusy
 * @param {(action: 'copy' | 'export', noteId: string) => Promise<unknown>} deps.runNoteAction
 * @param {(text: string) => void} deps.showToast
 */
export function createShareSheet({ state, elements, isExporterBusy, runNoteAction, showToast }) {
  const { dialog } = elements;
  const blocked = () => state.startupFailed || state.updateLocked || isExporterBusy();

  function open() {
    const note = activeNote(state);
    if (!note || isPurged(note) || blocked()) return;
    const { title, preview } = noteSummary(note);
    elements.title.textContent = title;
    const fallback =
      parseAttachmentReferences(note.body).length > 0 ? EditorText.shareImages : EditorText.shareText;
    elements.body.textContent = preview || fallback;
    dialog.dataset.noteId = note.id;
    if (!dialog.open) dialog.showModal();
  }

  function close() {
    if (dialog.open) dialog.close();
  }

  async function run(action) {
    const noteId = dialog.dataset.noteId;
    if (!dialog.open || !noteId || blocked()) return;
    close();
    try {
      await runNoteAction(action, noteId);
    } catch {
      showToast(EditorText.shareFailed);
    }
  }

  elements.shareButton.addEventListener('click', open);
  elements.copy.addEventListener('click', () => run('copy'));
  elements.export.addEventListener('click', () => run('export'));
  elements.close.addEventListener('click', close);
  // The event comes a task after the sheet closed: a sheet opened again since then keeps its note.
  dialog.addEventListener('close', () => {
    if (dialog.open) return;
    delete dialog.dataset.noteId;
  });

  // Tab and Shift+Tab go round the sheet's enabled buttons.
  dialog.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab') return;
    const candidates = Array.from(dialog.querySelectorAll('button')).filter(
      (button) => !button.disabled && !button.hidden,
    );
    if (candidates.length === 0) return;
    event.preventDefault();
    const at = candidates.indexOf(/** @type {HTMLButtonElement} */ (dialog.ownerDocument.activeElement));
    const step = event.shiftKey ? -1 : 1;
    const next =
      at < 0
        ? event.shiftKey
          ? candidates.length - 1
          : 0
        : (at + step + candidates.length) % candidates.length;
    candidates[next].focus();
  });

  return { open, close, isOpen: () => dialog.open };
}
