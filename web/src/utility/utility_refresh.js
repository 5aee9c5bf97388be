// How the relay dialog learns what changed: the local refresh reconciles the native queues and
// reloads the records of the current sync space; the remote refresh merges the server's list
// into them, cleans up what expired and checks the server's budget; the 1 s tick decides when
// each of them, the deletion retries, the upload admission and the download steps run.

import { TransferError } from '../native/transfer_error.js';
import { fillText } from '../relay/relay_texts.js';
import { nativeTransferScope } from '../relay/native_scope.js';
import { classifyTransferWork, remoteListSignature } from '../relay/poll_schedule.js';
import { isUploadEligible, recordNeedsPatch } from '../relay/task_scheduling.js';
import { createTransferClient, listRemoteTransfers } from '../relay/transfer_client.js';
import { vaultIdForKey } from '../vault/vault_key.js';
import { isBeingDeleted } from './card_model.js';
import { UtilityText } from './utility_texts.js';
import { setAttribute } from './utility_view.js';

const FRESH_PROGRESS_MS = 10_000;
const PEEK_INTERVAL_MS = 3000;
const NATIVE_REFRESH_MS = 1000;
const ADMISSION_INTERVAL_MS = 1000;
const BUDGET_INTERVAL_MS = 900_000;
const EMPTY_CLEANUP = Object.freeze({ checked: 0, cleaned: 0, blocked: 0 });
const LIVE_NATIVE = new Set(['queued', 'uploading', 'waiting_network']);
const LIVE_DOWNLOAD = new Set(['queued', 'downloading', 'waiting_network', 'verifying']);
const REVOKING_DOWNLOAD = new Set(['paused', 'blocked', 'cancelled', 'cancelling']);
const HIDDEN_STATES = new Set(['expired', 'capturing', 'cancelled']);
const RECORDING_ACTIVE = new Set(['starting', 'recording', 'paused', 'stopping']);

/**
 * The vault id and relay destination of a configuration: the vault id needs only the key, the
 * destination a full configuration. Either is null when it cannot be had.
 * @param {{serverUrl?: string, serverToken?: string, vaultKey?: string}} config
 */
export async function syncSpaceOf(config) {
  let vaultId = null;
  if (config?.vaultKey) vaultId = await vaultIdForKey(config.vaultKey).catch(() => null);
  let destination = null;
  try {
    destination = (await nativeTransferScope(config)).destination;
  } catch {
    destination = null;
  }
  return { vaultId, destination };
}

/**
 * The records the dialog lists: those of the current space that are still of interest.
 * @param {any[]} records
 * @param {{vaultId: string | null, destination: string | null}} space
 */
export function listedRecords(records, { vaultId, destination }) {
  return records.filter((record) => {
    if ((record.vaultId ?? null) !== vaultId) return false;
    if (record.destination && record.destination !== destination) return false;
    if (isBeingDeleted(record)) return true;
    if (record.expiryCleanupState === 'pending' || record.expiryCleanupState === 'blocked') {
      return true;
    }
    return (
      !HIDDEN_STATES.has(record.localState) &&
      record.status !== 'deleted' &&
      record.status !== 'expired'
    );
  });
}

/**
 * The progress a record shows when no local job reports it, or null.
 * @param {any} record
 * @param {number} now
 */
export function storedProgress(record, now) {
  const total = record.byteLength;
  const fresh = (at) => Number.isFinite(at) && now - at < FRESH_PROGRESS_MS;
  if (record.downloadState) {
    const state = record.downloadState;
    const finished = state === 'ready' || state === 'saved';
    let loaded = record.downloadLoaded ?? 0;
    if (finished) loaded = total;
    else if (state === 'downloading' && fresh(record.downloadProgressUpdatedAt)) {
      loaded = record.downloadTransferredLoaded ?? record.downloadLoaded ?? 0;
    }
    return { phase: finished ? 'completed' : state, loaded, total, direction: 'download' };
  }
  if (record.nativeOwned && record.localState === 'background_uploading') {
    const live = record.nativeState === 'uploading' && fresh(record.nativeProgressUpdatedAt);
    const loaded = live
      ? (record.nativeTransferredLoaded ?? record.nativeLoaded ?? 0)
      : (record.nativeLoaded ?? 0);
    return { phase: record.nativeState, loaded, total, direction: 'upload' };
  }
  if (record.encryptedMetadata && record.localState === 'pending') {
    let phase = 'queued';
    if (record.userPaused) phase = 'paused';
    else if (record.uploadRetryable === false) phase = 'blocked';
    else if (record.lastError) phase = 'waiting_network';
    return { phase, loaded: record.uploadLoaded ?? 0, total, direction: 'upload' };
  }
  return null;
}

/**
 * Whether a local record with the id of a server item belongs to another sync space.
 * @param {any} local
 * @param {{vaultId: string | null, destination: string | null}} space
 */
