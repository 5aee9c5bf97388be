// The save chain: every local change of a note reaches the store through one serial chain, the
// active note 260 ms after the last keystroke. Saves land in call order, one at a time; a failed
// save does not stop later ones, and its note stays in failedLocalSaves until a later save of it
// succeeds. Typing only rearms a timer and never waits for storage.

/** Timing of the save chain, in ms. */
export const SAVE_TIMING = Object.freeze({
  // From the last editor input to the save of the active note.
  saveDelay: 260,
  // No automatic sync starts this soon after the last editor input.
  quietTime: 2200,
});

/** Texts the save chain shows. */
export const SAVE_TEXTS = Object.freeze({
  failedStatus: '本机保存尚未完成，请重试',
  failedToast: '本机保存暂时失败，当前编辑仍在窗口中。请勿关闭应用，稍后重试。',
});

/**
 * The application state fields of the save chain and the runner.
 * @typedef {object} SyncAppState
 * @property {unknown} saveTimer
 * @property {Promise<unknown>} savePromise tail of the chain
 * @property {number} localSaves saves queued or running
 * @property {Set<string>} failedLocalSaves
 * @property {number} lastInputAt ms, 0 before the first input
 * @property {number} editGeneration
 * @property {Map<string, number>} noteEditGenerations
 * @property {unknown} syncTimer
 * @property {Promise<void> | null} syncPromise
 * @property {boolean} syncInProgress
 * @property {'idle' | 'local-save' | 'local-queue' | 'network-and-commit' | 'local-merge'} syncStage
 * @property {boolean} syncAgain
 * @property {boolean} manualSyncAgain
 * @property {number} syncStatusRevision counted by setSyncStatus
 * @property {number | null} imageStatusRevision
 * @property {Promise<void> | null} imageSyncPromise
 * @property {any} imageSyncSummary
 * @property {boolean} imageSyncRequested
 * @property {boolean} startupFailed
 * @property {number} configurationSaves
 * @property {boolean} updateLocked
 * @property {boolean} updateMaintenance
 * @property {boolean} cloudReady
 * @property {string | null} deviceId
 * @property {string | null} activeId
 * @property {import('../store/records.js').Note[]} notes
 * @property {string} view
 * @property {boolean | null} purgeCapability
 */

/**
 * @typedef {object} Clock
 * @property {() => number} now wall clock in ms
 * @property {(callback: () => void, ms: number) => unknown} setTimeout
 * @property {(handle: unknown) => void} clearTimeout
 */

/**
 * @param {object} context
 * @param {SyncAppState} context.state
 * @param {{saveQueuedNote: (note: object) => Promise<unknown>}} context.store
 * @param {{changed: () => void}} context.scheduler
 * @param {Clock} context.clock
 * @param {{setSyncStatus: Function, showLocalSaved: Function, showToast: Function, renderList: Function,
 *   renderEditor: Function}} context.ui
 * @param {(delay?: number) => void} context.scheduleSync
 */
export function createSaveChain({ state, store, scheduler, clock, ui, scheduleSync }) {
  function activeNote() {
    return state.notes.find((note) => note.id === state.activeId && note.purgedAt == null) ?? null;
  }

  /** Records one local change of a note. */
  function markNoteEdited(note) {
    state.editGeneration += 1;
    state.noteEditGenerations.set(note.id, state.editGeneration);
    scheduler.changed();
  }

  /**
   * Appends the save of a copy of the note, taken now, to the chain.
   * @returns {Promise<unknown>} the stored operation; rejects with the store's error
   */
  function queueLocalSave(note) {
    if (state.startupFailed) return Promise.reject(new Error('startup_blocked'));
    const copy = { ...note };
    state.localSaves += 1;
    const step = state.savePromise
      .catch(() => {})
      .then(() => store.saveQueuedNote(copy))
      .then(
        (operation) => {
          state.failedLocalSaves.delete(copy.id);
          return operation;
        },
        (error) => {
          state.failedLocalSaves.add(copy.id);
          throw error;
        },
      )
      .finally(() => {
        state.localSaves -= 1;
      });
    state.savePromise = step;
    return step;
  }

  function reportLocalSaveFailure() {
    ui.setSyncStatus('error', SAVE_TEXTS.failedStatus);
    ui.showToast(SAVE_TEXTS.failedToast);
  }

  /** Saves the active note at once if a save is due. */
  async function flushPendingSave() {
    if (state.startupFailed) return;
    if (state.saveTimer !== null) clock.clearTimeout(state.saveTimer);
    state.saveTimer = null;
    const note = activeNote();
    if (note === null) return;
    await queueLocalSave(note);
    ui.renderList();
    ui.renderEditor({ preserveCaret: true });
    ui.showLocalSaved();
    scheduleSync();
  }

  function armSaveTimer() {
    if (state.startupFailed) return;
    if (state.saveTimer !== null) clock.clearTimeout(state.saveTimer);
    state.saveTimer = clock.setTimeout(() => {
      flushPendingSave().catch(() => reportLocalSaveFailure());
    }, SAVE_TIMING.saveDelay);
  }

  /** Resolves when no save is due or queued; rejects with a save's error. */
  async function waitForLocalSaves() {
    if (state.startupFailed) return;
    for (;;) {
      if (state.saveTimer !== null) await flushPendingSave();
      const tail = state.savePromise;
      await tail;
      if (state.saveTimer === null && state.savePromise === tail) return;
    }
  }

  /** Milliseconds until the quiet time after the last editor input is over. */
  function quietTimeRemaining() {
    if (state.lastInputAt === 0) return 0;
    const now = clock.now();
    // The clock was set back: count the quiet time from now.
    if (state.lastInputAt > now) state.lastInputAt = now;
    return Math.max(0, state.lastInputAt + SAVE_TIMING.quietTime - now);
  }

  return {
    markNoteEdited,
    queueLocalSave,
    reportLocalSaveFailure,
    armSaveTimer,
    flushPendingSave,
    waitForLocalSaves,
    quietTimeRemaining,
  };
}
