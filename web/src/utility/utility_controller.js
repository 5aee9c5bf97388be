// The controller of the relay and recordings dialog ("声音与文件"), created once for the life of
// the page: it owns the dialog's state, builds the relay's collaborators once, opens and closes
// the dialog with its own history entry, runs every job through one serial chain, and answers
// the application's questions. The refreshes live in utility_refresh.js, the drawing in
// utility_view.js; adding files and the actions on listed items plug in through `hooks` and
// `actions`.

import { callNative as pageCallNative } from '../native/call_native.js';
import { TransferError } from '../native/transfer_error.js';
import { FolderTransferError } from '../folder_transfer/folder_rules.js';
import { prunePrivateDownloads } from '../folder_transfer/private_downloads.js';
import { processingStatusText } from '../recordings/processing_status.js';
import { createRecorder } from '../recordings/recorder.js';
import { prepareRecordingPhoto } from '../recordings/recording_photo.js';
import { webRecordingStore } from '../recordings/web_recording_store.js';
import { createRecordingShortcutHandler } from '../recordings/recording_shortcuts.js';
import { createRecordingSourceController } from '../recordings/recording_source_controller.js';
import { confirmAction } from '../dialogs/confirm_dialog.js';
import { createExpiryCleaner } from '../relay/expiry_cleanup.js';
import { createNativeDownloadReconciler } from '../relay/native_download_reconciler.js';
import { createNativeUploadReconciler } from '../relay/native_upload_reconciler.js';
import { createScopeGuard, createTransferPollSchedule } from '../relay/poll_schedule.js';
import { createProgressTracker } from '../relay/progress_texts.js';
import {
  createSaveGate,
  createTaskQueue,
  createUploadTaskQueue,
} from '../relay/task_scheduling.js';
import { transferDestination } from '../relay/transfer_client.js';
import { createRenderHold, createTransferDeletion } from '../relay/transfer_deletion.js';
import {
  pruneTransferFilesAtStart,
  repairTransferRecordsAtStart,
  transferStore,
} from '../relay/transfer_store.js';
import { listen as shellListen } from '../shell/event.js';
import { vaultIdForKey } from '../vault/vault_key.js';
import { isBeingDeleted } from './card_model.js';
import { createJobChain } from './job_chain.js';
import { installListActions, installTransferActions } from './utility_actions.js';
import { installItemActions } from './utility_item_actions.js';
import { installAdding } from './utility_adding.js';
import { installDrops } from './utility_drops.js';
import { installRecording } from './utility_recording.js';
import { createUtilityRefresh } from './utility_refresh.js';
import { UtilityText } from './utility_texts.js';
import { LIST_STEP, createUtilityView } from './utility_view.js';

const HISTORY_KEY = 'tarnwickUtility';
const TICK_MS = 1000;
const HISTORY_CLOSE_WAIT_MS = 800;
const LIVE_NATIVE = new Set(['queued', 'uploading', 'waiting_network']);
const LIVE_DOWNLOAD = new Set(['queued', 'downloading', 'waiting_network', 'verifying']);
const RECORDING_ACTIVE = new Set(['starting', 'recording', 'paused', 'stopping']);
const UPDATE_WAIT_STEP_MS = 50;
const UPDATE_WAIT_MAX_MS = 10_000;

export const UpdateRefusal = Object.freeze({
  busy: '请等待录音、导入或传输结束后再更新',
  checking: '当前文件状态检查尚未完成，请稍后更新',
  running: '录音或后台传输尚未结束，更新已暂缓',
});

const notConfigured = () => new TransferError(UtilityText.notConfigured, 'transfer_not_configured');

