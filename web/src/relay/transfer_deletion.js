// Deleting a relay file or a recording: the request is stored on the record at once, then passes
// (one per id at a time, retried on the dialog's tick) stop every transfer of it, make sure the
// relay no longer keeps it, and only then clean the local copies. The user's original file, a
// finished note and a copy saved elsewhere are never touched. Also the texts of a card under
// deletion and the dialog's render hold, which keeps a card under the pointer from being rebuilt
// between press and click.

import { vaultIdForKey } from '../vault/vault_key.js';
import { isLocalOnlyRecord } from './processor_presence.js';
import { deleteStatusTexts, fillText } from './relay_texts.js';
import { checkTransferId, isTransferId, transferError } from './relay_shape.js';
import {
  controlRecordingProcessing,
  createTransferClient,
  openTransferItem,
  transferBaseUrl,
} from './transfer_client.js';

const WAIT_RETRY_MS = 4000;
const FAILURE_RETRY_MS = [5000, 30_000];
const MAX_UNFORCED_ATTEMPTS = 3;
const DELETABLE_KINDS = ['transfer', 'recording'];
const DELETE_ERROR_CODE = /^(recording_|transfer_|native_|upload_|download_)[a-z0-9_]{1,65}$/;
const SETTINGS_CODES = new Set([
  'transfer_http_401',
  'transfer_http_403',
  'transfer_not_configured',
]);

const invalidKind = () => transferError('recording_delete_invalid', '此材料不能通过这个入口删除。');
const otherScope = () =>
  transferError(
    'transfer_scope_changed',
    '这份材料属于原同步空间。请回到原空间后继续删除，未改动原文件。',
  );

/** @param {any} record */
export function isDeletePending(record) {
  return record?.localDeleteRequested === true && record.localDeleteState !== 'complete';
}

/** @param {any} failure */
export function deleteErrorCode(failure) {
  const code = failure?.code;
  return typeof code === 'string' && DELETE_ERROR_CODE.test(code)
    ? code
    : 'transfer_delete_unconfirmed';
}

/** A relay failure that says the item is gone for good. */
export const isGoneFailure = (error) => error?.status === 410 && error?.code === 'transfer_expired';

/** The retry time after a record's nth failed attempt: 5 s, 30 s, then none. */
export const failureRetryAt = (attempts, now) =>
  attempts <= FAILURE_RETRY_MS.length ? now + FAILURE_RETRY_MS[attempts - 1] : null;

/**
 * Whether the settings still reach the record's relay scope; a record that never came near the
 * relay belongs to no scope.
 * @param {any} record
 * @param {any} config
 */
async function hasRecordScope(record, config) {
  if (!config?.serverUrl || !config.serverToken || !config.vaultKey) return false;
  try {
    return (
      record.vaultId === (await vaultIdForKey(config.vaultKey)) &&
      record.destination === transferBaseUrl(config)
    );
  } catch {
    return false;
  }
}

const neverNearRelay = (record) =>
  !record.vaultId &&
  !record.destination &&
  !record.encryptedMetadata &&
  record.remoteInitializationAttempted !== true;

/**
 * @param {object} options
 * @param {any} options.store the transfer store
 * @param {() => any} options.getConfig
 * @param {(config: any) => unknown} options.assertScope
 * @param {(record: any, config: any) => Promise<{transportStopped?: boolean} | void>} options.stop
 * @param {(record: any, config: any) => Promise<void>} options.cleanup
 * @param {typeof fetch} [options.fetchImpl]
 * @param {() => number} [options.now]
 * @param {() => string} [options.uuid]
 * @param {() => void} [options.onChange]
 * @param {() => boolean} [options.isOnline]
 * @param {string[]} [options.kinds]
 */