export function belongsElsewhere(local, { vaultId, destination }) {
  if (local.vaultId && local.vaultId !== vaultId) return true;
  if (local.destination && local.destination !== destination) return true;
  return !local.vaultId && Boolean(local.sourceRecordingId || local.sourceNativeHandle);
}

/**
 * Whether the local record is newer than the server item as far as processing controls go.
 * @param {any} local
 * @param {any} item
 */
export function localControlIsNewer(local, item) {
  const localRevision = local.controlRevision ?? 0;
  const remoteRevision = item.controlRevision ?? 0;
  if (localRevision > remoteRevision) return true;
  return (
    localRevision === remoteRevision &&
    Number.isFinite(local.updatedAt) &&
    Number.isFinite(item.updatedAt) &&
    local.updatedAt > item.updatedAt
  );
}

/**
 * The value a server item writes over its local record.
 * @param {any} local the stored record, or null
 * @param {any} item
 * @param {{vaultId: string | null, destination: string | null}} space
 */
export function mergedRemoteValue(local, item, { vaultId, destination }) {
  const value = { ...item, vaultId, destination };
  const pending = local?.pendingControl;
  if (pending && (pending.controlRevision ?? 0) < (item.controlRevision ?? 0)) {
    value.pendingControl = null;
  }
  value.localState = item.status === 'ready' ? 'uploaded' : local?.localState || 'remote_uploading';
  return value;
}

/**
 * @param {any} ctx the controller's shared context (see utility_controller.js)
 */
