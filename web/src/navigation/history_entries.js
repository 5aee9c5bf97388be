// The single pane's history entries: the list entry, and at most one editor entry above it. An
// entry keeps whatever state object the page had and adds the two fields below.

import { HISTORY_NOTE_KEY, HISTORY_VIEW_KEY, NOTE_HASH_PREFIX } from '../app/constants.js';

const ownFields = (state) => (state !== null && typeof state === 'object' ? state : {});

/** @param {unknown} state @param {string | null} noteId */
export function editorEntryState(state, noteId) {
  return { ...ownFields(state), [HISTORY_VIEW_KEY]: 'editor', [HISTORY_NOTE_KEY]: noteId };
}

/** @param {unknown} state */
export function listEntryState(state) {
  return { ...ownFields(state), [HISTORY_VIEW_KEY]: 'list', [HISTORY_NOTE_KEY]: null };
}

/** @param {unknown} state */
export function isEditorEntry(state) {
  return ownFields(state)[HISTORY_VIEW_KEY] === 'editor';
}

/** @param {unknown} state @returns {string | null} */
export function entryNoteId(state) {
  const id = ownFields(state)[HISTORY_NOTE_KEY];
  return typeof id === 'string' ? id : null;
}

/** @param {{pathname: string, search: string}} location */
export function listAddress(location) {
  return `${location.pathname}${location.search}`;
}

/** @param {{pathname: string, search: string}} location @param {string} noteId */
export function editorAddress(location, noteId) {
  return `${listAddress(location)}${NOTE_HASH_PREFIX}${encodeURIComponent(noteId)}`;
}
