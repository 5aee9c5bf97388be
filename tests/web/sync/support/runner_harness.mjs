// The save chain and the runner over one device, with the application state, a recording user
// interface and a clock the test moves. Network and storage are real (loopback server, fake
// IndexedDB); only the runner's own timers follow the fake clock.

import { createSyncRunner } from '../../../../web/src/sync/sync_runner.js';
import { createSyncScheduler } from '../../../../web/src/sync/sync_scheduler.js';
import { createDevice, loopbackFetch } from './devices.mjs';
import { createFakeClock } from './fake_clock.mjs';

/** The application state fields the runner reads and writes, at their start values. */
export function initialState(fields = {}) {
  return {
    saveTimer: null,
    savePromise: Promise.resolve(),
    localSaves: 0,
    failedLocalSaves: new Set(),
    lastInputAt: 0,
    editGeneration: 0,
    noteEditGenerations: new Map(),
    syncTimer: null,
    syncPromise: null,
    syncInProgress: false,
    syncStage: 'idle',
    syncAgain: false,
    manualSyncAgain: false,
    syncStatusRevision: 0,
    imageStatusRevision: null,
    imageSyncPromise: null,
    imageSyncSummary: null,
    imageSyncRequested: false,
    startupFailed: false,
    configurationSaves: 0,
    updateLocked: false,
    updateMaintenance: false,
    cloudReady: true,
    deviceId: 'device-a',
    activeId: null,
    notes: [],
    view: 'notes',
    purgeCapability: null,
    ...fields,
  };
}

/**
 * @param {object} options
 * @param {string} options.serverUrl
 * @param {string} [options.token]
 * @param {string} [options.vaultKey]
 * @param {(store: any) => any} [options.wrapStore] to put faults between the runner and the store
 * @param {() => Promise<any>} [options.syncMissingImages]
 */
export async function createRunnerHarness({
  serverUrl,
  token,
  vaultKey,
  wrapStore = (store) => store,
  syncMissingImages,
}) {
  const clock = createFakeClock();
  const device = await createDevice({ deviceId: 'device-a', serverUrl, token, vaultKey });
  const state = initialState();
  let online = true;
  const ui = {
    statuses: [],
    toasts: [],
    settingsOpened: 0,
    setSyncStatus(status, text) {
      state.syncStatusRevision += 1;
      ui.statuses.push([status, text]);
    },
    showLocalSaved(text = '本机已保存') {
      if (online) ui.setSyncStatus('local', text);
      else ui.setSyncStatus('offline', '离线，已保存本机');
    },
    showToast: (text) => ui.toasts.push(text),
    renderList() {},
    renderEditor() {},
    openSettings: () => (ui.settingsOpened += 1),
    lastStatus: () => ui.statuses.at(-1),
  };
  const scheduler = createSyncScheduler({ now: clock.now });
  const store = wrapStore(device.store);
  const runner = createSyncRunner({
    state,
    store,
    scheduler,
    clock,
    ui,
    fetch: loopbackFetch,
    isOnline: () => online,
    isVisible: () => true,
    syncMissingImages:
      syncMissingImages ??
      (async () => ({ downloaded: 0, missing: 0, pending: 0, deferred: 0, errors: [] })),
    warn: () => {},
  });

  return {
    clock,
    device,
    state,
    ui,
    scheduler,
    runner,
    setOnline(value) {
      online = value;
    },
    /** Opens a note in the editor (in memory, as the list holds it). */
    open(note) {
      state.notes = [...state.notes.filter((other) => other.id !== note.id), note];
      state.activeId = note.id;
      return note;
    },
    /** One keystroke in the editor, as its input handler does it. */
    type(body) {
      const note = state.notes.find((candidate) => candidate.id === state.activeId);
      note.body = body;
      note.updatedAt = clock.now();
      state.lastInputAt = clock.now();
      runner.markNoteEdited(note);
      ui.showLocalSaved('正在编辑，本机自动保存');
      runner.armSaveTimer();
    },
    /** Waits for the running run, if any, and the saves it started. */
    async settled() {
      while (state.syncPromise !== null) await state.syncPromise;
      await state.savePromise.catch(() => {});
    },
  };
}

/** Lets pending promise callbacks and I/O run. */
export const flush = () => new Promise((resolve) => setTimeout(resolve, 5));
