// The two feedback channels every part of the interface uses: the sync status line (shown twice,
// in the list's footer and under the editor) and the toast.

import { AppText, SyncState, TOAST_MS } from './constants.js';

/**
 * @param {{state: import('./app_state.js').AppState, syncButton: HTMLElement, syncLabel: HTMLElement,
 *   editorStatus: HTMLElement, isOnline: () => boolean}} options
 */
export function createSyncStatus({ state, syncButton, syncLabel, editorStatus, isOnline }) {
  /**
   * @param {string} syncState one of SyncState
   * @param {string} text
   */
  function setSyncStatus(syncState, text) {
    state.syncStatusRevision += 1;
    syncButton.dataset.state = syncState;
    syncLabel.textContent = text;
    editorStatus.dataset.state = syncState;
    editorStatus.textContent = text;
  }

  /** @param {string} [text] */
  function showLocalSaved(text = AppText.localSaved) {
    if (isOnline()) setSyncStatus(SyncState.local, text);
    else setSyncStatus(SyncState.offline, AppText.offlineSaved);
  }

  return { setSyncStatus, showLocalSaved };
}

/**
 * @param {{state: import('./app_state.js').AppState, element: HTMLElement,
 *   timers?: {setTimeout: typeof setTimeout, clearTimeout: typeof clearTimeout}}} options
 */
export function createToast({ state, element, timers = globalThis }) {
  /** A new message replaces the one shown and restarts the time. @param {string} text */
  return function showToast(text) {
    if (state.toastTimer !== null) timers.clearTimeout(state.toastTimer);
    element.textContent = text;
    element.classList.add('is-visible');
    state.toastTimer = timers.setTimeout(() => {
      state.toastTimer = null;
      element.classList.remove('is-visible');
    }, TOAST_MS);
  };
}
