// The settings' update card and the update notice: draws the controller's state and runs the
// card's buttons. On this desktop edition the button opens the download page.

import {
  UpdateText,
  checkButtonText,
  nativeDiagnosticCode,
  updateDetailText,
  updatePhaseText,
} from './update_texts.js';

const CHECK_DISABLED = new Set(['checking', 'downloading', 'preparing', 'installing', 'restarting']);
const AUTOMATIC_DISABLED = new Set(['preparing', 'installing', 'restarting']);
const RELAY_LOCKED = new Set(['countdown', 'preparing', 'installing', 'restarting']);
const NOTICE_SHOWN = new Set(['countdown', 'preparing', 'installing', 'restarting']);
const RESUMED_SYNC_DELAY_MS = 250;

/**
 * @param {object} deps
 * @param {Document} deps.document
 * @param {object} deps.state the application state
 * @param {{macShell: boolean}} deps.flags
 * @param {{readAppVersion: Function, readNativeUpdateStatus: Function, openDownloadPage: Function,
 *   siteHost: string}} deps.transport
 * @param {() => object} deps.controller the update controller (created after the card)
 * @param {{setUpdateCountdown?: (on: boolean) => void}} deps.relay
 * @param {{setMeta: Function}} deps.store
 * @param {(delay: number) => void} deps.scheduleSync
 * @param {() => void} deps.cancelScheduledSync
 * @param {(text: string) => void} deps.showToast
 */
export function createUpdateCard(deps) {
  const { document, state, transport, controller, showToast } = deps;
  const byId = (id) => document.getElementById(id);
  const elements = {
    currentVersion: byId('current-version'),
    status: byId('update-status'),
    check: byId('check-update'),
    automatic: byId('automatic-updates'),
    automaticRow: byId('automatic-updates-row'),
    cancelWait: byId('cancel-update-wait'),
    detail: byId('update-detail'),
    notice: byId('update-notice'),
    noticeText: byId('update-notice-text'),
    postpone: byId('postpone-update'),
  };
  elements.automaticRow.hidden = !deps.flags.macShell;

  function applyMaintenance(update) {
    const was = state.updateMaintenance;
    state.updateMaintenance = update.maintenanceRequested === true;
    if (state.updateMaintenance) deps.cancelScheduledSync();
    else if (was && state.ready && !state.updateLocked) deps.scheduleSync(RESUMED_SYNC_DELAY_MS);
  }

  // Asks the native status once per version and error code; its answer never fails the card.
  function requestDiagnostic(update) {
    if (update.phase !== 'error' && update.phase !== 'restart-required') {
      state.updateDiagnosticRequest = null;
      return;
    }
    const key = `${update.version}\n${update.errorCode}`;
    if (state.updateDiagnosticRequest === key) return;
    state.updateDiagnosticRequest = key;
    Promise.resolve()
      .then(() => transport.readNativeUpdateStatus())
      .then((status) => {
        state.updateNativeErrorCode = nativeDiagnosticCode(status);
        render(controller().getState());
      })
      .catch(() => {});
  }

  function render(update = controller().getState()) {
    applyMaintenance(update);
    deps.relay.setUpdateCountdown?.(RELAY_LOCKED.has(update.phase));
    if (update.currentVersion) elements.currentVersion.textContent = `v${update.currentVersion}`;
    requestDiagnostic(update);

    const phase = update.phase;
    elements.check.disabled = CHECK_DISABLED.has(phase) || update.intentSaving === true;
    elements.check.hidden = phase === 'unsupported' && update.platform !== 'windows';
    elements.check.textContent = checkButtonText(update);
    elements.automatic.checked = update.autoUpdate !== false;
    elements.automatic.disabled = AUTOMATIC_DISABLED.has(phase);

    const text = updatePhaseText(update, state);
    elements.status.textContent = text;

    const waitingOrCounting = phase === 'waiting' || phase === 'countdown';
    elements.cancelWait.hidden = !waitingOrCounting && !update.pendingIntentUncertain;
    elements.cancelWait.textContent = update.pendingIntentUncertain ? '重试取消更新等待' : '取消本次更新等待';
    elements.cancelWait.disabled = phase === 'installing' || phase === 'restarting';

    elements.detail.textContent = updateDetailText(update, {
      nativeErrorCode: state.updateNativeErrorCode,
      receiptError: state.updateReceiptError,
      receipt: state.updateReceipt,
    });

    elements.notice.hidden = !(
      NOTICE_SHOWN.has(phase) ||
      (phase === 'waiting' && (update.installIntent === 'manual' || Boolean(update.waitDiagnostic)))
    );
    elements.noticeText.textContent = text;
    elements.postpone.hidden = !waitingOrCounting;
    elements.postpone.textContent = update.installIntent === 'manual' ? '取消本次等待' : '这次稍后更新';
  }

  /** Refreshes the version, the native status and the controller's check; draws the result. */
  async function checkForUpdate({ silent = false } = {}) {
    if (state.startupFailed) return undefined;
    try {
      elements.currentVersion.textContent = `v${await transport.readAppVersion()}`;
    } catch {
      elements.status.textContent = UpdateText.checkFailed;
      return undefined;
    }
    try {
      const status = await transport.readNativeUpdateStatus();
      if (status?.launchReceipt) state.updateReceipt = status.launchReceipt;
    } catch {
      // The receipt only adds a line to the card.
    }
    try {
      const update = await controller().check({ manual: !silent });
      render(update);
      return update;
    } catch {
      elements.status.textContent = UpdateText.checkFailed;
      return undefined;
    }
  }

  async function onCheckClick() {
    if (state.startupFailed) return;
    const update = controller().getState();
    if (update.platform === 'windows') {
      try {
        await transport.openDownloadPage();
      } catch {
        showToast(UpdateText.downloadPageFailed(transport.siteHost));
      }
      return;
    }
    if (update.pendingIntentUncertain) render(await controller().cancelPendingInstall());
    else if (!update.available || update.phase === 'error') await checkForUpdate({ silent: false });
    else render(await controller().requestInstall());
  }

  async function onAutomaticChange() {
    if (state.updateLocked) return;
    const wanted = elements.automatic.checked;
    state.configurationSaves += 1;
    elements.automatic.disabled = true;
    try {
      await deps.store.setMeta('automaticUpdates', wanted);
      controller().setAutomaticUpdates(wanted);
    } catch {
      elements.automatic.checked = controller().getState().autoUpdate !== false;
      showToast(UpdateText.automaticNotSaved);
    } finally {
      state.configurationSaves -= 1;
      elements.automatic.disabled = AUTOMATIC_DISABLED.has(controller().getState().phase);
    }
  }

  const cancelWait = async () => render(await controller().cancelPendingInstall());

  elements.check.addEventListener('click', () => void onCheckClick());
  elements.automatic.addEventListener('change', () => void onAutomaticChange());
  elements.cancelWait.addEventListener('click', () => void cancelWait());
  elements.postpone.addEventListener('click', () => void cancelWait());

  return { render, checkForUpdate };
}
