// The trash view's controls: multi-selection, batch restore, and the check whether the sync
// server supports permanent delete, which gates every permanent-delete control. The check is
// cached for 30 s; a generation counter lets a reset win over an answer still on its way.

import { isDeleted, isPurged } from '../notes/note_state.js';
import { CAPABILITY_CACHE_MS, PURGE_NETWORK, TrashText } from './trash_texts.js';

/**
 * @typedef {object} TrashDeps
 * @property {import('../app/app_state.js').AppState} state
 * @property {{sidebar: HTMLElement, controls: HTMLElement, selectionCount: HTMLElement,
 *   selectMode: HTMLButtonElement, batchActions: HTMLElement, selectAll: HTMLButtonElement,
 *   restoreSelected: HTMLButtonElement, purgeSelected: HTMLButtonElement, message: HTMLElement,
 *   retry: HTMLButtonElement}} elements
 * @property {() => object[]} visibleNotes
 * @property {() => void} renderList
 * @property {(options?: {preserveCaret?: boolean}) => void} renderEditor
 * @property {(noteId: string, options: {fromBatch: boolean}) => Promise<unknown>} toggleTrash
 * @property {(noteIds: string[]) => unknown} permanentlyDeleteNotes
 * @property {() => Promise<{permanentDelete: boolean}>} getPurgeCapabilities asks the sync server
 * @property {() => unknown} cancelConfirm closes an open confirm dialog as cancelled
 * @property {() => boolean} isOnline
 * @property {(text: string) => void} showToast
 * @property {() => void} reportLocalSaveFailure
 * @property {() => number} [now]
 */

/** @param {TrashDeps} deps */
export function createTrash(deps) {
  const { state, elements } = deps;
  const now = deps.now ?? Date.now;

  // Each list drawing runs this; unchanged values are not written again.
  function put(element, property, value) {
    if (element[property] !== value) element[property] = value;
  }

  function renderTrashControls(visible) {
    const inTrash = state.view === 'trash';
    elements.sidebar.classList.toggle('has-trash-controls', inTrash);
    put(elements.controls, 'hidden', !inTrash);

    if (state.trashSelected.size > 0) {
      const visibleIds = new Set(visible.map((note) => note.id));
      for (const id of state.trashSelected) if (!visibleIds.has(id)) state.trashSelected.delete(id);
    }

    const selecting = state.trashSelectionMode;
    const nothingVisible = visible.length === 0;
    const selected = state.trashSelected.size;
    put(elements.selectMode, 'textContent', selecting ? TrashText.cancelSelect : TrashText.selectMode);
    put(elements.selectMode, 'disabled', state.trashBusy || nothingVisible);
    put(elements.batchActions, 'hidden', !selecting);
    put(
      elements.selectionCount,
      'textContent',
      selecting ? TrashText.selectedCount(selected) : TrashText.selectHint,
    );
    put(elements.restoreSelected, 'disabled', state.trashBusy || selected === 0);
    put(
      elements.purgeSelected,
      'disabled',
      state.trashBusy || selected === 0 || state.purgeCapability !== true,
    );
    put(elements.selectAll, 'disabled', state.trashBusy || nothingVisible);
    put(elements.retry, 'hidden', state.purgeCapability !== false);
    put(
      elements.retry,
      'disabled',
      state.trashBusy || state.purgeCapabilityRequest !== null || !deps.isOnline(),
    );
  }

  function redraw() {
    deps.renderList();
    deps.renderEditor({ preserveCaret: true });
  }

  function showMessage(text) {
    elements.message.textContent = text;
  }

  async function checkCapability(generation) {
    try {
      const capabilities = await deps.getPurgeCapabilities();
      if (generation !== state.purgeCapabilityGeneration) return;
      state.purgeCapability = capabilities?.permanentDelete === true;
      showMessage(state.purgeCapability ? TrashText.supported : TrashText.unsupported);
    } catch (error) {
      if (generation !== state.purgeCapabilityGeneration) return;
      state.purgeCapability = false;
      state.purgeCapabilityError = error?.code || PURGE_NETWORK;
      showMessage(error?.name === 'NotePurgeError' && error.message ? error.message : TrashText.unreachable);
    }
  }

  /**
   * Asks the server again whether it supports permanent delete, unless an answer younger than
   * 30 s is kept; a second call while one runs joins it.
   * @param {{force?: boolean}} [options]
   */
  function refreshPurgeCapability({ force = false } = {}) {
    if (state.startupFailed || state.updateLocked || state.configurationSaves > 0 || state.view !== 'trash') {
      return Promise.resolve();
    }
    if (state.purgeCapabilityRequest) return state.purgeCapabilityRequest;
    if (!force && now() - state.purgeCapabilityCheckedAt < CAPABILITY_CACHE_MS) return Promise.resolve();

    state.purgeCapabilityCheckedAt = now();
    state.purgeCapabilityError = null;
    if (!deps.isOnline()) {
      state.purgeCapability = false;
      showMessage(TrashText.offline);
      redraw();
      return Promise.resolve();
    }

    const generation = state.purgeCapabilityGeneration;
    state.purgeCapability = null;
    showMessage(TrashText.checking);
    redraw();
    const request = checkCapability(generation).finally(() => {
      if (state.purgeCapabilityRequest === request) state.purgeCapabilityRequest = null;
      if (generation === state.purgeCapabilityGeneration) redraw();
    });
    state.purgeCapabilityRequest = request;
    return request;
  }

  /** Forgets the capability, so no answer or confirmation of the old configuration counts. */
  function resetPurgeCapability() {
    state.purgeCapabilityGeneration += 1;
    state.purgeCapability = null;
    state.purgeCapabilityError = null;
    state.purgeCapabilityRequest = null;
    state.purgeCapabilityCheckedAt = 0;
    deps.cancelConfirm();
  }

  async function restoreSelected() {
    if (state.startupFailed || state.trashBusy || state.trashSelected.size === 0) return;
    const ids = [...state.trashSelected];
    state.trashBusy = true;
    deps.renderList();
    try {
      let restored = 0;
      for (const id of ids) {
        const note = state.notes.find((candidate) => candidate.id === id);
        if (!note || !isDeleted(note) || isPurged(note)) continue;
        await deps.toggleTrash(id, { fromBatch: true });
        restored += 1;
      }
      state.trashSelected.clear();
      deps.showToast(TrashText.restored(restored));
    } catch {
      deps.reportLocalSaveFailure();
    } finally {
      state.trashBusy = false;
      deps.renderList();
      deps.renderEditor();
    }
  }

  elements.selectMode.addEventListener('click', () => {
    state.trashSelectionMode = !state.trashSelectionMode;
    state.trashSelected.clear();
    deps.renderList();
  });
  elements.selectAll.addEventListener('click', () => {
    for (const note of deps.visibleNotes()) state.trashSelected.add(note.id);
    deps.renderList();
  });
  elements.restoreSelected.addEventListener('click', () => restoreSelected());
  elements.purgeSelected.addEventListener('click', () =>
    deps.permanentlyDeleteNotes([...state.trashSelected]),
  );
  elements.retry.addEventListener('click', () => refreshPurgeCapability({ force: true }));

  return { renderTrashControls, refreshPurgeCapability, resetPurgeCapability, restoreSelected };
}
