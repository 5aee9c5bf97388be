// The one application state record. Every Part of the interface reads and writes these fields;
// they are plain data, changed in place on the page's single script thread.

import { LIST_PAGE_ROWS } from './constants.js';

/**
 * @param {{now?: () => number}} [options]
 */
export function createAppState({ now = Date.now } = {}) {
  return {
    notes: [],
    // active notes in the store not yet read into `notes` (null: not known yet)
    unreadNoteCount: 0,
    trashLoaded: false,
    listRenderLimit: LIST_PAGE_ROWS,
    activeId: null,
    deviceId: null,
    view: 'notes',
    search: '',
    saveTimer: null,
    savePromise: Promise.resolve(),
    syncTimer: null,
    toastTimer: null,
    cloudReady: false,
    lastInputAt: 0,
    editGeneration: 0,
    noteEditGenerations: new Map(),
    syncInProgress: false,
    syncStage: 'idle',
    syncAgain: false,
    manualSyncAgain: false,
    openSwipeId: null,
    settingsReturnFocus: null,
    settingsOpening: false,
    settingsDraftDirty: false,
    creatingNote: false,
    imageImports: new Map(),
    imagePickerTarget: null,
    navigationGeneration: 0,
    editorMode: 'edit',
    renderedNoteId: null,
    previewBody: null,
    ready: false,
    startupFailed: false,
    localSaves: 0,
    configurationSaves: 0,
    failedLocalSaves: new Set(),
    markdownInitialized: false,
    updateLocked: false,
    updateMaintenance: false,
    updateReceipt: null,
    updateReceiptError: false,
    updateNativeErrorCode: null,
    updateDiagnosticRequest: null,
    lastInteractionAt: now(),
    markdownPhase: 'initializing',
    markdownConfiguring: false,
    imageSyncPromise: null,
    imageSyncSummary: null,
    imageSyncRequested: false,
    syncPromise: null,
    syncStatusRevision: 0,
    imageStatusRevision: null,
    trashSelectionMode: false,
    trashSelected: new Set(),
    trashBusy: false,
    purgeCapability: null,
    purgeCapabilityRequest: null,
    purgeCapabilityGeneration: 0,
    purgeCapabilityCheckedAt: 0,
    purgeCapabilityError: null,
  };
}

/** @typedef {ReturnType<typeof createAppState>} AppState */

/**
 * The note in the editor, unless it is purged.
 * @param {AppState} state
 */
export function activeNote(state) {
  if (state.activeId == null) return null;
  return state.notes.find((note) => note.id === state.activeId && note.purgedAt == null) ?? null;
}
