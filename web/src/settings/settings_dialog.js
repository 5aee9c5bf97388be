// The settings dialog "同步设置": the server address, the access token and the vault key, the
// device connection card, and the adapters the pairing dialog and the command-line access card
// work through.
//
// A save waits for pending note saves and for a running sync and image pass, so a configuration
// never changes in the middle of a sync; while it runs (`configurationSaves` > 0) no sync,
// capability check, pairing import or update install starts. A start that finds an interrupted
// configuration change finishes it first, under the same hold.

import { capServerText } from '../attachment_sync/server_text.js';
import { generateVaultKey } from '../vault/vault_key.js';
import {
  clearPendingConfiguration,
  finishInterruptedChange,
  isConfigurationChange,
  readConfiguration,
  resetSyncState,
  storeConfiguration,
} from './configuration_store.js';
import { SETTINGS_FOCUSABLE, trapTab } from './focus_trap.js';
import { isUsableServerUrl, validateSettingsDraft } from './settings_validation.js';

/** Texts of the settings dialog. */
export const SettingsText = Object.freeze({
  show: '显示',
  hide: '隐藏',
  keyGenerated: '已生成新的加密密钥；请妥善保存。 ',
  keyCopied: '加密密钥已复制。 ',
  copySelectedKey: '请复制已经选中的加密密钥。 ',
  connected: '此设备已连接，不需要重新登录。可在这里授权你的另一台设备。',
  notConnected: '在已连接设备上生成连接码，在这里扫码或粘贴即可。',
  pairedNow: '此设备已连接，原笔记和密钥已安全接入。',
  relayLater: '设备已连接，文件中转状态稍后恢复；本机笔记不受影响。',
  saveFailed: '无法保存同步设置',
});

/** Sync delays of the settings, in ms. */
export const SettingsDelay = Object.freeze({ afterPairing: 180, afterStart: 250 });

/**
 * @typedef {object} SettingsDeps
 * @property {HTMLElement} overlay "#settings-overlay"; the fields are found inside it
 * @property {HTMLElement} appShell ".app-shell", inert while the dialog is open
 * @property {HTMLElement} settingsButton "#settings-button"
 * @property {import('../app/app_state.js').AppState} state
 * @property {import('./configuration_store.js').ConfigurationStore &
 *   {importPairingConfig: (config: object, importId: string) => Promise<boolean>}} store
 * @property {{insideShell: boolean, androidShell: boolean}} flags
 * @property {string} defaultServerOrigin
 * @property {{waitForLocalSaves: () => Promise<void>, queueLocalSave: (note: object) => Promise<unknown>,
 *   requestSync: (options?: object) => Promise<void>, scheduleSync: (delay?: number) => void}} runner
 * @property {() => void} resumeScheduler the sync scheduler's resume
 * @property {{reset: () => void, refresh: (options: {force: boolean}) => unknown}} purgeCapability
 * @property {() => Promise<unknown>} configurationChanged tells the relay dialog
 * @property {{open: (mode: 'owner' | 'receiver') => Promise<unknown>, isOpen: () => boolean,
 *   errorMessage: (error: unknown) => string}} pairing
 * @property {() => void} closeContextMenu
 * @property {() => unknown} checkForUpdate the silent update check
 * @property {(text: string) => void} showToast
 * @property {{writeText: (text: string) => Promise<void>} | undefined} clipboard
 * @property {() => boolean} isOnline
 */