function findElements(doc) {
  const byId = (id) => doc.getElementById(id);
  return {
    dialog: byId('utility-dialog'),
    closeButton: byId('close-utility'),
    list: byId('transfer-list'),
    listTitle: byId('utility-list-title'),
    status: byId('utility-status'),
    progress: byId('utility-progress'),
    pauseButton: byId('pause-transfer'),
    budget: byId('utility-budget'),
    refresh: byId('refresh-transfers'),
    settings: byId('utility-settings'),
    console: byId('recording-console'),
    dropzone: byId('transfer-dropzone'),
    notice: byId('recording-notice'),
    recordingState: byId('recording-state'),
    recordingTimer: byId('recording-timer'),
    consoleButtons: {
      submit: byId('recording-submit'),
      pause: byId('recording-pause'),
      stop: byId('recording-stop'),
      photo: byId('recording-photo'),
      album: byId('recording-album'),
      cancel: byId('recording-cancel'),
    },
    openTransfers: byId('open-transfers'),
    openRecordings: byId('open-recordings'),
    composeRecord: byId('compose-record'),
    recordEntryStop: byId('record-entry-stop'),
    recordEntryLabel: byId('record-entry-label'),
    recordEntryIcon: byId('record-entry-icon'),
    viewButtons: Array.from(doc.querySelectorAll('[data-utility-view]')),
  };
}

function initialState() {
  return {
    tab: 'transfer',
    limits: { transfer: LIST_STEP, recording: LIST_STEP },
    listed: [],
    recorderEntries: [],
    currentRecording: null,
    shareEntries: [],
    recorderStatus: null,
    recorderActionRunning: false,
    progressId: null,
    progressDirection: null,
    remoteRunning: false,
    again: false,
    tickRunning: false,
    peekRunning: false,
    lastRemoteStart: 0,
    nextAdmission: 0,
    lastLocalRefresh: 0,
    lastPeek: 0,
    remoteKey: null,
    remoteSignature: null,
    budgetKey: null,
    budgetAt: null,
    ready: false,
    pausingForUpdate: false,
    updateCountdown: false,
    configChanging: false,
    importBusy: 0,
    sourcesInitialized: false,
    lastReceiptText: null,
    seenDropIds: [],
    uploadsToggling: new Set(),
    downloadsStarting: new Set(),
    downloadsStopping: new Set(),
    cleanupHeld: new Set(),
    saveHints: new Map(),
    progressThrottle: new Map(),
    keptSources: new Map(),
    ignoredShares: new Set(),
    backpressureWarned: new Set(),
    controlsRunning: new Set(),
    deletingHere: new Set(),
    confirming: new Set(),
    unconfirmedReceipts: new Set(),
    pageDownloadBytes: new Map(),
    focusReturn: null,
    closingFromHistory: false,
    ignoredPops: 0,
  };
}

/**
 * Builds the dialog's shared context: its state, elements, collaborators and parts. Tests use it
 * directly; the application uses `createUtilityController`.
 * @param {object} options
 * @param {() => Promise<{serverUrl: string, serverToken: string, vaultKey: string}>} options.getConfig
 * @param {(text: string) => void} options.showToast
 * @param {() => unknown} options.openSettings
 * @param {(noteId: string) => unknown} options.openNote
 * @param {{updateLocked?: boolean, startupFailed?: boolean}} [options.appState]
 * @param {{insideShell: boolean, windowsShell?: boolean, macShell?: boolean}} options.flags
 * @param {object} [options.environment] stand-ins for tests: document, window, history, store,
 *   callNative, listen, fetchImpl, now, monotonicNow, confirm, recordings, setInterval
 */
