// The update policy: when to check, download, wait for a safe moment, count down and restart.
// Created unsupported (this desktop edition) it stays in "unsupported", starts no timers and
// calls nothing; the other paths run where the platform has an in-app update.

import { compareVersions } from './versions.js';

export const FIRST_CHECK_MS = 10_000;
export const CHECK_INTERVAL_MS = 21_600_000;
export const RETRY_DELAY_MS = 900_000;
export const RETRY_LIMIT = 3;
export const COUNTDOWN_SECONDS = 15;
export const LONG_WAIT_MS = 30_000;
export const TICK_MS = 1_000;

const LOCKED_PHASES = new Set(['installing', 'restarting']);
// Failures after which an offered version is no longer installed without being asked.
const NO_AUTOMATIC_AFTER = new Set(['save_failed', 'install_failed', 'restart_failed', 'intent_save_failed']);

/** The first reason that holds an install back, or null. */
export function updateBlockReason(safety) {
  if (!safety?.ready) return 'not_ready';
  if (safety.recording) return 'recording';
  if (safety.transferBusy) return 'transfer';
  if (safety.saving) return 'saving';
  if (safety.syncing) return 'syncing';
  if (safety.importBusy) return 'importing';
  if (safety.dialogOpen) return 'dialog';
  if (safety.recentInput) return 'editing';
  return null;
}

function initialState(supported, platform, autoUpdate) {
  return {
    phase: supported ? 'idle' : 'unsupported',
    platform,
    currentVersion: null,
    version: null,
    notes: '',
    available: false,
    downloadReady: false,
    downloaded: 0,
    total: 0,
    countdownSeconds: null,
    blockedReason: null,
    errorCode: null,
    autoUpdate,
    installIntent: null,
    maintenanceRequested: false,
    waitingSince: null,
    waitedMs: 0,
    waitDiagnostic: null,
    retryAttempts: 0,
    retryExhausted: false,
    intentSaving: false,
    pendingIntentUncertain: false,
  };
}

const NOT_WAITING = { waitingSince: null, waitedMs: 0, waitDiagnostic: null };

/**
 * @param {object} [options]
 * @param {boolean} [options.supported]
 * @param {string} [options.platform]
 * @param {{check: Function, download: Function, install: Function, setIntent: Function,
 *   relaunch: Function}} [options.transport]
 * @param {(options: {automatic: boolean}) => object} [options.getSafetyState]
 * @param {(options: {automatic: boolean, version: string}) => Promise<() => void>} [options.prepareRestart]
 * @param {boolean} [options.autoUpdate]
 * @param {(state: object) => void} [options.onState]
 * @param {() => number} [options.now]
 * @param {() => boolean} [options.isOnline]
 * @param {{setTimeout: Function, setInterval: Function}} [options.timers]
 */