/** @param {SettingsDeps} deps */
export function createSettings(deps) {
  const { overlay, state, store, runner } = deps;
  const document = overlay.ownerDocument;
  const find = (id) => /** @type {HTMLElement} */ (overlay.querySelector('#' + id));
  const fields = {
    serverUrl: /** @type {HTMLInputElement} */ (find('server-url')),
    serverToken: /** @type {HTMLInputElement} */ (find('server-token')),
    vaultKey: /** @type {HTMLInputElement} */ (find('vault-key')),
  };
  const revealKey = /** @type {HTMLButtonElement} */ (find('reveal-vault-key'));
  const errorLine = find('settings-error');
  const connectionState = find('device-connection-state');
  const pairAdd = /** @type {HTMLButtonElement} */ (find('pair-add-device'));
  const pairConnect = /** @type {HTMLButtonElement} */ (find('pair-connect-device'));
  const saveButton = /** @type {HTMLButtonElement} */ (find('save-settings'));

  const isSettingsOpen = () => !overlay.hidden;
  // Runs a step whose failure is its own to report.
  const quietly = (step) => Promise.resolve().then(step).catch(() => {});

  function showKey(visible) {
    fields.vaultKey.type = visible ? 'text' : 'password';
    revealKey.textContent = visible ? SettingsText.hide : SettingsText.show;
  }

  function showError(error) {
    const message = /** @type {any} */ (error)?.message;
    const shown = typeof message === 'string' && message !== '';
    errorLine.textContent = shown ? capServerText(message) : SettingsText.saveFailed;
  }

  function drawConnection(config) {
    const complete = config.serverUrl !== '' && config.serverToken !== '' && config.vaultKey !== '';
    const any = config.serverUrl !== '' || config.serverToken !== '' || config.vaultKey !== '';
    connectionState.textContent = complete ? SettingsText.connected : SettingsText.notConnected;
    pairAdd.disabled = !complete;
    pairConnect.disabled = any;
  }

  async function openSettings() {
    if (state.startupFailed) return;
    deps.closeContextMenu();
    if (state.settingsOpening || isSettingsOpen()) return;
    state.settingsOpening = true;
    const remembered = document.activeElement;
    try {
      let config;
      try {
        config = await readConfiguration(store);
      } catch {
        return;
      }
      errorLine.textContent = '';
      fields.serverUrl.value = config.serverUrl || deps.defaultServerOrigin;
      fields.serverToken.value = config.serverToken;
      // A generated key is stored only by a later save.
      fields.vaultKey.value = config.vaultKey || generateVaultKey();
      showKey(false);
      drawConnection(config);
      state.settingsReturnFocus = remembered;
      state.settingsDraftDirty = false;
      overlay.hidden = false;
      deps.appShell.inert = true;
      fields.serverUrl.focus({ preventScroll: true });
      quietly(() => deps.checkForUpdate());
    } finally {
      state.settingsOpening = false;
    }
  }

  function closeSettings() {
    if (!isSettingsOpen()) return;
    overlay.hidden = true;
    errorLine.textContent = '';
    deps.appShell.inert = false;
    const back = /** @type {HTMLElement | null} */ (state.settingsReturnFocus);
    const usable =
      back instanceof HTMLElement &&
      back.isConnected &&
      back.getClientRects().length > 0 &&
      !(/** @type {any} */ (back).disabled);
    (usable ? back : deps.settingsButton).focus({ preventScroll: true });
  }

  /** Waits until no sync run and no image pass is under way. */
  async function waitForSyncs() {
    for (;;) {
      const running = state.syncPromise ?? state.imageSyncPromise;
      if (running === null) return;
      await running.catch(() => {});
    }
  }

  async function saveSettings() {
    if (
      state.startupFailed ||
      state.updateLocked ||
      state.configurationSaves > 0 ||
      deps.pairing.isOpen()
    )
      return;
    state.configurationSaves += 1;
    errorLine.textContent = '';
    saveButton.disabled = true;
    let saved = false;
    try {
      await runner.waitForLocalSaves();
      await waitForSyncs();
      const previous = await readConfiguration(store);
      const next = validateSettingsDraft(
        {
          serverUrl: fields.serverUrl.value,
          serverToken: fields.serverToken.value,
          vaultKey: fields.vaultKey.value,
        },
        { insideShell: deps.flags.insideShell },
      );
      const reset = isConfigurationChange(previous, next);
      deps.purgeCapability.reset();
      await storeConfiguration(store, { ...next, reset });
      let relayFailure = null;
      try {
        await deps.configurationChanged();
      } catch (error) {
        relayFailure = error ?? new Error(SettingsText.saveFailed);
      }
      state.cloudReady = isUsableServerUrl(next.serverUrl);
      if (reset) await resetSyncState({ store, state, queueLocalSave: runner.queueLocalSave });
      await clearPendingConfiguration(store);
      if (relayFailure !== null) throw relayFailure;
      state.settingsDraftDirty = false;
      closeSettings();
      saved = true;
    } catch (error) {
      showError(error);
    } finally {
      state.configurationSaves -= 1;
      saveButton.disabled = false;
    }
    if (saved) {
      quietly(() => runner.requestSync());
      quietly(() => deps.purgeCapability.refresh({ force: true }));
    }
    return saved;
  }

  /**
   * Finishes an interrupted change before the first sync, holding syncs back while it runs.
   * Never rejects: when it fails the entry stays, and the next start tries again.
   */
  async function resumeInterruptedChange() {
    state.configurationSaves += 1;
    let finished = false;
    try {
      finished = await finishInterruptedChange({
        store,
        state,
        queueLocalSave: (note) => runner.queueLocalSave(note),
      });
    } catch {
      return false;
    } finally {
      state.configurationSaves -= 1;
    }
    try {
      const { serverUrl } = await readConfiguration(store);
      if (finished) state.cloudReady = isUsableServerUrl(serverUrl);
      // The start-up's first sync may have been asked for while syncs were held back.
      const startupSyncDue =
        state.deviceId !== null &&
        !state.startupFailed &&
        state.syncTimer === null &&
        state.syncPromise === null &&
        deps.isOnline() &&
        (serverUrl !== '' || !deps.flags.insideShell);
      if (startupSyncDue) runner.scheduleSync(SettingsDelay.afterStart);
    } catch {
      // The start-up reports a store that cannot be read.
    }
    return finished;
  }

  /** @param {KeyboardEvent} event */
  function trapFocus(event) {
    if (!isSettingsOpen()) return false;
    return trapTab(event, overlay, SETTINGS_FOCUSABLE);
  }

  function markDirty() {
    state.settingsDraftDirty = true;
  }

  async function copyKey() {
    const key = fields.vaultKey.value.trim();
    if (key === '') return;
    try {
      if (!deps.clipboard) throw new Error('no clipboard');
      await deps.clipboard.writeText(key);
      deps.showToast(SettingsText.keyCopied);
    } catch {
      showKey(true);
      fields.vaultKey.focus({ preventScroll: true });
      fields.vaultKey.select();
      deps.showToast(SettingsText.copySelectedKey);
    }
  }

  /** @param {'owner' | 'receiver'} mode */
  function openPairing(mode) {
    Promise.resolve()
      .then(() => deps.pairing.open(mode))
      .catch((error) => deps.showToast(deps.pairing.errorMessage(error)));
  }

  for (const field of Object.values(fields)) field.addEventListener('input', markDirty);
  revealKey.addEventListener('click', () => showKey(fields.vaultKey.type === 'password'));
  find('generate-vault-key').addEventListener('click', () => {
    markDirty();
    fields.vaultKey.value = generateVaultKey();
    showKey(true);
    deps.showToast(SettingsText.keyGenerated);
  });
  find('copy-vault-key').addEventListener('click', () => copyKey());
  saveButton.addEventListener('click', () => saveSettings());
  pairAdd.addEventListener('click', () => openPairing('owner'));
  pairConnect.addEventListener('click', () => openPairing('receiver'));
  for (const id of ['close-settings', 'cancel-settings'])
    find(id).addEventListener('click', () => closeSettings());
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay) closeSettings();
  });
  // The keyboard routes hand Tab and Escape here too; an event is handled once.
  document.addEventListener('keydown', (event) => {
    if (!isSettingsOpen()) return;
    if (event.key === 'Escape' && !event.defaultPrevented) {
      event.preventDefault();
      closeSettings();
    } else if (event.key === 'Tab') {
      trapFocus(event);
    }
  });

  /** What the pairing dialog works through. */
  const pairingAdapter = {
    getConfig: () => readConfiguration(store),
    /**
     * @param {{serverUrl: string, serverToken: string, vaultKey: string}} config
     * @param {string} importId
     */
    async importConfig(config, importId) {
      if (state.startupFailed || state.updateLocked) return false;
      state.configurationSaves += 1;
      try {
        deps.purgeCapability.reset();
        await runner.waitForLocalSaves();
        return await store.importPairingConfig(config, importId);
      } finally {
        state.configurationSaves -= 1;
      }
    },
    canOperate: () => !state.startupFailed && !state.updateLocked && state.configurationSaves === 0,
    nativeAndroid: deps.flags.androidShell,
    /** @param {{serverUrl: string, serverToken: string, vaultKey: string}} config */
    onConnected(config) {
      state.cloudReady = true;
      deps.resumeScheduler();
      fields.serverUrl.value = config.serverUrl;
      fields.serverToken.value = config.serverToken;
      fields.vaultKey.value = config.vaultKey;
      state.settingsDraftDirty = false;
      connectionState.textContent = SettingsText.pairedNow;
      pairAdd.disabled = false;
      pairConnect.disabled = true;
      Promise.resolve()
        .then(() => deps.configurationChanged())
        .catch(() => deps.showToast(SettingsText.relayLater));
      runner.scheduleSync(SettingsDelay.afterPairing);
    },
  };

  /** What the command-line access card works through. */
  const accessCardAdapter = {
    root: overlay,
    getConfig: () => readConfiguration(store),
    readDraft: () => ({
      serverUrl: fields.serverUrl.value,
      serverToken: fields.serverToken.value,
      vaultKey: fields.vaultKey.value,
    }),
  };

  const resumed = resumeInterruptedChange();

  return {
    openSettings,
    closeSettings,
    saveSettings,
    isSettingsOpen,
    trapFocus,
    pairingAdapter,
    accessCardAdapter,
    /** Settles when an interrupted change found at start is finished (true) or there was none. */
    resumed,
  };
}
