// The sync runner: the one way a sync starts, whether the user presses the button or a timer
// fires. A run never overlaps another (requests during a run join it and lead to exactly one
// follow-up); it flushes the save chain, runs up to four passes, saves edits made during a pass
// again on top of the new server state, reports the outcome, and starts the image download pass.
// Automatic runs keep the quiet time after the last keystroke and follow the scheduler.
//
// All state lives on the page's one script thread; exclusion comes from promises and generation
// counters, never locks.

import { runSync } from './apply_response.js';
import { SAVE_TIMING, createSaveChain } from './save_chain.js';
import { createSyncOnce, runSyncPasses } from './sync_passes.js';
import { canSyncAutomatically } from './sync_scheduler.js';

/** Delays the runner gives scheduleSync, in ms. */
export const RUNNER_DELAYS = Object.freeze({
  tick: 1000,
  wake: 250,
  followUp: 180,
  retry: 2000,
});

/** Texts the runner shows. */
export const RUNNER_TEXTS = Object.freeze({
  offlineStatus: '离线，已保存本机',
  offlineToast: '当前离线；修改已经安全保存在本机。 ',
  syncing: '正在同步…',
  conflictToast: '另一台设备同时修改了同一段文字；当前内容未打断，另一个版本已保留。',
  mergedToast: '已自动合并另一台设备的修改。',
  syncedToast: '文字笔记已经同步。',
  blockedStatus: (count) => `${count} 篇笔记过大，请拆分；其他笔记可正常同步`,
  blockedToast: '过大的笔记完整保存在本机，未被截断。拆分内容后即可继续同步。',
  mergedStatus: '已自动合并，文字已安全同步',
  syncedStatus: '文字已安全同步',
  notConfiguredStatus: '本机已保存；云端同步待配置',
  unsettledStatus: '同步暂未完成，修改已保存在本机',
  localCommitStatus: '本机内容正在变化，同步确认稍后重试',
  localCommitToast: '当前内容和待同步队列已保留，稍后继续同步。',
  configurationStatus: '需要设置云端同步',
  encryptionStatus: '加密密钥需要确认',
  imageFailure: '图片暂时无法同步，已保存在本机',
  unreachableWithPending: '主机暂时不可达，修改已保存在本机',
  unreachable: '主机暂时不可达',
  unreachableToast: '暂时连接不到同步主机，不影响继续编辑。 ',
  unexpected: '同步暂未完成，请重试',
  imagesWaiting: (count) => `文字已同步，${count} 张图片等待同步`,
  imagesRetry: '文字已同步，图片检查稍后重试',
  allSynced: '已安全同步',
});

/**
 * @typedef {object} SyncRunnerContext
 * @property {import('./save_chain.js').SyncAppState} state
 * @property {object} store the local store's operations (saveQueuedNote, countOutboxOperations,
 *   readNoteSnapshots, and all that one sync exchange uses)
 * @property {ReturnType<typeof import('./sync_scheduler.js').createSyncScheduler>} scheduler
 * @property {import('./save_chain.js').Clock} clock
 * @property {{setSyncStatus: (state: string, text: string) => void, showLocalSaved: (text?: string) => void,
 *   showToast: (text: string) => void, renderList: () => void,
 *   renderEditor: (options: {preserveCaret: boolean}) => void, openSettings: () => void}} ui
 *   setSyncStatus counts every call in state.syncStatusRevision
 * @property {typeof fetch} fetch
 * @property {() => boolean} isOnline the browser's online flag
 * @property {() => boolean} isVisible the page is visible
 * @property {() => boolean} [isSettingsOpen]
 * @property {() => boolean} [isImageViewerOpen]
 * @property {() => boolean} [isMarkdownMirrorEnabled]
 * @property {() => void} [onSyncEnd] called when a sync run has ended, whatever its outcome
 * @property {() => string} [updatePhase] the update controller's phase
 * @property {(adapter: object, operations: object[]) => Promise<unknown>} [uploadReferencedAttachments]
 *   runs before each request with the operations about to be sent
 * @property {(options: {priorityNoteId: string | null, includeDeleted: boolean}) => Promise<any>} [syncMissingImages]
 * @property {() => unknown} [redrawImageStrip]
 * @property {(options: {force: boolean}) => unknown} [refreshPurgeCapability]
 * @property {import('./resolve_remote.js').SyncOptions} [syncOptions]
 * @property {(...values: unknown[]) => void} [warn]
 */

/**
 * Builds the save chain and the runner over one application state.
 * @param {SyncRunnerContext} context
 */