export function createUtilityRefresh(ctx) {
  const { state, env, flags } = ctx;

  const setStatus = (text) => ctx.setStatus(text);

  /** Some local work runs that reports or changes records by itself. */
  function localBusy() {
    return (
      ctx.jobs.current !== null ||
      ctx.jobs.unfinishedCount > 0 ||
      ctx.verifyQueue.size > 0 ||
      ctx.admissionQueue.size > 0 ||
      ctx.uploadQueue.size > 0 ||
      state.downloadsStarting.size > 0 ||
      state.controlsRunning.size > 0 ||
      state.deletingHere.size > 0
    );
  }

  function pollState() {
    return {
      visible: env.isVisible(),
      online: env.isOnline(),
      open: ctx.isOpen(),
      work: classifyTransferWork(state.listed, { localBusy: localBusy() }),
    };
  }

  const reportsOwnProgress = (id) =>
    (ctx.jobs.current !== null &&
      state.progressId === id &&
      state.progressDirection === 'upload') ||
    ctx.uploadQueue.has(id) ||
    ctx.verifyQueue.has(id);

  async function refreshLocalState() {
    const config = await ctx.deps.getConfig();
    if (flags.insideShell) {
      const uploads = await ctx.uploads.synchronize(config);
      const failures = uploads?.failures ?? [];
      state.unconfirmedReceipts = new Set(failures.map((failure) => failure.id).filter(Boolean));
      if (failures.length > 0) {
        state.lastReceiptText = fillText(UtilityText.receiptsUnconfirmed, { n: failures.length });
        setStatus(state.lastReceiptText);
      } else if (
        state.lastReceiptText !== null &&
        ctx.el.status.textContent === state.lastReceiptText
      ) {
        setStatus('');
      }
      const downloads = await ctx.downloads.synchronize(config);
      const downloadFailures = downloads?.failures ?? [];
      if (downloadFailures.length > 0) {
        setStatus(fillText(UtilityText.downloadsUnconfirmed, { n: downloadFailures.length }));
      }
    }
    const space = await syncSpaceOf(config);
    const records = await ctx.store.listTransfers();
    state.listed = listedRecords(records, space);

    const now = env.now();
    for (const record of state.listed) {
      if (
        REVOKING_DOWNLOAD.has(record.downloadState) &&
        !state.downloadsStarting.has(record.id) &&
        !ctx.admissionQueue.has(record.id)
      ) {
        ctx.saves.revoke(record.id);
      }
      if (reportsOwnProgress(record.id)) continue;
      const progress = storedProgress(record, now);
      if (progress !== null) ctx.tracker.observe({ id: record.id, ...progress });
    }

    let entries = [];
    try {
      entries = (await ctx.recorder.list()) ?? [];
    } catch {
      entries = [];
    }
    const byId = new Map(records.map((record) => [record.id, record]));
    state.recorderEntries = (Array.isArray(entries) ? entries : []).filter((entry) => {
      if (entry?.status === 'cancelled') return false;
      const record = byId.get(entry?.recordingId);
      if (!record) return true;
      if (isBeingDeleted(record) || record.status === 'deleted') return false;
      if (record.localState === 'cancelled') return false;
      if (record.vaultId && record.vaultId !== space.vaultId) return false;
      return !(record.destination && record.destination !== space.destination);
    });
    if (await ctx.hooks.reconcileRecordings?.(state.recorderEntries, records)) {
      state.listed = listedRecords(await ctx.store.listTransfers(), space);
    }

    if (flags.insideShell) {
      let shares = [];
      try {
        shares = await ctx.callNative('native_file_shared_list');
      } catch {
        shares = [];
      }
      state.shareEntries = Array.isArray(shares) ? shares : [];
      if (ctx.el.openTransfers)
        setAttribute(
          ctx.el.openTransfers,
          'aria-label',
          state.shareEntries.length > 0
            ? fillText(UtilityText.transfersWithShares, { n: state.shareEntries.length })
            : UtilityText.transfersLabel,
        );
    }
  }

  function renderAll() {
    ctx.view.renderUtilityList();
  }

  async function mergeRemote(remote, records, space) {
    const byId = new Map(records.map((record) => [record.id, record]));
    let collided = false;
    for (const item of remote) {
      const local = byId.get(item.id) ?? null;
      if (local && belongsElsewhere(local, space)) {
        collided = true;
        continue;
      }
      if (
        ctx.jobs.has(item.id) ||
        ctx.uploadQueue.has(item.id) ||
        ctx.verifyQueue.has(item.id) ||
        state.progressId === item.id ||
        state.controlsRunning.has(item.id)
      ) {
        continue;
      }
      if (local && localControlIsNewer(local, item)) continue;
      const value = mergedRemoteValue(local, item, space);
      if (recordNeedsPatch(local, value)) await ctx.store.patchTransfer(item.id, value);
    }
    if (collided) ctx.deps.showToast(UtilityText.crossSpace);

    const remoteById = new Map(remote.map((item) => [item.id, item]));
    for (const record of records) {
      if (record.localState !== 'duplicate') continue;
      if (record.vaultId !== space.vaultId || record.destination !== space.destination) continue;
      const canonical = remoteById.get(record.canonicalId);
      if (!canonical) continue;
      const value = {
        noteId: canonical.noteId,
        duplicateReceipt: {
          id: canonical.id,
          status: canonical.status,
          processingStatus: canonical.processingStatus,
          noteId: canonical.noteId,
          noteDeleted: false,
        },
      };
      if (recordNeedsPatch(record, value)) await ctx.store.patchTransfer(record.id, value);
    }
  }

  async function runExpiryCleanup(config, remoteIds) {
    const result = await ctx.jobs.run(
      async () => {
        const space = await syncSpaceOf(config);
        const records = await ctx.store.listTransfers();
        const ofSpace = records.filter(
          (record) => record.vaultId === space.vaultId && record.destination === space.destination,
        );
        const held = ofSpace.filter((record) => !remoteIds.has(record.id)).map((r) => r.id);
        for (const id of held) state.cleanupHeld.add(id);
        try {
          await ctx.assertTransferScope(config);
          return await ctx.expiryCleaner.clean(
            records.filter((record) => !isBeingDeleted(record)),
            config,
            remoteIds,
          );
        } finally {
          for (const id of held) state.cleanupHeld.delete(id);
        }
      },
      { quiet: true, key: 'expiry-cleanup' },
    );
    return result ?? EMPTY_CLEANUP;
  }

  async function checkBudget(config, key, manual) {
    if (!ctx.isOpen() || !env.isVisible()) return;
    const now = env.now();
    const due =
      manual ||
      state.budgetKey !== key ||
      state.budgetAt === null ||
      now < state.budgetAt ||
      now - state.budgetAt >= BUDGET_INTERVAL_MS;
    if (!due) return;
    state.budgetKey = key;
    state.budgetAt = now;
    let answer = null;
    try {
      answer = await createTransferClient({ config, fetchImpl: ctx.fetchImpl }).request(
        'GET',
        '/budget',
      );
    } catch {
      answer = null;
    }
    await ctx.assertTransferScope(config);
    const budget = ctx.el.budget;
    if (answer?.budget?.enforced === false) {
      budget.textContent = UtilityText.budgetOff;
      budget.hidden = false;
    } else {
      budget.textContent = '';
      budget.hidden = true;
    }
  }

  async function refreshRemoteList({ automatic = false, manual = false } = {}) {
    if (!(automatic && state.lastRemoteStart !== 0)) ctx.schedule.wake();
    if (state.pausingForUpdate) return;
    if (state.remoteRunning) {
      if (manual) state.again = true;
      return;
    }
    state.remoteRunning = true;
    let token = null;
    let succeeded = false;
    let changed = false;
    try {
      await refreshLocalState();
      renderAll();
      const config = await ctx.requireTransferConfig();
      if (!env.isOnline()) {
        setStatus(UtilityText.offline);
        return;
      }
      const space = await syncSpaceOf(config);
      const key = JSON.stringify([space.destination, space.vaultId]);
      if (key !== state.remoteKey) {
        state.remoteKey = key;
        state.remoteSignature = null;
        ctx.schedule.reset();
        state.budgetKey = null;
        state.budgetAt = null;
        ctx.el.budget.hidden = true;
      }
      const poll = pollState();
      if (!poll.visible || (!manual && !ctx.schedule.due(poll))) return;
      token = ctx.schedule.begin();
      state.lastRemoteStart = env.now();

      const remote = await listRemoteTransfers({ config, fetchImpl: ctx.fetchImpl });
      await ctx.assertTransferScope(config);
      const records = await ctx.store.listTransfers();
      await mergeRemote(remote, records, space);
      const cleanup = await runExpiryCleanup(config, new Set(remote.map((item) => item.id)));
      await refreshLocalState();
      renderAll();

      const signature = remoteListSignature(remote);
      changed = signature !== state.remoteSignature;
      state.remoteSignature = signature;
      succeeded = true;
      if (ctx.el.progress.hidden) {
        setStatus(
          cleanup.blocked > 0
            ? fillText(UtilityText.updatedBlocked, { n: cleanup.blocked })
            : UtilityText.updated,
        );
      }
      await checkBudget(config, key, manual);
    } catch (error) {
      succeeded = false;
      setStatus(error instanceof TransferError ? error.message : UtilityText.refreshFailed);
    } finally {
      if (token !== null) ctx.schedule.settle(token, { changed, failed: !succeeded });
      state.remoteRunning = false;
      if (state.again) {
        state.again = false;
        if (!state.pausingForUpdate) refreshRemoteList({ manual: true });
      }
    }
  }

  const hasLiveNativeWork = () =>
    state.listed.some(
      (record) => LIVE_NATIVE.has(record.nativeState) || LIVE_DOWNLOAD.has(record.downloadState),
    );

  async function tickBody() {
    if (flags.insideShell && env.now() - state.lastPeek >= PEEK_INTERVAL_MS) {
      ctx.hooks.peekDrops?.();
    }
    const wasActive = RECORDING_ACTIVE.has(state.recorderStatus?.status);
    try {
      state.recorderStatus = await ctx.recorder.status();
    } catch {
      // An unanswered status keeps the previous one; this edition answers none.
    }
    if (wasActive && !RECORDING_ACTIVE.has(state.recorderStatus?.status)) {
      state.lastRemoteStart = 0;
      state.nextAdmission = 0;
    }
    ctx.view.renderRecordingControls();

    await ctx.deletion.resumeDue().catch(() => {});

    if (state.lastRemoteStart === 0) ctx.schedule.wake();
    if (ctx.schedule.due(pollState())) refreshRemoteList({ automatic: true });

    const open = ctx.isOpen();
    if (
      flags.insideShell &&
      open &&
      env.now() - state.lastLocalRefresh >= NATIVE_REFRESH_MS &&
      hasLiveNativeWork()
    ) {
      state.lastLocalRefresh = env.now();
      await refreshLocalState().catch(() => {});
      renderAll();
    } else if (
      open &&
      (ctx.jobs.registeredCount > 0 ||
        state.listed.some(
          (record) => record.localState === 'pending' || ctx.uploadQueue.has(record.id),
        ))
    ) {
      await refreshLocalState().catch(() => {});
      renderAll();
    }

    if (env.isOnline() && env.now() >= state.nextAdmission) {
      state.nextAdmission = env.now() + ADMISSION_INTERVAL_MS;
      const config = await ctx.deps.getConfig();
      if (config.serverUrl && config.serverToken && config.vaultKey && ctx.hooks.submitUpload) {
        for (const record of state.listed) {
          if (
            isBeingDeleted(record) ||
            state.confirming.has(record.id) ||
            !isUploadEligible(record, { now: env.now(), online: env.isOnline() }) ||
            ctx.uploadQueue.has(record.id) ||
            state.uploadsToggling.has(record.id)
          ) {
            continue;
          }
          ctx.jobs
            .run((signal) => ctx.hooks.submitUpload(record.id, config, signal), {
              quiet: true,
              key: record.id,
            })
            .catch(() => {});
        }
      }
    }

    if (flags.insideShell) await ctx.hooks.advanceDownloads?.(await ctx.deps.getConfig());
  }

  async function utilityTick() {
    if (
      !state.ready ||
      state.pausingForUpdate ||
      state.updateCountdown ||
      state.tickRunning ||
      !env.isVisible()
    ) {
      return;
    }
    state.tickRunning = true;
    try {
      await tickBody();
    } catch {
      // The next tick tries again.
    } finally {
      state.tickRunning = false;
    }
  }

  return { refreshLocalState, refreshRemoteList, utilityTick, pollState, localBusy };
}
