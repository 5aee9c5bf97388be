// The start-up sequence and its failure path. Everything it needs comes in through `deps`, built
// by the main module, so the sequence can run against small doubles.

import {
  AppText,
  LIST_PAGE_ROWS,
  PAIR_HASH_PREFIX,
  SETTINGS_PROMPT_DELAY_MS,
  STARTUP_SYNC_DELAY_MS,
  SyncState,
} from './constants.js';
import { loadActiveNotes } from './note_loading.js';
import { isUsableServerUrl } from './server_address.js';

/**
 * A "#pair=" link in the address is taken out at once, so it is neither kept in the history nor
 * shown again; start-up hands it to the pairing dialog later.
 * @param {{location: Location, history: History}} page
 * @returns {string | null} the whole address, or null
 */
export function capturePairLink({ location, history }) {
  if (!location.hash.startsWith(PAIR_HASH_PREFIX)) return null;
  const link = location.href;
  history.replaceState(history.state, '', `${location.pathname}${location.search}`);
  return link;
}

/** Starts `step` now and hands its failure, synchronous or not, to `onFailure`. */
function settleQuietly(step, onFailure) {
  let running;
  try {
    running = Promise.resolve(step());
  } catch (error) {
    running = Promise.reject(error);
  }
  return running.then(
    (value) => ({ ok: true, value }),
    (error) => {
      onFailure(error);
      return { ok: false, error };
    },
  );
}

/**
 * @typedef {object} StartupDeps
 * @property {import('./app_state.js').AppState} state
 * @property {import('./platform.js').PlatformFlags} flags
 * @property {{getMeta: Function, setMeta: Function, readActiveNotesInParts: Function}} store
 * @property {() => string} randomUUID
 * @property {{scheduleSync: (delay?: number) => void}} runner
 * @property {{renderList: Function, renderEditor: Function, firstNoteId: (notes: object[]) => string | null}} views
 * @property {{initialize: () => Promise<unknown>}} relay
 * @property {{initialize: () => Promise<unknown>}} markdownMirror
 * @property {{showStatus: (text: string) => void, refreshDefaultHandler: () => unknown}} markdownCard
 * @property {{start: () => void}} openController
 * @property {{start: () => void}} shortcutBridge
 * @property {{setAutomaticUpdates: (on: boolean) => void, start: () => void, getState: () => object}} update
 * @property {{render: (updateState?: object) => void}} updateCard
 * @property {() => Promise<{launchReceipt?: unknown} | null | undefined>} acknowledgeLaunch
 * @property {{open: (mode: string, link: string) => unknown}} pairing
 * @property {(error: unknown) => string} pairingErrorMessage
 * @property {() => string | null} takePendingPairLink
 * @property {{openSettings: () => void}} settings
 * @property {() => void} manageServiceWorker
 * @property {(state: string, text: string) => void} setSyncStatus
 * @property {(text: string) => void} showToast
 * @property {() => boolean} isOnline
 * @property {{applyLayout: () => void}} layout
 * @property {{fail: (error: unknown) => {code: string}}} guard
 * @property {{setTimeout: Function, clearTimeout: Function}} timers
 * @property {{error: Function}} console
 */

/** @param {StartupDeps} deps */
export function createStartup(deps) {
  const { state, store, views, setSyncStatus, showToast, timers } = deps;

  async function startApp() {
    // The first store access: inside the shell it loads the database and runs its migrations.
    let deviceId = await store.getMeta('deviceId', null);
    if (!deviceId) {
      deviceId = deps.randomUUID();
      await store.setMeta('deviceId', deviceId);
    }
    state.deviceId = deviceId;

    await loadActiveNotes({ state, store, views, firstRows: LIST_PAGE_ROWS });

    const relayReady = settleQuietly(
      () => deps.relay.initialize(),
      () => showToast(AppText.relayUnavailable),
    );

    if (deps.isOnline()) setSyncStatus(SyncState.local, AppText.checkingSync);
    else setSyncStatus(SyncState.offline, AppText.offlineSaved);

    const markdownReady = settleQuietly(
      async () => {
        await deps.markdownMirror.initialize();
        state.markdownInitialized = true;
      },
      () => {
        state.markdownPhase = 'error';
        deps.markdownCard.showStatus(AppText.markdownUnavailable);
      },
    );

    deps.manageServiceWorker();

    const serverUrl = await store.getMeta('serverUrl', '');
    state.cloudReady = isUsableServerUrl(serverUrl);
    if (deps.flags.insideShell && !serverUrl) {
      setSyncStatus(SyncState.error, AppText.needsServer);
      timers.setTimeout(() => {
        if (!state.startupFailed) deps.settings.openSettings();
      }, SETTINGS_PROMPT_DELAY_MS);
    } else if (deps.isOnline()) {
      deps.runner.scheduleSync(STARTUP_SYNC_DELAY_MS);
    }

    await Promise.all([relayReady, markdownReady]);

    if ((await store.getMeta('automaticUpdates', true)) === false) deps.update.setAutomaticUpdates(false);

    state.ready = true;

    settleQuietly(
      async () => {
        const answer = await deps.acknowledgeLaunch();
        if (answer && answer.launchReceipt) state.updateReceipt = answer.launchReceipt;
      },
      () => {
        state.updateReceiptError = true;
      },
    ).then(() => deps.updateCard.render(deps.update.getState()));

    deps.openController.start();
    settleQuietly(() => deps.markdownCard.refreshDefaultHandler(), () => {});
    deps.shortcutBridge.start();

    const pairLink = deps.takePendingPairLink();
    if (pairLink) {
      settleQuietly(
        () => deps.pairing.open('receiver', pairLink),
        (error) => showToast(deps.pairingErrorMessage(error)),
      );
    }

    deps.updateCard.render(deps.update.getState());
    deps.update.start();
  }

  /** Ends start-up for the life of the page: nothing more is saved or synced. */
  function failStartup(error) {
    state.startupFailed = true;
    state.ready = false;
    state.cloudReady = false;
    if (state.saveTimer !== null) timers.clearTimeout(state.saveTimer);
    if (state.syncTimer !== null) timers.clearTimeout(state.syncTimer);
    state.saveTimer = null;
    state.syncTimer = null;
    setSyncStatus(SyncState.error, AppText.startupFailed);
    try {
      deps.layout.applyLayout();
    } catch {
      // The panel below blocks the page whatever the layout did.
    }
    const { code } = deps.guard.fail(error);
    deps.console.error(code);
    return code;
  }

  /** Runs start-up; resolves once it finished or failed. */
  function run() {
    return startApp().catch(failStartup);
  }

  return { startApp, failStartup, run };
}