export function createSyncRunner(context) {
  const { state, store, scheduler, clock, ui } = context;
  const isSettingsOpen = context.isSettingsOpen ?? (() => false);
  const isImageViewerOpen = context.isImageViewerOpen ?? (() => false);
  const isMarkdownMirrorEnabled = context.isMarkdownMirrorEnabled ?? (() => false);
  const warn = context.warn ?? ((...values) => console.warn(...values));

  const saveChain = createSaveChain({
    state,
    store,
    scheduler,
    clock,
    ui,
    scheduleSync: (delay) => scheduleSync(delay),
  });
  const { waitForLocalSaves, queueLocalSave, quietTimeRemaining, reportLocalSaveFailure } =
    saveChain;

  /** The sync adapter of every exchange: the store, fetch and the image upload before the request. */
  const adapter = {
    ...store,
    fetch: (input, init) => context.fetch(input, init),
  };
  if (typeof context.uploadReferencedAttachments === 'function') {
    adapter.beforeSendOperations = (operations) =>
      context.uploadReferencedAttachments(adapter, operations);
  }
  const syncOnce = createSyncOnce((deviceId) => runSync(deviceId, adapter, context.syncOptions));

  function updateHoldOn() {
    return state.updateLocked || state.updateMaintenance || context.updatePhase?.() === 'countdown';
  }

  function cancelSyncTimer() {
    if (state.syncTimer !== null) clock.clearTimeout(state.syncTimer);
    state.syncTimer = null;
  }

  /** Arms the one-shot sync timer; it still waits for the quiet time and the back-off. */
  function scheduleSync(delay = SAVE_TIMING.quietTime) {
    cancelSyncTimer();
    if (state.startupFailed || state.configurationSaves > 0 || updateHoldOn()) return;
    if (!context.isOnline()) return;
    const automatic = scheduler.automaticDelay();
    if (automatic === Infinity) return;
    state.syncTimer = clock.setTimeout(
      () => {
        state.syncTimer = null;
        requestSync({ quiet: true });
      },
      Math.max(delay, quietTimeRemaining(), automatic),
    );
  }

  /** Lets the scheduler decide whether coming back to the app deserves a sync soon. */
  function wakeSync({ resetTransient = false } = {}) {
    if (state.startupFailed || !state.deviceId || !context.isVisible()) return;
    if (scheduler.wake({ resetTransient }) && !state.syncInProgress && state.syncPromise === null) {
      scheduleSync(RUNNER_DELAYS.wake);
    }
  }

  /** The 1 s tick. */
  function syncTick() {
    if (state.startupFailed || updateHoldOn() || state.configurationSaves > 0) return;
    if (state.syncTimer !== null || state.syncPromise !== null) return;
    const visible = context.isVisible();
    const allowed = canSyncAutomatically({
      online: context.isOnline(),
      ready: state.cloudReady,
      busy: state.syncInProgress,
      visible,
      settingsOpen: isSettingsOpen(),
      imageOpen: isImageViewerOpen(),
      nativeMarkdownEnabled: isMarkdownMirrorEnabled(),
    });
    if (allowed && scheduler.due({ visible })) requestSync({ quiet: true });
  }

  /**
   * The one entry of the runner; a call during a run joins it. Never rejects.
   * @param {{quiet?: boolean, force?: boolean, retry?: boolean}} [options]
   * @returns {Promise<void>}
   */
  function requestSync(options = {}) {
    if (updateHoldOn() || state.startupFailed || state.configurationSaves > 0) {
      return Promise.resolve();
    }
    if (state.syncPromise !== null) {
      if (options.retry) return state.syncPromise.then(() => requestSync(options));
      state.syncAgain = true;
      if (!options.quiet) state.manualSyncAgain = true;
      return state.syncPromise;
    }
    const run = runSyncNow(options)
      .catch((error) => {
        ui.setSyncStatus('error', RUNNER_TEXTS.unexpected);
        warn('Sync run failed', error);
      })
      .then(() => {
        if (state.syncPromise === run) state.syncPromise = null;
      });
    state.syncPromise = run;
    return run;
  }

  /**
   * Saves edits made during a pass again, on top of what the pass stored.
   * @param {any} passResult
   * @param {number} startGeneration
   */
  async function reapplyEditsAfterPass(passResult, startGeneration) {
    // The stored state of the notes the pass dealt with and of those edited meanwhile; every
    // other note is as the page holds it.
    const stored = new Map(state.notes.map((note) => [note.id, note]));
    const edited = state.notes
      .filter((note) => (state.noteEditGenerations.get(note.id) ?? 0) > startGeneration)
      .map((note) => note.id);
    // A note the pass committed is stored as committed, unless edited since; only the others
    // are read again.
    const committed = passResult.committed ?? new Map();
    for (const [id, note] of committed) stored.set(id, note);
    const unknown = [...(passResult.touched ?? [])].filter((id) => !committed.has(id));
    const reread = await store.readNoteSnapshots([...unknown, ...edited]);
    for (const [id, { local }] of reread) {
      if (local !== null) stored.set(id, local);
    }
    /** @type {Map<string, number>} */
    const reapplied = new Map();
    for (;;) {
      const edited = state.notes.filter((note) => {
        const generation = state.noteEditGenerations.get(note.id) ?? 0;
        return (
          generation > startGeneration &&
          generation !== reapplied.get(note.id) &&
          stored.get(note.id)?.purgedAt == null
        );
      });
      if (edited.length === 0) break;
      for (const note of edited) {
        const generation = state.noteEditGenerations.get(note.id);
        const base = stored.get(note.id) ?? note;
        const deleted = Boolean(note.deletedAt) || Boolean(base.deletedAt);
        const toSave = {
          ...note,
          deletedAt: deleted ? Math.max(note.deletedAt ?? 0, base.deletedAt ?? 0) : null,
          pinned: deleted ? false : note.pinned,
          serverRevision: base.serverRevision,
          syncedBody: base.syncedBody,
        };
        await queueLocalSave(toSave);
        stored.set(note.id, toSave);
        reapplied.set(note.id, generation);
      }
    }
    const editedDuringSync = state.editGeneration !== startGeneration;
    state.notes = [...stored.values()];
    if (!state.notes.some((note) => note.id === state.activeId && note.purgedAt == null))
      state.activeId = null;
    ui.renderList();
    ui.renderEditor({ preserveCaret: editedDuringSync });
    const pending = await store.countOutboxOperations();
    return { ...passResult, editedDuringSync, pending };
  }

  function showImageSyncStatus() {
    const summary = state.imageSyncSummary;
    if (state.syncInProgress || state.imageStatusRevision !== state.syncStatusRevision || !summary)
      return;
    if (summary.missing > 0) ui.setSyncStatus('local', RUNNER_TEXTS.imagesWaiting(summary.missing));
    else if (summary.failed) ui.setSyncStatus('local', RUNNER_TEXTS.imagesRetry);
    else ui.setSyncStatus('synced', RUNNER_TEXTS.allSynced);
    state.imageStatusRevision = state.syncStatusRevision;
  }

  const imagePassHeld = () =>
    state.configurationSaves > 0 || state.updateLocked || state.updateMaintenance;

  /** The image download pass, one at a time; a call while one runs leads to one more. */
  function runImagePass() {
    if (state.startupFailed || imagePassHeld()) return state.imageSyncPromise;
    if (state.imageSyncPromise !== null) {
      state.imageSyncRequested = true;
      state.imageSyncSummary = null;
      return state.imageSyncPromise;
    }
    if (typeof context.syncMissingImages !== 'function') return null;
    state.imageSyncRequested = false;
    state.imageSyncSummary = null;
    const pass = (async () => {
      let summary;
      try {
        summary = await context.syncMissingImages({
          priorityNoteId: state.activeId,
          includeDeleted: false,
        });
        await context.redrawImageStrip?.();
      } catch {
        summary = { failed: true };
      }
      if (!state.imageSyncRequested) state.imageSyncSummary = summary;
    })();
    state.imageSyncPromise = pass;
    pass.then(() => {
      if (state.imageSyncPromise === pass) state.imageSyncPromise = null;
      if (state.imageSyncRequested) {
        state.imageSyncRequested = false;
        if (!imagePassHeld()) runImagePass();
      } else {
        showImageSyncStatus();
      }
    });
    return pass;
  }

  function reportOutcome(result, quiet) {
    if (result.conflicts > 0) ui.showToast(RUNNER_TEXTS.conflictToast);
    else if (!quiet && result.merged > 0) ui.showToast(RUNNER_TEXTS.mergedToast);
    else if (!quiet && (result.pushed > 0 || result.pulled > 0))
      ui.showToast(RUNNER_TEXTS.syncedToast);

    if (result.paused) {
      ui.showLocalSaved();
      scheduleSync(Math.max(RUNNER_DELAYS.followUp, quietTimeRemaining()));
    } else if (result.blockedCount > 0) {
      ui.setSyncStatus('error', RUNNER_TEXTS.blockedStatus(result.blockedCount));
      if (!quiet) ui.showToast(RUNNER_TEXTS.blockedToast);
      if (result.pending > result.blockedCount || result.hasMore) scheduleSync(RUNNER_DELAYS.retry);
    } else if (result.settled && state.cloudReady) {
      ui.setSyncStatus(
        'synced',
        result.merged > 0 ? RUNNER_TEXTS.mergedStatus : RUNNER_TEXTS.syncedStatus,
      );
      state.imageStatusRevision = state.syncStatusRevision;
    } else if (result.settled) {
      ui.setSyncStatus('local', RUNNER_TEXTS.notConfiguredStatus);
    } else {
      ui.setSyncStatus('error', RUNNER_TEXTS.unsettledStatus);
      scheduleSync(RUNNER_DELAYS.retry);
    }
  }

  async function reportFailure(error, quiet) {
    const name = error?.name;
    scheduler.failed({
      permanent: name === 'SyncConfigurationError' || name === 'SyncEncryptionError',
    });
    if (name === 'SyncLocalCommitError') {
      ui.setSyncStatus('local', RUNNER_TEXTS.localCommitStatus);
      if (!quiet) ui.showToast(RUNNER_TEXTS.localCommitToast);
      scheduleSync(RUNNER_DELAYS.retry);
    } else if (state.failedLocalSaves.size > 0) {
      reportLocalSaveFailure();
    } else if (name === 'SyncConfigurationError') {
      ui.setSyncStatus('error', RUNNER_TEXTS.configurationStatus);
      if (!quiet) ui.openSettings();
    } else if (name === 'SyncEncryptionError') {
      ui.setSyncStatus('error', RUNNER_TEXTS.encryptionStatus);
      if (!quiet) {
        ui.showToast(error.message);
        ui.openSettings();
      }
    } else if (
      name === 'AttachmentError' ||
      /attachment|image/.test(typeof error?.code === 'string' ? error.code : '')
    ) {
      const text = name === 'AttachmentError' ? error.message : RUNNER_TEXTS.imageFailure;
      ui.setSyncStatus('error', text);
      if (!quiet) ui.showToast(text);
    } else {
      let pending = 0;
      try {
        pending = await store.countOutboxOperations();
      } catch {
        // the status below still holds without the count
      }
      ui.setSyncStatus(
        'error',
        pending > 0 ? RUNNER_TEXTS.unreachableWithPending : RUNNER_TEXTS.unreachable,
      );
      if (!quiet) ui.showToast(RUNNER_TEXTS.unreachableToast);
      warn('Sync unavailable', error);
    }
  }

  /**
   * The runner's body; only requestSync calls it.
   * @param {{quiet?: boolean, force?: boolean, retry?: boolean}} [options]
   */
  async function runSyncNow({ quiet = false, force = false, retry = false } = {}) {
    if (updateHoldOn() || state.startupFailed) return;
    cancelSyncTimer();
    if (!quiet || retry) {
      scheduler.resume();
    } else {
      const backOff = scheduler.automaticDelay();
      if (backOff > 0) {
        scheduleSync(backOff);
        return;
      }
    }
    if (!force && quietTimeRemaining() > 0) {
      ui.showLocalSaved();
      scheduleSync(quietTimeRemaining());
      return;
    }
    state.syncInProgress = true;
    state.syncStage = 'local-save';
    state.imageStatusRevision = null;
    try {
      await waitForLocalSaves();
      state.syncStage = 'local-queue';
      const pendingCount = await store.countOutboxOperations();
      if (!context.isOnline()) {
        ui.setSyncStatus('offline', RUNNER_TEXTS.offlineStatus);
        if (!quiet) ui.showToast(RUNNER_TEXTS.offlineToast);
        return;
      }
      if (!quiet || pendingCount > 0) ui.setSyncStatus('syncing', RUNNER_TEXTS.syncing);
      scheduler.begin();
      const result = await runSyncPasses({
        runPass: async () => {
          const startGeneration = state.editGeneration;
          state.syncStage = 'network-and-commit';
          const passResult = await syncOnce(state.deviceId);
          state.syncStage = 'local-merge';
          return reapplyEditsAfterPass(passResult, startGeneration);
        },
        shouldPause: (passResult) =>
          passResult.editedDuringSync === true || state.updateMaintenance === true,
      });
      scheduler.succeeded(result);
      if (state.view === 'trash' && (!quiet || state.purgeCapability !== true)) {
        context.refreshPurgeCapability?.({ force: !quiet });
      }
      if (!state.updateMaintenance) runImagePass();
      reportOutcome(result, quiet);
    } catch (error) {
      await reportFailure(error, quiet);
    } finally {
      state.syncInProgress = false;
      state.syncStage = 'idle';
      showImageSyncStatus();
      context.onSyncEnd?.();
      if (state.syncAgain) {
        state.syncAgain = false;
        if (state.manualSyncAgain) {
          state.manualSyncAgain = false;
          scheduler.resume();
        }
        scheduleSync(Math.max(RUNNER_DELAYS.followUp, quietTimeRemaining()));
      }
    }
  }

  return {
    ...saveChain,
    syncOnce,
    scheduleSync,
    wakeSync,
    syncTick,
    requestSync,
    runSyncNow,
    reapplyEditsAfterPass,
    runImagePass,
    showImageSyncStatus,
  };
}