export function createTransferDeletion({
  store,
  getConfig,
  assertScope,
  stop,
  cleanup,
  fetchImpl,
  now = Date.now,
  uuid = () => globalThis.crypto.randomUUID(),
  onChange = () => {},
  isOnline = () => true,
  kinds = DELETABLE_KINDS,
}) {
  const running = new Map();
  const allowedKind = (kind) => kinds.includes(kind) && DELETABLE_KINDS.includes(kind);

  async function checkRecordScope(record, config) {
    if (neverNearRelay(record)) return;
    if (!(await hasRecordScope(record, config))) throw otherScope();
    await assertScope(config);
  }

  // Every write keeps the record on the deletion's side of the store's delete rule.
  async function mark(id, fields) {
    await store.patchTransfer(id, {
      ...fields,
      localDeleteRequested: true,
      localState: 'cancelled',
      submitRequested: false,
      userPaused: true,
    });
    onChange();
  }

  async function confirmServerDelete(record, config) {
    const { request } = createTransferClient({ config, fetchImpl });
    const recording = record.kind === 'recording';
    const mismatchCode = recording
      ? 'recording_delete_identity_mismatch'
      : 'transfer_delete_identity_mismatch';
    const mismatch = (message) => transferError(mismatchCode, message);
    const sameItem = (item) =>
      item.id === record.id &&
      item.kind === record.kind &&
      item.encryptedMetadata === record.encryptedMetadata;
    const check = () => checkRecordScope(record, config);

    async function fetchItem() {
      await check();
      let answer;
      try {
        answer = await request('GET', `/${record.id}`);
      } catch (error) {
        if (!isGoneFailure(error)) throw error;
        await check();
        return { gone: true };
      }
      await check();
      const item = await openTransferItem(answer?.item, config.vaultKey);
      if (!record.encryptedMetadata || !sameItem(item)) {
        throw mismatch('云端材料与本机原任务不一致，未删除。');
      }
      return { item };
    }

    let found;
    try {
      found = await fetchItem();
    } catch (error) {
      if (error?.status !== 404) throw error;
      found = await registerUnknown();
    }
    if (found.canonicalSkipped) return found;

    async function registerUnknown() {
      if (!record.encryptedMetadata) {
        throw transferError(
          'transfer_delete_descriptor_missing',
          '原任务的云端身份尚未确认，已停止上传并保留本机副本，请稍后重试删除。',
        );
      }
      await check();
      const descriptor = {
        id: record.id,
        kind: record.kind,
        byteLength: record.byteLength,
        chunkSize: record.chunkSize,
        chunkCount: record.chunkCount,
        encryptedMetadata: record.encryptedMetadata,
      };
      if (recording) descriptor.endedAt = record.endedAt;
      if (record.dedupToken) descriptor.dedupToken = record.dedupToken;
      let answer;
      try {
        answer = await request('POST', '', descriptor);
      } catch (error) {
        if (isGoneFailure(error)) return { gone: true };
        throw error;
      }
      await check();
      if (answer?.duplicate === true) {
        const receiptId = answer.receipt?.id;
        if (
          !isTransferId(receiptId) ||
          !recording ||
          !record.dedupToken ||
          answer.dedupVersion !== 1 ||
          receiptId === record.id
        ) {
          throw mismatch('录音去重回执无法确认，原材料保留。');
        }
        return { canonicalSkipped: true, canonicalId: receiptId };
      }
      const item = await openTransferItem(answer?.item, config.vaultKey);
      if (!sameItem(item)) throw mismatch('云端初始化回执不一致，原材料保留。');
      return { item };
    }

    await check();
    if (found.gone) return { gone: true };
    const { item } = found;
    if (!recording) {
      await mark(record.id, { localDeleteState: 'requesting_server' });
      await check();
      try {
        await request('DELETE', `/${record.id}`);
      } catch (error) {
        if (isGoneFailure(error)) return { gone: true };
        throw error;
      }
    } else {
      if (item.processingVersion !== 2) {
        throw transferError(
          'recording_controls_unavailable',
          '云端尚不支持安全删除录音，上传已停止，原材料保留。',
        );
      }
      if (item.deleteRequested !== true) {
        const stored = (await store.getTransfer(record.id))?.localDeleteRequest;
        const localDeleteRequest =
          stored?.controlRevision === item.controlRevision && typeof stored.requestId === 'string'
            ? stored
            : { requestId: uuid(), controlRevision: item.controlRevision };
        await mark(record.id, { localDeleteRequest, localDeleteState: 'requesting_server' });
        await check();
        // A gone control is no confirmation: it fails the pass, and the item's own answer in
        // the next pass settles it.
        await controlRecordingProcessing({
          item,
          action: 'delete',
          requestId: localDeleteRequest.requestId,
          config,
          fetchImpl,
        });
      }
    }
    const again = await fetchItem();
    return again.gone ? { gone: true } : { waitingServer: true };
  }

  async function runDeletion(id, { force = false } = {}) {
    let record = await store.getTransfer(id);
    if (record && !allowedKind(record.kind)) throw invalidKind();
    if (!isDeletePending(record)) return { complete: record?.localDeleteState === 'complete' };
    if (!force) {
      const nextAt = record.localDeleteNextAt;
      if ((record.localDeleteAttempts ?? 0) >= MAX_UNFORCED_ATTEMPTS) return { deferred: true };
      if (Number.isFinite(nextAt) && nextAt > now()) return { deferred: true };
    } else {
      await mark(id, {
        localDeleteAttempts: 0,
        localDeleteLastError: null,
        localDeleteNextAt: null,
      });
    }
    try {
      const config = await getConfig();
      await checkRecordScope(record, config);
      await mark(id, { localDeleteState: 'stopping', localDeleteLastError: null });
      const stopped = (await stop(record, config))?.transportStopped !== false;
      record = await store.getTransfer(id);
      if (!isDeletePending(record)) return { complete: record?.localDeleteState === 'complete' };
      await checkRecordScope(record, config);
      let confirmation = {};
      if (!isLocalOnlyRecord(record)) {
        if (!isOnline()) {
          await mark(id, {
            localDeleteState: stopped ? 'waiting_network' : 'stopping',
            localDeleteNextAt: now() + WAIT_RETRY_MS,
            localDeleteLastError: null,
          });
          return { pending: true, waitingNetwork: true, transportStopped: stopped };
        }
        confirmation = await confirmServerDelete(record, config);
      }
      const waitingServer = confirmation.waitingServer === true;
      if (waitingServer || !stopped) {
        await mark(id, {
          localDeleteState: waitingServer ? 'waiting_server' : 'stopping',
          localDeleteNextAt: now() + WAIT_RETRY_MS,
          localDeleteLastError: null,
        });
        return { pending: true, waitingServer, transportStopped: stopped };
      }
      await checkRecordScope(record, config);
      await mark(id, { localDeleteState: 'cleaning', localDeleteNextAt: null });
      await cleanup(await store.getTransfer(id), config);
      await checkRecordScope(record, config);
      const canonicalSkipped = confirmation.canonicalSkipped === true;
      await mark(id, {
        status: 'deleted',
        localDeleteState: 'complete',
        localDeleteNextAt: null,
        localDeleteLastError: null,
        localCleanedAt: now(),
        sourceRecordingId: null,
        sourceNativeHandle: null,
        downloadChunks: [],
        downloadPendingHandle: null,
        downloadOutputHandle: null,
        downloadState: 'cancelled',
        ...(canonicalSkipped
          ? { localDeleteCanonicalSkipped: true, canonicalId: confirmation.canonicalId }
          : {}),
      });
      return { complete: true, canonicalSkipped };
    } catch (failure) {
      const current = await store.getTransfer(id).catch(() => null);
      if (isDeletePending(current)) {
        const attempts = (current.localDeleteAttempts ?? 0) + 1;
        await mark(id, {
          localDeleteState: 'blocked',
          localDeleteAttempts: attempts,
          localDeleteNextAt: failureRetryAt(attempts, now()),
          localDeleteLastError: deleteErrorCode(failure),
        }).catch(() => {});
      }
      throw failure;
    }
  }

  /**
   * @param {string} id
   * @param {{force?: boolean}} [options]
   */
  function resume(id, options = {}) {
    try {
      checkTransferId(id);
    } catch (error) {
      return Promise.reject(error);
    }
    const present = running.get(id);
    if (present) return present;
    const pass = Promise.resolve().then(() => runDeletion(id, options));
    running.set(id, pass);
    onChange();
    pass
      .finally(() => {
        running.delete(id);
        onChange();
      })
      .catch(() => {});
    return pass;
  }

  /** @param {any} given */
  async function request(given) {
    const id = checkTransferId(given?.id);
    const stored = await store.getTransfer(id);
    const record = stored ?? given;
    if (!allowedKind(record.kind)) throw invalidKind();
    await checkRecordScope(record, await getConfig());
    if (record.localDeleteRequested !== true) {
      await store.patchTransfer(id, {
        ...(stored ? {} : given),
        localDeleteRequested: true,
        localDeleteState: 'stopping',
        localDeleteOriginalState: record.localState ?? null,
        localDeleteAttempts: 0,
        localDeleteRequestedAt: now(),
        localState: 'cancelled',
        userPaused: true,
        submitRequested: false,
      });
      onChange();
    }
    return resume(id, { force: true });
  }

  async function resumeDue() {
    const records = await store.listTransfers();
    for (const record of records) {
      if (!isDeletePending(record) || !allowedKind(record.kind)) continue;
      if ((record.localDeleteAttempts ?? 0) >= MAX_UNFORCED_ATTEMPTS) continue;
      const nextAt = record.localDeleteNextAt;
      if (Number.isFinite(nextAt) && nextAt > now()) continue;
      resume(record.id).catch(() => {});
    }
  }

  return {
    request,
    resume,
    has: (id) => running.has(id),
    get size() {
      return running.size;
    },
    resumeDue,
  };
}