export function createUtilityContext({
  getConfig,
  showToast,
  openSettings,
  openNote,
  appState = {},
  flags,
  environment = {},
}) {
  const win = environment.window ?? globalThis.window;
  const doc = environment.document ?? win.document;
  const history = environment.history ?? win.history;
  const call = environment.callNative ?? pageCallNative;
  const recordings = {
    createRecorder,
    createRecordingShortcutHandler,
    createRecordingSourceController,
    processingStatusText,
    prepareRecordingPhoto,
    ...environment.recordings,
  };
  const env = {
    window: win,
    document: doc,
    history,
    now: environment.now ?? (() => Date.now()),
    monotonicNow: environment.monotonicNow ?? (() => performance.now()),
    isOnline: () => win.navigator?.onLine !== false,
    isVisible: () => doc.visibilityState !== 'hidden',
    setInterval: environment.setInterval ?? ((fn, ms) => win.setInterval(fn, ms)),
    setTimeout: environment.setTimeout ?? ((fn, ms) => win.setTimeout(fn, ms)),
    listen: environment.listen ?? shellListen,
  };
  const resolvedFlags = {
    insideShell: Boolean(flags.insideShell),
    importOnly: Boolean(flags.insideShell && flags.windowsShell),
    macShell: Boolean(flags.macShell),
  };
  const store = environment.store ?? transferStore();
  // The browser recording store holds the page's own recordings; inside the shell the native
  // recorder keeps them.
  const recordingStore = environment.recordingStore ?? webRecordingStore;
  const fetchImpl = environment.fetchImpl;
  const state = initialState();

  /** @type {any} */
  const ctx = {
    state,
    env,
    flags: resolvedFlags,
    el: findElements(doc),
    deps: { getConfig, showToast, openSettings, openNote, appState },
    store,
    callNative: call,
    fetchImpl,
    processingStatusText: (record) => recordings.processingStatusText(record, env.now()),
    /** Filled by the parts that add files and act on listed items. */
    hooks: {},
    /** Card button handlers by action name; a card shows only the buttons that have one. */
    actions: {},
  };

  const renderAll = () => {
    ctx.view.renderUtilityList();
  };

  ctx.isOpen = () => Boolean(ctx.el.dialog?.open);

  ctx.setStatus = (text) => {
    ctx.el.status.textContent = text;
  };

  ctx.reportUtilityError = (error) => {
    const text =
      error instanceof TransferError || error instanceof FolderTransferError
        ? error.message
        : UtilityText.genericFailure;
    ctx.setStatus(text);
    showToast(text);
  };

  ctx.requireTransferConfig = async () => {
    const config = await getConfig();
    if (!config?.serverUrl || !config.serverToken || !config.vaultKey) throw notConfigured();
    return config;
  };

  const spaceKey = async (config) =>
    JSON.stringify([transferDestination(config), await vaultIdForKey(config.vaultKey)]);

  ctx.assertTransferScope = async (captured) => {
    const current = await ctx.requireTransferConfig();
    let same = false;
    try {
      same = (await spaceKey(current)) === (await spaceKey(captured));
    } catch {
      same = false;
    }
    if (!same) throw new TransferError(UtilityText.scopeChanged, 'transfer_scope_changed');
    return current;
  };

  // The settings are a modal overlay rather than a dialog element; they count as one.
  const otherDialogOpen = () =>
    Array.from(doc.querySelectorAll('dialog[open]')).some((dialog) => dialog !== ctx.el.dialog) ||
    Array.from(doc.querySelectorAll('[aria-modal="true"]:not(dialog)')).some(
      (modal) => !modal.closest('[hidden]') && !ctx.el.dialog.contains(modal),
    );

  ctx.isReadyForFiles = () =>
    state.ready &&
    !state.configChanging &&
    !appState.updateLocked &&
    !state.updateCountdown &&
    !otherDialogOpen();

  // Collaborators, created once.
  ctx.recorder = recordings.createRecorder({
    native: resolvedFlags.insideShell,
    callNative: call,
    ...(resolvedFlags.insideShell ? {} : { store: recordingStore }),
  });
  if (resolvedFlags.insideShell) {
    ctx.uploads = createNativeUploadReconciler({ store, call });
    ctx.downloads = createNativeDownloadReconciler({ store, call, fetchImpl });
  } else {
    const none = async () => ({ checked: 0, failures: [] });
    ctx.uploads = { synchronize: none, setScope: async () => {} };
    ctx.downloads = { synchronize: none, setScope: async () => {} };
  }
  ctx.tracker = createProgressTracker({ now: env.monotonicNow });
  ctx.schedule = createTransferPollSchedule({ now: env.now });
  ctx.saves = createSaveGate({
    canSave: () =>
      ctx.isOpen() && env.isVisible() && !appState.updateLocked && !state.updateCountdown,
  });
  const onQueueChange = () => {
    if (!ctx.view) return;
    ctx.view.renderUtilityList();
  };
  ctx.verifyQueue = createTaskQueue({ concurrency: 3, onChange: onQueueChange });
  ctx.admissionQueue = createTaskQueue({ concurrency: 3, onChange: onQueueChange });
  ctx.uploadQueue = createUploadTaskQueue({ onChange: onQueueChange });
  ctx.scopeGuard = createScopeGuard({ now: env.now, monotonicNow: env.monotonicNow });
  ctx.expiryCleaner = createExpiryCleaner({
    store,
    downloadManager: resolvedFlags.insideShell ? ctx.downloads : null,
    assertScope: (config) => ctx.assertTransferScope(config),
    stopBrowserDownload: async (id) => {
      ctx.saves.revoke(id);
      await Promise.all([ctx.verifyQueue.stop(id), ctx.admissionQueue.stop(id)]);
    },
    discardRecording: (recordingId) =>
      resolvedFlags.insideShell
        ? call('native_recording_discard', { recordingId })
        : recordingStore.discard(recordingId),
    discardSource: (handle) => call('native_file_discard', { handle }),
    forgetSource: (id) => void state.keptSources.delete(id),
    fetchImpl,
  });
  ctx.pressGuard = createRenderHold({ render: renderAll });
  // The import-only edition shows no recording dock; elsewhere the recorder's part builds it.
  ctx.dock = { render() {}, refreshVisibility() {} };
  ctx.sources = recordings.createRecordingSourceController({
    configuration: () => ctx.requireTransferConfig(),
    importCandidate: (...args) => ctx.hooks.importCandidate?.(...args),
    report: (error) => ctx.reportUtilityError(error),
    nativeMac: resolvedFlags.macShell,
    native: resolvedFlags.insideShell,
    callNative: call,
    document: doc,
  });
  const hookMissing = () =>
    Promise.reject(new TransferError(UtilityText.genericFailure, 'transfer_delete_unconfirmed'));
  ctx.deletion = createTransferDeletion({
    store,
    getConfig,
    assertScope: (config) => ctx.assertTransferScope(config),
    stop: (record, config) => ctx.hooks.stopForDeletion?.(record, config) ?? hookMissing(),
    cleanup: (record, config) => ctx.hooks.cleanupAfterDeletion?.(record, config) ?? hookMissing(),
    isOnline: env.isOnline,
    fetchImpl,
    now: env.now,
    onChange: () => {
      if (!state.ready) return;
      ctx.refresh
        .refreshLocalState()
        .catch(() => {})
        .then(() => {
          ctx.view.renderRecordingControls();
          renderAll();
        });
    },
  });

  ctx.jobs = createJobChain({
    isPausing: () => state.pausingForUpdate,
    onRegister: () => ctx.view?.renderUtilityList(),
    setStatus: ctx.setStatus,
    report: ctx.reportUtilityError,
    afterJob: async (job) => {
      const paused = job.paused;
      if (paused?.id) {
        const record = await store.getTransfer(paused.id).catch(() => null);
        if (paused.direction === 'upload') {
          if (record && record.localState !== 'uploaded' && record.localState !== 'expired') {
            await store.patchTransfer(paused.id, { userPaused: true }).catch(() => {});
          }
        } else if (record) {
          await store.patchTransfer(paused.id, { downloadState: 'paused' }).catch(() => {});
        }
      }
      state.progressId = null;
      state.progressDirection = null;
      await ctx.refresh.refreshLocalState().catch(() => {});
      ctx.view.renderUtilityList();
    },
  });
  ctx.runUtilityJob = (task, options) => ctx.jobs.run(task, options);

  ctx.view = createUtilityView(ctx);
  ctx.refresh = createUtilityRefresh(ctx);

  ctx.confirmDestructive = async (
    item,
    { title, message, confirmLabel = UtilityText.defaultConfirmLabel } = {},
  ) => {
    const id = item?.id;
    if (appState.updateLocked || state.confirming.has(id)) return false;
    state.confirming.add(id);
    renderAll();
    try {
      const before = await getConfig();
      const accepted = await (environment.confirm ?? confirmAction)({
        title,
        message,
        confirmLabel,
        danger: true,
      });
      if (!accepted) return false;
      const after = await getConfig();
      const same = (key) => (before?.[key] || '') === (after?.[key] || '');
      if (!same('serverUrl') || !same('serverToken') || !same('vaultKey')) {
        throw new TransferError(UtilityText.confirmScopeChanged, 'transfer_scope_changed');
      }
      const stored = await store.getTransfer(id);
      if (stored && (stored.id !== id || stored.kind !== item.kind)) {
        throw new TransferError(
          UtilityText.confirmIdentityChanged,
          'transfer_delete_identity_mismatch',
        );
      }
      if (appState.updateLocked || state.updateCountdown || state.pausingForUpdate) {
        throw new TransferError(UtilityText.confirmUpdatePending, 'app_update_pending');
      }
      return true;
    } finally {
      state.confirming.delete(id);
      renderAll();
    }
  };

  // Opening, closing and tabs.
  ctx.showUtilityView = (tab) => {
    state.tab = tab === 'recording' ? 'recording' : 'transfer';
    const recording = state.tab === 'recording';
    ctx.el.console.hidden = !recording;
    ctx.el.dropzone.hidden = recording;
    ctx.el.listTitle.textContent = recording ? UtilityText.listRecording : UtilityText.listTransfer;
    for (const button of ctx.el.viewButtons) {
      const named = button.getAttribute('data-utility-view') === state.tab;
      button.setAttribute('aria-pressed', named ? 'true' : 'false');
    }
    if (recording && !state.sourcesInitialized) {
      state.sourcesInitialized = true;
      Promise.resolve()
        .then(() => ctx.sources.initialize())
        .catch(() => {
          state.sourcesInitialized = false;
        });
    }
    renderAll();
  };

  ctx.openUtilityDialog = (tab = 'transfer') => {
    ctx.showUtilityView(tab);
    const dialog = ctx.el.dialog;
    if (!dialog.open) {
      state.focusReturn = doc.activeElement;
      history.pushState({ ...(history.state ?? {}), [HISTORY_KEY]: true }, '');
      dialog.showModal();
      ctx.el.closeButton.focus({ preventScroll: true });
    }
    ctx.dock.refreshVisibility();
    ctx.refresh.refreshRemoteList();
  };

  ctx.closeUtilityDialog = () => {
    if (ctx.isOpen()) ctx.el.dialog.close();
  };

  ctx.closeThenOpenSettings = () => {
    ctx.closeUtilityDialog();
    openSettings();
  };

  /** Closes the dialog before showing a note, waiting (briefly) for its history step. */
  ctx.closeForNavigation = () => {
    if (!ctx.isOpen()) return Promise.resolve();
    if (!history.state?.[HISTORY_KEY]) {
      ctx.closeUtilityDialog();
      return Promise.resolve();
    }
    return new Promise((resolve) => {
      const done = () => {
        win.removeEventListener('popstate', done);
        resolve();
      };
      win.addEventListener('popstate', done);
      env.setTimeout(done, HISTORY_CLOSE_WAIT_MS);
      ctx.closeUtilityDialog();
    });
  };

  function onClose() {
    ctx.dock.refreshVisibility();
    ctx.pressGuard.release();
    ctx.saves.clear();
    const fromHistory = state.closingFromHistory;
    state.closingFromHistory = false;
    if (!fromHistory && history.state?.[HISTORY_KEY]) {
      state.ignoredPops += 1;
      history.back();
    }
    const back = state.focusReturn;
    state.focusReturn = null;
    if (back && back.isConnected && typeof back.focus === 'function') back.focus();
  }

  function onPopState(event) {
    if (state.ignoredPops > 0) {
      state.ignoredPops -= 1;
      return;
    }
    if (ctx.isOpen() && !event.state?.[HISTORY_KEY]) {
      state.closingFromHistory = true;
      ctx.closeUtilityDialog();
    }
  }

  ctx.getUpdateSafety = () => {
    const listedBusy = state.listed.some(
      (record) =>
        (record.nativeOwned && LIVE_NATIVE.has(record.nativeState)) ||
        LIVE_DOWNLOAD.has(record.downloadState),
    );
    const transferBusy =
      ctx.refresh.localBusy() ||
      ctx.jobs.registeredCount > 0 ||
      ctx.deletion.size > 0 ||
      state.confirming.size > 0 ||
      state.uploadsToggling.size > 0 ||
      state.downloadsStopping.size > 0 ||
      ctx.saves.savingCount > 0 ||
      listedBusy;
    return {
      ready: state.ready,
      recording: state.recorderActionRunning || RECORDING_ACTIVE.has(state.recorderStatus?.status),
      transferBusy,
      importBusy:
        Boolean(state.photoBusy) ||
        Boolean(ctx.sources.isBusy?.()) ||
        state.importBusy > 0 ||
        state.peekRunning ||
        state.configChanging,
    };
  };

  function wireControls() {
    const { el } = ctx;
    el.openTransfers?.addEventListener('click', () => ctx.openUtilityDialog('transfer'));
    // The import-only edition has no recorder: the entry only opens the recording tab. Elsewhere
    // the recorder's part wires the entry buttons.
    if (resolvedFlags.importOnly) {
      el.openRecordings?.addEventListener('click', () => ctx.openUtilityDialog('recording'));
      el.composeRecord?.addEventListener('click', () => ctx.openUtilityDialog('recording'));
      el.recordEntryStop?.addEventListener('click', () => ctx.openUtilityDialog('recording'));
    }
    el.closeButton?.addEventListener('click', () => ctx.closeUtilityDialog());
    for (const button of el.viewButtons) {
      button.addEventListener('click', () =>
        ctx.showUtilityView(button.getAttribute('data-utility-view')),
      );
    }
    el.settings?.addEventListener('click', () => ctx.closeThenOpenSettings());
    el.refresh?.addEventListener('click', () => ctx.refresh.refreshRemoteList({ manual: true }));
    el.pauseButton?.addEventListener('click', () => ctx.view.pauseCurrentTransfer());
    el.dialog.addEventListener('close', onClose);
    el.dialog.addEventListener('click', (event) => {
      if (event.target === el.dialog) ctx.closeUtilityDialog();
    });
    for (const type of ['pointerdown', 'keydown', 'wheel']) {
      el.dialog.addEventListener(type, () => ctx.schedule.activity(), { passive: true });
    }
    // The render hold: a card's button stays in place between press and release.
    el.list.addEventListener(
      'pointerdown',
      (event) => {
        if (event.isPrimary === false || event.button !== 0) return;
        if (!event.target?.closest?.('button')) return;
        ctx.pressGuard.begin(event.pointerId);
      },
      { capture: true },
    );
    win.addEventListener('pointerup', (event) => ctx.pressGuard.end(event.pointerId));
    win.addEventListener('pointercancel', () => ctx.pressGuard.release());
    el.list.addEventListener('click', () => ctx.pressGuard.release());
    win.addEventListener('blur', () => ctx.pressGuard.release());
    win.addEventListener('popstate', onPopState);

    win.addEventListener('focus', () => {
      if (!ctx.isOpen() || !env.isVisible()) return;
      ctx.schedule.wake();
      ctx.refresh.utilityTick();
    });
    const wakeUp = () => {
      if (ctx.isOpen() || ctx.refresh.pollState().work !== 'idle') state.lastRemoteStart = 0;
      state.nextAdmission = 0;
      ctx.refresh.utilityTick();
    };
    win.addEventListener('online', wakeUp);
    doc.addEventListener('visibilitychange', () => {
      if (env.isVisible()) wakeUp();
      else ctx.saves.suspend();
    });
  }

  ctx.startTick = () => {
    if (ctx.tickTimer) return;
    ctx.tickTimer = env.setInterval(() => {
      ctx.refresh.utilityTick();
    }, TICK_MS);
  };

  const recordingNotice = () => {
    if (resolvedFlags.importOnly) return UtilityText.windowsNotice;
    if (!resolvedFlags.insideShell) return UtilityText.pageNotice;
    return resolvedFlags.macShell ? UtilityText.macNotice : null;
  };

  // A failure of the repair or the first refresh leaves the dialog not ready for good: it takes
  // in no files and its tick never starts. Start-up shows the failure.
  ctx.initialize = async () => {
    await pruneTransferFilesAtStart(store, {
      insideShell: resolvedFlags.insideShell,
      prunePrivateDownloads:
        environment.prunePrivateDownloads ?? (() => prunePrivateDownloads(win.navigator)),
    });
    const notice = recordingNotice();
    if (notice !== null) ctx.el.notice.textContent = notice;
    await repairTransferRecordsAtStart(store, { insideShell: resolvedFlags.insideShell });
    await ctx.refresh.refreshLocalState();
    ctx.view.renderRecordingControls();
    renderAll();
    ctx.scopeGuard.invalidate();
    state.ready = true;
    await ctx.watchNativeDrops();
    ctx.startTick();
  };

  ctx.setUpdateCountdown = (flag) => {
    state.updateCountdown = Boolean(flag);
    ctx.view.renderRecordingControls();
  };

  ctx.pauseForUpdate = async () => {
    const safety = ctx.getUpdateSafety();
    if (!safety.ready || safety.recording || safety.transferBusy || safety.importBusy) {
      throw new Error(UpdateRefusal.busy);
    }
    state.pausingForUpdate = true;
    try {
      const started = env.now();
      while (state.tickRunning || state.remoteRunning) {
        if (env.now() - started >= UPDATE_WAIT_MAX_MS) throw new Error(UpdateRefusal.checking);
        await new Promise((resolve) => env.setTimeout(resolve, UPDATE_WAIT_STEP_MS));
      }
      const status = await ctx.recorder.status().catch((error) => {
        if (error?.code === 'native_recording_unsupported') return null;
        throw error;
      });
      let uploads = [];
      let downloads = [];
      if (resolvedFlags.insideShell) {
        [uploads, downloads] = await Promise.all([
          call('native_upload_list'),
          call('native_download_list'),
        ]);
      }
      const live = (tasks, states) =>
        (Array.isArray(tasks) ? tasks : []).some((task) => states.has(task?.state));
      if (
        RECORDING_ACTIVE.has(status?.status) ||
        live(uploads, LIVE_NATIVE) ||
        live(downloads, new Set(['queued', 'downloading', 'waiting_network']))
      ) {
        throw new Error(UpdateRefusal.running);
      }
    } catch (error) {
      state.pausingForUpdate = false;
      throw error;
    }
    return () => {
      state.pausingForUpdate = false;
    };
  };

  /**
   * The relay's refusal of a full configuration whose sync address it cannot use, or null.
   * @param {any} config
   */
  const relayRefusal = (config) => {
    if (!config?.serverUrl || !config.serverToken || !config.vaultKey) return null;
    try {
      transferDestination(config);
      return null;
    } catch (error) {
      return error instanceof TransferError && error.code === 'invalid_transfer_server'
        ? error
        : null;
    }
  };

  // The refusal stays in the dialog's status until a configuration the relay takes replaces it;
  // the settings, which stored the address, have nothing to report.
  let shownRefusal = null;
  const showRelayRefusal = (refusal) => {
    if (refusal) {
      shownRefusal = refusal.message;
      ctx.setStatus(refusal.message);
    } else if (shownRefusal !== null) {
      if (ctx.el.status.textContent === shownRefusal) ctx.setStatus('');
      shownRefusal = null;
    }
  };

  ctx.configurationChanged = async () => {
    state.configChanging = true;
    ctx.scopeGuard.invalidate();
    try {
      ctx.saves.clear();
      ctx.jobs.abortCurrent(new TransferError(UtilityText.scopeChanged, 'transfer_scope_changed'));
      const stops = [
        ctx.uploadQueue.stopAll(),
        ctx.verifyQueue.stopAll(),
        ctx.admissionQueue.stopAll(),
      ];
      // Every stop and both scope changes are waited for, even when one fails early, so that the
      // next action never runs beside work of the old space.
      const config = getConfig();
      const refusal = config.then(relayRefusal, () => null);
      // A sync address the relay refuses leaves the native queues in no space, as without a
      // configuration: no record can belong to a space without a relay address.
      const scopeOf = async () => ((await refusal) ? {} : config);
      const scopes = [
        scopeOf().then((value) => ctx.uploads.setScope(value)),
        scopeOf().then((value) => ctx.downloads.setScope(value)),
      ];
      const failed = (await Promise.allSettled([...stops, ...scopes])).find(
        (outcome) => outcome.status === 'rejected',
      );
      if (failed) throw failed.reason;
      showRelayRefusal(await refusal);
      ctx.tracker.clear();
      state.progressThrottle.clear();
      state.saveHints.clear();
      state.lastRemoteStart = 0;
      state.nextAdmission = 0;
      state.limits.transfer = LIST_STEP;
      state.limits.recording = LIST_STEP;
    } finally {
      ctx.scopeGuard.invalidate();
      state.configChanging = false;
    }
  };

  // The recording shortcut bridge reaches this only on Android. In the import-only edition every
  // recorder action is handled at once and the recorder's status and list are empty, so a
  // shortcut at most opens the recording tab.
  const recorderAction =
    (name) =>
    async (...args) =>
      resolvedFlags.importOnly ? true : ctx.recording.shortcuts[name](...args);
  ctx.shortcuts = recordings.createRecordingShortcutHandler({
    isBusy: () =>
      appState.updateLocked ||
      state.updateCountdown ||
      state.pausingForUpdate ||
      state.recorderActionRunning ||
      Boolean(state.photoBusy) ||
      ctx.saves.savingCount > 0 ||
      Boolean(ctx.sources.isBusy?.()) ||
      Array.from(doc.querySelectorAll('dialog[open]')).some((dialog) => dialog !== ctx.el.dialog),
    current: () => ctx.recorder.status().catch(() => null),
    lookup: async (recordingId) => {
      const record = (await store.listTransfers()).find(
        (candidate) => candidate.sourceRecordingId === recordingId,
      );
      if (record && (isBeingDeleted(record) || record.localState === 'cancelled')) {
        return { recordingId, status: 'cancelled' };
      }
      const entry = state.recorderEntries.find((item) => item.recordingId === recordingId);
      if (entry) return entry;
      return record ? { recordingId, status: 'interrupted' } : null;
    },
    start: recorderAction('start'),
    stop: recorderAction('stop'),
    complete: recorderAction('complete'),
    open: () => ctx.openUtilityDialog('recording'),
    now: env.now,
  });

  ctx.isBeingDeleted = isBeingDeleted;
  installListActions(ctx);
  installTransferActions(ctx);
  installItemActions(ctx);
  installAdding(ctx);
  installDrops(ctx);
  if (!resolvedFlags.importOnly) {
    ctx.recording = installRecording(ctx, {
      recordingStore,
      prepareRecordingPhoto: recordings.prepareRecordingPhoto,
    });
  }
  wireControls();
  return ctx;
}

/**
 * The relay and recordings dialog, as the application sees it.
 * @param {Parameters<typeof createUtilityContext>[0]} options
 */
export function createUtilityController(options) {
  const ctx = createUtilityContext(options);
  return {
    isOpen: ctx.isOpen,
    open: (tab) => ctx.openUtilityDialog(tab),
    close: ctx.closeUtilityDialog,
    getUpdateSafety: ctx.getUpdateSafety,
    importDropped: async (dataTransfer) => ctx.hooks.importDropped?.(dataTransfer),
    handleRecordingShortcut: (request) => ctx.shortcuts.handle(request),
    setUpdateCountdown: ctx.setUpdateCountdown,
    pauseForUpdate: ctx.pauseForUpdate,
    configurationChanged: ctx.configurationChanged,
    initialize: ctx.initialize,
  };
}
