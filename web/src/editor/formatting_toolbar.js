// The formatting buttons ([data-format] in the composition toolbar). A change goes in through the
// browser's own "insertText" editing command, so that one undo of the system takes it back; the
// typing path then saves it like any edit.

import { activeNote } from '../app/app_state.js';
import { isDeleted } from '../notes/note_state.js';
import { EditorText } from './editor_texts.js';
import { toggleLinePrefix } from './line_prefix.js';

/**
 * @param {object} deps
 * @param {Document} deps.document
 * @param {import('../app/app_state.js').AppState} deps.state
 * @param {HTMLButtonElement[]} deps.buttons
 * @param {HTMLTextAreaElement} deps.textarea
 * @param {() => boolean} deps.isComposing an input-method composition runs in the editor
 * @param {(mode: 'edit' | 'preview') => void} deps.setEditorMode
 * @param {(text: string) => void} deps.showToast
 */
export function createFormattingToolbar({
  document,
  state,
  buttons,
  textarea,
  isComposing,
  setEditorMode,
  showToast,
}) {
  function applyFormat(format) {
    const note = activeNote(state);
    if (!note || isDeleted(note) || isComposing() || textarea.readOnly) return;
    if (state.updateLocked || state.startupFailed || state.creatingNote) return;
    if (state.editorMode === 'preview') {
      setEditorMode('edit');
      textarea.setSelectionRange(textarea.value.length, textarea.value.length);
    }

    const before = textarea.value;
    const oldStart = textarea.selectionStart;
    const oldEnd = textarea.selectionEnd;
    const change = toggleLinePrefix(before, oldStart, oldEnd, format);
    if (!change || change.body === before) {
      showToast(EditorText.formatRefused);
      return;
    }

    textarea.focus({ preventScroll: true });
    textarea.setSelectionRange(change.replacementStart, change.replacementEnd);
    try {
      document.execCommand('insertText', false, change.replacement);
    } catch {
      // The outcome is read from the text area below.
    }

    if (textarea.value === change.body) {
      textarea.setSelectionRange(change.start, change.end);
      if (note.body !== textarea.value) textarea.dispatchEvent(new Event('input', { bubbles: true }));
    } else if (textarea.value === before) {
      textarea.setSelectionRange(oldStart, oldEnd);
      showToast(EditorText.formatUnsupported);
    } else {
      showToast(EditorText.formatIncomplete);
    }
  }

  for (const button of buttons) {
    // Keeps the text area's focus and selection.
    button.addEventListener('mousedown', (event) => {
      if (event.button === 0) event.preventDefault();
    });
    button.addEventListener('click', () => applyFormat(button.dataset.format));
  }

  return { applyFormat };
}
