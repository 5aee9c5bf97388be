// Page-wide handlers and timers: network changes, visibility, focus, the page being left, and
// user activity that may deserve a sync. None of them starts work once start-up has failed.

import { AppText, MARKDOWN_REFRESH_MS, ONLINE_SYNC_DELAY_MS, SYNC_TICK_MS, SyncState } from './constants.js';

const ACTIVITY_EVENTS = ['keydown', 'pointerdown', 'input', 'wheel'];

function ignoreFailure(result) {
  if (result && typeof result.then === 'function') result.then(undefined, () => {});
}

/**
 * @param {object} deps
 * @param {Window} deps.window
 * @param {Document} deps.document
 * @param {import('./app_state.js').AppState} deps.state
 * @param {{scheduleSync: Function, wakeSync: Function, syncTick: Function, requestSync: Function,
 *   waitForLocalSaves: () => Promise<void>, reportLocalSaveFailure: () => void}} deps.runner
 * @param {{wake: (options: object) => boolean, activity: () => boolean}} deps.scheduler
 * @param {{refreshPurgeCapability: Function, resetPurgeCapability: Function}} deps.trash
 * @param {{check: Function, getState: () => {phase?: string}}} deps.update
 * @param {{refresh: Function}} deps.markdownMirror
 * @param {{close: Function, releaseAttachmentImages: Function}} deps.attachmentViewer
 * @param {(state: string, text: string) => void} deps.setSyncStatus
 * @param {(text: string) => void} deps.showToast
 * @param {string} deps.databaseBlockedEvent
 * @param {() => number} [deps.now]
 * @param {{setInterval: Function, clearInterval: Function}} [deps.timers]
 * @returns {() => void} removes every handler and timer
 */
export function registerPageHandlers(deps) {
  const { window, document, state, runner, scheduler, trash, update, setSyncStatus } = deps;
  const now = deps.now ?? Date.now;
  const timers = deps.timers ?? globalThis;
  const removals = [];

  const on = (target, type, handler, options) => {
    target.addEventListener(type, handler, options);
    removals.push(() => target.removeEventListener(type, handler, options));
  };
  const visible = () => document.visibilityState === 'visible';
  const updateHold = () =>
    state.updateLocked || state.updateMaintenance || update.getState()?.phase === 'countdown';
  const noSyncRunning = () => !state.syncInProgress && state.syncPromise === null;

  on(window, 'online', () => {
    if (state.startupFailed) return;
    setSyncStatus(SyncState.local, AppText.backOnline);
    if (scheduler.wake({ resetTransient: true }) && noSyncRunning()) runner.scheduleSync(ONLINE_SYNC_DELAY_MS);
    ignoreFailure(trash.refreshPurgeCapability({ force: true }));
    ignoreFailure(update.check());
  });

  on(window, 'offline', () => {
    if (state.startupFailed) return;
    setSyncStatus(SyncState.offline, AppText.offlineSaved);
    trash.resetPurgeCapability();
    ignoreFailure(trash.refreshPurgeCapability({ force: true }));
  });

  on(window, deps.databaseBlockedEvent, () => deps.showToast(AppText.databaseBlocked));

  on(document, 'visibilitychange', () => {
    if (!visible() || state.startupFailed) return;
    runner.wakeSync();
    ignoreFailure(trash.refreshPurgeCapability());
    if (!updateHold()) ignoreFailure(deps.markdownMirror.refresh());
    ignoreFailure(update.check());
  });

  on(window, 'focus', () => {
    runner.wakeSync();
    ignoreFailure(trash.refreshPurgeCapability());
  });

  on(window, 'pagehide', (event) => {
    deps.attachmentViewer.close();
    if (!event.persisted) deps.attachmentViewer.releaseAttachmentImages();
  });

  on(window, 'beforeunload', () => {
    runner.waitForLocalSaves().catch(() => runner.reportLocalSaveFailure());
  });

  const onActivity = (event) => {
    if (state.updateLocked) return;
    const notice = document.getElementById('update-notice');
    if (notice && event.target && notice.contains(event.target)) return;
    state.lastInteractionAt = now();
    if (!state.startupFailed && visible() && scheduler.activity()) runner.wakeSync();
  };
  for (const type of ACTIVITY_EVENTS) on(document, type, onActivity, { capture: true, passive: true });

  const markdownTimer = timers.setInterval(() => {
    if (state.startupFailed || updateHold()) return;
    ignoreFailure(deps.markdownMirror.refresh());
  }, MARKDOWN_REFRESH_MS);
  const syncTimer = timers.setInterval(() => runner.syncTick(), SYNC_TICK_MS);
  removals.push(() => timers.clearInterval(markdownTimer), () => timers.clearInterval(syncTimer));

  return () => {
    for (const remove of removals.splice(0)) remove();
  };
}

/**
 * Lets the desktop shell finish pending saves before it closes the window: it calls the
 * function, waits (bounded) for its promise, then closes. The promise never rejects.
 * @param {{target: object, name: string, waitForLocalSaves: () => Promise<void>,
 *   reportLocalSaveFailure: () => void}} options
 */
export function installCloseFlush({ target, name, waitForLocalSaves, reportLocalSaveFailure }) {
  target[name] = async () => {
    try {
      await waitForLocalSaves();
      return true;
    } catch {
      reportLocalSaveFailure();
      return false;
    }
  };
}