export function createUpdateController(options = {}) {
  const {
    supported = true,
    platform = 'macos',
    transport = {},
    getSafetyState = () => ({ ready: false }),
    prepareRestart = async () => () => {},
    onState = () => {},
    now = () => Date.now(),
    isOnline = () => true,
    timers = globalThis,
  } = options;
  const state = initialState(supported, platform, options.autoUpdate ?? true);

  let operation = null; // the running check, download or install sequence
  let ticking = false;
  let started = false;
  let intent = null; // {kind, version, generation, stored}
  let generation = 0;
  let countdownDueAt = null;
  let installed = false;
  let checkRetries = 0;
  let downloadRetries = 0;
  let nextAutomaticAt = 0;
  const postponed = new Set();
  const noAutomatic = new Set();
  let intentWrites = Promise.resolve();
  let intentWritesPending = 0;

  const snapshot = () => ({ ...state });

  function set(patch) {
    let changed = false;
    for (const [key, value] of Object.entries(patch)) {
      if (state[key] !== value) {
        state[key] = value;
        changed = true;
      }
    }
    if (changed) onState(snapshot());
  }

  const setIntentState = (next) => {
    intent = next;
    set({ installIntent: next ? next.kind : null });
  };

  const retryState = (attempts) => ({ retryAttempts: attempts, retryExhausted: attempts >= RETRY_LIMIT });

  function resetRetries() {
    checkRetries = 0;
    downloadRetries = 0;
    set(retryState(0));
  }

  function safetyReason(automatic) {
    try {
      const safety = getSafetyState({ automatic });
      return { reason: updateBlockReason(safety), recentInput: Boolean(safety?.recentInput) };
    } catch {
      return { reason: 'safety_unavailable', recentInput: false };
    }
  }

  function isValid(candidate) {
    if (!candidate || candidate !== intent || candidate.generation !== generation) return false;
    if (candidate.version !== state.version) return false;
    if (candidate.kind === 'manual') return true;
    return state.autoUpdate && !postponed.has(candidate.version) && !noAutomatic.has(candidate.version);
  }

  /** Stored-request writes reach the native side in call order. */
  function writeIntent(version, kind) {
    intentWritesPending += 1;
    set({ intentSaving: true });
    const write = intentWrites.then(() => transport.setIntent?.({ version, intent: kind }));
    intentWrites = write.catch(() => {});
    return write.finally(() => {
      intentWritesPending -= 1;
      if (intentWritesPending === 0) set({ intentSaving: false });
    });
  }

  /** Stores an intent natively once; a failure ends in "intent_save_failed". */
  async function storeIntent(candidate) {
    if (candidate.stored) return true;
    try {
      await writeIntent(candidate.version, candidate.kind);
      candidate.stored = true;
      return true;
    } catch {
      await fail('intent_save_failed');
      return false;
    }
  }

  async function clearStoredIntent(version) {
    try {
      await writeIntent(version, null);
      set({ pendingIntentUncertain: false });
      return true;
    } catch {
      set({ phase: 'error', errorCode: 'intent_clear_failed', pendingIntentUncertain: true });
      return false;
    }
  }

  async function fail(errorCode, { afterInstall = false } = {}) {
    if (NO_AUTOMATIC_AFTER.has(errorCode) && state.version) noAutomatic.add(state.version);
    countdownDueAt = null;
    const dropped = intent;
    setIntentState(null);
    set({
      phase: afterInstall ? 'restart-required' : 'error',
      errorCode,
      countdownSeconds: null,
      maintenanceRequested: false,
      ...NOT_WAITING,
    });
    if (dropped?.stored) await clearStoredIntent(dropped.version);
  }

  function enterWaiting(reason, recentInput) {
    countdownDueAt = null;
    const waitingSince = state.waitingSince ?? now();
    const waitedMs = Math.max(0, now() - waitingSince);
    set({
      phase: 'waiting',
      blockedReason: reason,
      countdownSeconds: null,
      waitingSince,
      waitedMs,
      waitDiagnostic: waitedMs >= LONG_WAIT_MS ? 'long_wait' : null,
      maintenanceRequested:
        intent?.kind === 'manual' || ((reason === 'syncing' || reason === 'importing') && !recentInput),
    });
  }

  /** Runs one operation at a time; a call during one answers the running one. */
  function exclusive(body) {
    if (operation) return operation;
    operation = (async () => {
      try {
        await body();
      } finally {
        operation = null;
      }
      return snapshot();
    })();
    return operation;
  }

  async function runDownload() {
    set({ phase: 'downloading', downloaded: 0, total: 0, errorCode: null });
    try {
      const answer = await transport.download({
        onProgress: ({ downloaded, total }) =>
          set({ downloaded: Math.max(0, downloaded ?? 0), total: Math.max(0, total ?? 0) }),
      });
      if (answer?.requiresSystemConfirmation) return true;
    } catch {
      downloadRetries += 1;
      nextAutomaticAt = now() + RETRY_DELAY_MS;
      set(retryState(downloadRetries));
      await fail('download_failed');
      return false;
    }
    downloadRetries = 0;
    set({ phase: 'ready', downloadReady: true, ...retryState(0) });
    return true;
  }

  async function restoreStoredIntent(pending) {
    const kind = pending?.intent ?? pending;
    if ((kind !== 'manual' && kind !== 'automatic') || !state.downloadReady) return;
    if (kind === 'automatic' && !state.autoUpdate) {
      await clearStoredIntent(state.version);
      return;
    }
    setIntentState({ kind, version: state.version, generation, stored: true });
  }

  async function runCheck() {
    set({ phase: 'checking', errorCode: null });
    let answer;
    try {
      answer = await transport.check();
    } catch {
      checkRetries += 1;
      nextAutomaticAt = now() + RETRY_DELAY_MS;
      set(retryState(checkRetries));
      await fail('check_failed');
      return;
    }
    checkRetries = 0;
    nextAutomaticAt = now() + CHECK_INTERVAL_MS;
    const currentVersion = answer?.currentVersion ?? state.currentVersion;
    const offered = answer?.available === true && compareVersions(answer.version, currentVersion) > 0;
    if (!offered) {
      set({
        phase: 'current',
        currentVersion,
        version: currentVersion,
        notes: '',
        available: false,
        downloadReady: false,
        ...retryState(downloadRetries),
      });
      return;
    }
    const downloadReady = answer.downloadReady === true;
    set({
      phase: downloadReady ? 'ready' : 'available',
      currentVersion,
      version: String(answer.version),
      notes: String(answer.notes ?? ''),
      available: true,
      downloadReady,
      ...retryState(downloadRetries),
    });
    await restoreStoredIntent(answer.pendingIntent);
    if (state.autoUpdate && !downloadReady && platform !== 'android') await runDownload();
  }

  async function check({ manual = false } = {}) {
    if (!supported) return snapshot();
    if (operation) return operation;
    if (state.phase === 'countdown' || intent || state.pendingIntentUncertain || installed) return snapshot();
    if (manual) resetRetries();
    else if (checkRetries >= RETRY_LIMIT || now() < nextAutomaticAt || !isOnline()) return snapshot();
    await exclusive(runCheck);
    if (intent?.kind === 'manual') return requestInstall();
    await countdownRule();
    return snapshot();
  }

  async function countdownRule() {
    if (!supported || operation || countdownDueAt !== null) return;
    if (state.phase !== 'ready' && state.phase !== 'waiting') return;
    if (!state.autoUpdate || !state.downloadReady || state.pendingIntentUncertain || installed) return;
    if (postponed.has(state.version) || noAutomatic.has(state.version)) return;
    if (intent?.kind === 'manual') return;
    if (!intent || intent.version !== state.version) {
      setIntentState({ kind: 'automatic', version: state.version, generation, stored: false });
    }
    const current = intent;
    if (!(await storeIntent(current)) || !isValid(current)) return;
    const { reason, recentInput } = safetyReason(true);
    if (reason) {
      enterWaiting(reason, recentInput);
      return;
    }
    countdownDueAt = now() + COUNTDOWN_SECONDS * 1000;
    set({
      phase: 'countdown',
      countdownSeconds: COUNTDOWN_SECONDS,
      maintenanceRequested: true,
      blockedReason: null,
      ...NOT_WAITING,
    });
  }

  async function installSequence(automatic) {
    const current = intent;
    if (platform === 'android') {
      set({ phase: 'installing' });
      try {
        await transport.install({ version: current.version });
      } catch {
        await fail('install_failed');
        return;
      }
      setIntentState(null);
      set({ phase: 'system-confirmation' });
      return;
    }
    if (!state.downloadReady && !(await runDownload())) return;
    if (!isValid(current) || !(await storeIntent(current))) return;
    const first = safetyReason(automatic);
    if (first.reason) return enterWaiting(first.reason, first.recentInput);
    countdownDueAt = null;
    set({ phase: 'preparing', maintenanceRequested: true, countdownSeconds: null, blockedReason: null, ...NOT_WAITING });
    let release;
    try {
      release = await prepareRestart({ automatic, version: current.version });
    } catch {
      release = null;
    }
    if (typeof release !== 'function') {
      await fail('save_failed');
      return;
    }
    try {
      if (!isValid(current)) {
        set({ phase: 'ready', maintenanceRequested: false });
        return;
      }
      const second = safetyReason(automatic);
      if (second.reason) return enterWaiting(second.reason, second.recentInput);
      set({ phase: 'installing' });
      try {
        await transport.install({ version: current.version });
      } catch {
        await fail('install_failed');
        return;
      }
      installed = true;
      setIntentState(null);
      set({ phase: 'restarting' });
      try {
        await transport.relaunch();
      } catch {
        await fail('restart_failed', { afterInstall: true });
      }
    } finally {
      release();
    }
  }

  async function requestInstall({ automatic = false } = {}) {
    if (!supported || !state.available || operation || installed) return operation ?? snapshot();
    if (LOCKED_PHASES.has(state.phase) || state.pendingIntentUncertain) return snapshot();
    const kind = automatic ? 'automatic' : 'manual';
    if (automatic && (!state.autoUpdate || postponed.has(state.version) || noAutomatic.has(state.version)))
      return snapshot();
    if (!automatic) resetRetries();
    if (!intent || intent.version !== state.version || (kind === 'manual' && intent.kind === 'automatic')) {
      setIntentState({ kind, version: state.version, generation, stored: false });
    }
    return exclusive(() => installSequence(automatic));
  }

  async function cancelPendingInstall() {
    if (!supported) return snapshot();
    if (state.pendingIntentUncertain) {
      if (await clearStoredIntent(state.version)) {
        set({ phase: state.downloadReady ? 'ready' : 'idle', errorCode: null });
      }
      return snapshot();
    }
    if ((state.phase !== 'waiting' && state.phase !== 'countdown') || LOCKED_PHASES.has(state.phase))
      return snapshot();
    generation += 1;
    if (state.version) postponed.add(state.version);
    const dropped = intent;
    countdownDueAt = null;
    setIntentState(null);
    set({
      phase: 'ready',
      blockedReason: 'postponed',
      countdownSeconds: null,
      maintenanceRequested: false,
      ...NOT_WAITING,
    });
    if (dropped?.stored) await clearStoredIntent(dropped.version);
    return snapshot();
  }

  function setAutomaticUpdates(flag) {
    const on = flag !== false;
    generation += 1;
    set({ autoUpdate: on });
    if (on || intent?.kind !== 'automatic' || LOCKED_PHASES.has(state.phase)) return;
    const dropped = intent;
    countdownDueAt = null;
    setIntentState(null);
    if (state.phase === 'waiting' || state.phase === 'countdown') {
      set({ phase: 'ready', countdownSeconds: null, maintenanceRequested: false, blockedReason: null, ...NOT_WAITING });
    }
    if (dropped.stored) void clearStoredIntent(dropped.version);
  }

  async function tickOnce() {
    if (operation) return;
    if (intent?.kind === 'manual') {
      await requestInstall();
      return;
    }
    const retryable = state.errorCode === 'check_failed' || state.errorCode === 'download_failed';
    if (state.phase === 'error' && retryable) {
      const retries = state.errorCode === 'check_failed' ? checkRetries : downloadRetries;
      if (retries < RETRY_LIMIT && now() >= nextAutomaticAt && isOnline()) {
        if (state.errorCode === 'check_failed') await check();
        else if (await exclusive(runDownload).then(() => state.downloadReady)) await countdownRule();
      }
      return;
    }
    if (state.phase === 'available' && state.autoUpdate) {
      await exclusive(runDownload);
      await countdownRule();
      return;
    }
    if (countdownDueAt === null) {
      await countdownRule();
      return;
    }
    if (!state.autoUpdate || postponed.has(state.version)) {
      countdownDueAt = null;
      set({ phase: 'ready', countdownSeconds: null, maintenanceRequested: false });
      return;
    }
    const { reason, recentInput } = safetyReason(true);
    if (reason) {
      enterWaiting(reason, recentInput);
      return;
    }
    const seconds = Math.max(0, Math.ceil((countdownDueAt - now()) / 1000));
    set({ countdownSeconds: seconds });
    if (seconds === 0) {
      countdownDueAt = null;
      await exclusive(() => installSequence(true));
    }
  }

  /** One tick at a time; a tick that finds one running does nothing. */
  async function tick() {
    if (ticking || !supported) return;
    ticking = true;
    try {
      await tickOnce();
    } finally {
      ticking = false;
    }
  }

  function start() {
    if (!supported || started || platform === 'android') return;
    started = true;
    const automaticCheck = () => void check().catch(() => {});
    timers.setTimeout(automaticCheck, FIRST_CHECK_MS);
    timers.setInterval(automaticCheck, CHECK_INTERVAL_MS);
    timers.setInterval(() => void tick().catch(() => {}), TICK_MS);
  }

  return {
    check,
    requestInstall,
    cancelPendingInstall,
    setAutomaticUpdates,
    start,
    getState: snapshot,
    /** The 1 s step, for tests that drive the clock themselves. */
    tick,
  };
}

/**
 * The controller for the running platform: in-app updates exist inside the shell on a Mac or
 * Android only.
 * @param {{insideShell: boolean, updatePlatform: string}} flags
 * @param {object} options the application's options, passed through
 */
export function createAppUpdater(flags, options) {
  const platform = flags.updatePlatform;
  return createUpdateController({
    ...options,
    supported: flags.insideShell && (platform === 'macos' || platform === 'android'),
    platform,
    isOnline: () => globalThis.navigator?.onLine !== false,
    timers: globalThis,
  });
}