/**
 * The lines of a card whose record is being deleted.
 * @param {any} record
 * @param {{running?: boolean, submitting?: boolean, online?: boolean}} [options]
 * @returns {{label: string, detail: string, retry: boolean}}
 */
export function deleteStatusText(
  record,
  { running = false, submitting = false, online = true } = {},
) {
  const t = deleteStatusTexts;
  const recording = record?.kind === 'recording';
  const state = record?.localDeleteState;
  if (submitting && record?.localDeleteRequested !== true) {
    return { label: t.saving, detail: online ? t.savingOnline : t.savingOffline, retry: false };
  }
  if (!online && state !== 'cleaning') {
    return { label: t.offline, detail: t.offlineDetail, retry: !running };
  }
  if (state === 'blocked') {
    const code = record.localDeleteLastError;
    let detail = t.blockedOther;
    if (code === 'transfer_scope_changed') {
      detail = fillText(t.blockedScope, { what: recording ? t.recordingWord : t.fileWord });
    } else if (SETTINGS_CODES.has(code)) {
      detail = t.blockedSettings;
    }
    return {
      label: recording ? t.blockedRecording : t.blockedFile,
      detail,
      retry: !running,
    };
  }
  if (state === 'cleaning') return { label: t.cleaning, detail: t.cleaningDetail, retry: false };
  if (state === 'waiting_network') {
    return { label: t.waitingNetwork, detail: t.waitingNetworkDetail, retry: !running };
  }
  let label = t.confirming;
  if (state === 'stopping') label = recording ? t.stoppingRecording : t.stoppingFile;
  else if (recording && state === 'waiting_server') label = t.waitingServerRecording;
  return { label, detail: t.runningDetail, retry: false };
}

/**
 * @param {{render: () => void, setTimer?: typeof setTimeout, clearTimer?: typeof clearTimeout}} options
 */
export function createRenderHold({ render, setTimer = setTimeout, clearTimer = clearTimeout }) {
  const HOLD_MS = 2000;
  let active = null;
  let deferred = false;
  let holdTimer = null;
  let endTimer = null;

  function clearTimers() {
    if (holdTimer !== null) clearTimer(holdTimer);
    if (endTimer !== null) clearTimer(endTimer);
    holdTimer = null;
    endTimer = null;
  }

  function release() {
    clearTimers();
    active = null;
    if (deferred) {
      deferred = false;
      render();
    }
  }

  return {
    begin(token) {
      clearTimers();
      active = token;
      holdTimer = setTimer(release, HOLD_MS);
    },
    defer() {
      if (active === null) return false;
      deferred = true;
      return true;
    },
    end(token) {
      if (active === null || token !== active) return;
      if (endTimer !== null) clearTimer(endTimer);
      endTimer = setTimer(release, 0);
    },
    release,
  };
}

export { deleteStatusText as deletionStatusText };
