// Opening a note that the relay and recordings dialog points at (a finished transcript, say).
// The note may not have arrived yet: then one forced sync, and a second look.

import { AppText } from './constants.js';

const TRANSCRIPT_SUFFIX = '-transcript';

/**
 * @param {{state: import('./app_state.js').AppState, store: {getAllNotes: () => Promise<object[]>},
 *   runner: {waitForLocalSaves: () => Promise<void>, requestSync: (options: object) => Promise<unknown>},
 *   views: {switchView: (view: string) => unknown, selectNote: (id: string, options: object) => unknown},
 *   showToast: (text: string) => void}} deps
 * @returns {(noteId: string) => Promise<boolean>} true when the note was opened
 */
export function createRelayOpenNote({ state, store, runner, views, showToast }) {
  const isPresent = (noteId) => state.notes.some((note) => note.id === noteId && note.purgedAt == null);

  async function open(noteId) {
    await views.switchView('notes');
    await views.selectNote(noteId, { history: true });
    return true;
  }

  return async function relayDialogOpenNote(noteId) {
    await runner.waitForLocalSaves();
    state.notes = await store.getAllNotes();
    state.unreadNoteCount = 0;
    if (isPresent(noteId)) return open(noteId);
    await runner.requestSync({ force: true });
    if (isPresent(noteId)) return open(noteId);
    showToast(String(noteId).endsWith(TRANSCRIPT_SUFFIX) ? AppText.transcriptNotSynced : AppText.noteNotSynced);
    return false;
  };
}
