// What the update controller may know of the application before it restarts it: whether
// anything would be lost or interrupted now, and the lock that holds everything still while
// the update installs.

import { UpdateText } from './update_texts.js';

export const RECENT_INPUT_MS = 60_000;
const UNLOCK_SYNC_DELAY_MS = 250;

/**
 * @param {object} deps
 * @param {object} deps.state the application state
 * @param {Document} deps.document
 * @param {{getUpdateSafety: () => object, pauseForUpdate?: () => Promise<() => void>}} deps.relay
 * @param {{getConfig: () => {supported: boolean, enabled: boolean}, flush: Function,
 *   quiesce: Function, resume: Function, busy: boolean, pending: boolean}} deps.markdownMirror
 * @param {{busy: boolean}} deps.markdownOpen
 * @param {{isSettingsOpen: () => boolean}} deps.settings
 * @param {{waitForLocalSaves: () => Promise<void>, scheduleSync: (delay: number) => void}} deps.runner
 * @param {() => boolean} deps.isImageViewerSaving
 * @param {() => boolean} deps.isPairingOpen
 * @param {() => boolean} deps.isExporterBusy the note exporter busy or holding handles to clean up
 * @param {() => boolean} deps.isOtherDialogOpen confirm dialog, image viewer, share sheet, relay dialog
 * @param {() => string} deps.updatePhase
 * @param {() => boolean} deps.isVisible
 * @param {() => number} [deps.now]
 */
export function createUpdateSafety(deps) {
  const { state, document, relay, markdownMirror, runner } = deps;
  const now = deps.now ?? (() => Date.now());

  const markdownSupported = () => markdownMirror.getConfig().supported === true;

  function getSafetyState({ automatic = false } = {}) {
    const relaySafety = relay.getUpdateSafety() ?? {};
    const imagesBusy =
      state.imagePickerTarget !== null ||
      Array.from(state.imageImports.values()).some((count) => count > 0) ||
      state.imageSyncPromise !== null;
    return {
      ...relaySafety,
      ready:
        state.ready === true &&
        relaySafety.ready === true &&
        (!markdownSupported() || state.markdownInitialized === true),
      saving:
        state.saveTimer !== null ||
        state.localSaves > 0 ||
        state.configurationSaves > 0 ||
        state.trashBusy ||
        state.failedLocalSaves.size > 0 ||
        (deps.settings.isSettingsOpen() && state.settingsDraftDirty === true),
      syncing: state.syncInProgress || state.syncAgain || state.manualSyncAgain,
      importBusy:
        relaySafety.importBusy === true ||
        deps.isImageViewerSaving() ||
        state.creatingNote ||
        imagesBusy ||
        state.markdownConfiguring ||
        markdownMirror.busy === true ||
        deps.markdownOpen.busy === true ||
        deps.isPairingOpen() ||
        deps.isExporterBusy(),
      dialogOpen: deps.isOtherDialogOpen() || state.settingsOpening,
      recentInput: automatic && now() - state.lastInteractionAt < RECENT_INPUT_MS,
      visible: deps.isVisible(),
    };
  }

  const appShell = () => document.querySelector('.app-shell');
  const settingsOverlay = () => document.getElementById('settings-overlay');
  const utilityDialog = () => document.getElementById('utility-dialog');

  /** Locks the application for the restart; resolves to the function that unlocks it. */
  async function prepareRestart() {
    state.updateLocked = true;
    const remembered = { settings: settingsOverlay().inert, utility: utilityDialog().inert };
    appShell().inert = true;
    settingsOverlay().inert = true;
    utilityDialog().inert = true;
    let releaseRelay = null;
    let quiesced = false;

    const unlock = () => {
      if (deps.updatePhase() === 'restarting') return;
      if (quiesced) {
        quiesced = false;
        markdownMirror.resume();
      }
      releaseRelay?.();
      releaseRelay = null;
      state.updateLocked = false;
      appShell().inert = deps.settings.isSettingsOpen();
      settingsOverlay().inert = remembered.settings;
      utilityDialog().inert = remembered.utility;
      runner.scheduleSync(UNLOCK_SYNC_DELAY_MS);
    };

    try {
      if (relay.pauseForUpdate) {
        const release = await relay.pauseForUpdate();
        releaseRelay = typeof release === 'function' ? release : null;
      }
      try {
        await runner.waitForLocalSaves();
      } catch {
        throw new Error(UpdateText.refusedSaving);
      }
      if (state.failedLocalSaves.size > 0 || (markdownSupported() && !state.markdownInitialized))
        throw new Error(UpdateText.refusedSaving);
      await markdownMirror.flush();
      await markdownMirror.quiesce();
      quiesced = true;
      const config = markdownMirror.getConfig();
      if (
        config.enabled &&
        (markdownMirror.pending || state.markdownPhase === 'error' || state.markdownPhase === 'pending')
      )
        throw new Error(UpdateText.refusedMarkdown);
      return unlock;
    } catch (error) {
      unlock();
      throw error;
    }
  }

  return { getSafetyState, prepareRestart };
}
