// Inside the shell the native upload queue sends sealed files; this keeps the interface's record
// of each in step with what the queue reports, and finishes a completed upload exactly once:
// the server item checked, the staged chunks deleted, the source file discarded, then the
// acknowledgement that takes the task off the queue's list. A failure before the acknowledgement
// leaves the task listed, so the next synchronize repeats only the steps still to do.
//
// A cancel marks the record first, then waits for the id's pending enqueue and the pending
// synchronize; every destructive step re-reads the record and turns to the cancel branch when it
// finds it being cancelled, so nothing started before the cancel acts on the record after it.

import { checkTransferId, isTransferId, transferError } from './relay_shape.js';
import { openTransferItem } from './transfer_client.js';
import {
  createScopeChain,
  nativeTransferScope,
  sameScope,
  scopeText,
  transferRef,
} from './native_scope.js';

export const NATIVE_UPLOAD_LIVE_STATES = Object.freeze([
  'queued',
  'uploading',
  'waiting_network',
  'paused',
  'blocked',
]);
export const REPORTED_UPLOAD_CODES = Object.freeze([
  'invalid_transfer_response',
  'transfer_immutable_conflict',
  'transfer_local_chunk_missing',
  'transfer_response_too_large',
  'native_operation_failed',
  'native_upload_storage_failed',
  'native_upload_chunk_in_use',
  'native_upload_stopping',
]);

const PROGRESS_FRESH_MS = 10_000;
const MAX_NOTE_ID_LENGTH = 128;
export const MIRRORED_ERROR = /^[a-z][a-z0-9_]{0,63}$/;
const ENDED_STATES = ['cancelled', 'uploaded', 'duplicate'];
const RECEIPT_STATUSES = ['uploading', 'ready', 'deleted', 'expired'];
const RECEIPT_PROCESSING = ['pending', 'processing', 'failed', 'completed'];

const scopeMismatch = (message) => transferError('upload_scope_mismatch', message);
const badAnswer = (message) => transferError('invalid_transfer_response', message);

export { nativeTransferScope as nativeUploadScope };

/** A safe integer from low to high, or null. */
export function boundedCount(value, low, high) {
  return Number.isSafeInteger(value) && value >= low && value <= high ? value : null;
}

/** Whether any field of the patch differs from the record's, 0 and -0 told apart. */
const changesFields = (record, patch) =>
  Object.entries(patch).some(([key, value]) => !Object.is(record?.[key], value));

/**
 * @param {{store: any, call: (command: string, request?: unknown) => Promise<any>,
 *   now?: () => number}} options
 */
export function createNativeUploadReconciler({ store, call, now = Date.now }) {
  const scopes = createScopeChain(call, 'native_upload_set_scope');
  let syncChain = Promise.resolve();
  const enqueueChains = new Map();
  const cancellingKeys = new Set();

  const keyOf = (record) => JSON.stringify([record.id, record.destination, record.vaultId]);
  const isBeingCancelled = (record) =>
    record?.localDeleteRequested === true ||
    record?.localState === 'cancelled' ||
    (record ? cancellingKeys.has(keyOf(record)) : false);
  const taskRef = transferRef;

  async function currentUploadScope(settings) {
    const { scope, applied } = await scopes.current(settings);
    if (!applied) {
      throw scopeMismatch('同步配置已变化，旧任务保持原保险库，未重新启动');
    }
    return scope;
  }

  async function applyCancelled(record, task) {
    let answer = task;
    if (NATIVE_UPLOAD_LIVE_STATES.includes(answer.state)) {
      answer = await call('native_upload_cancel', taskRef(record));
    }
    if (
      answer?.id !== record.id ||
      !sameScope(answer, record) ||
      !ENDED_STATES.includes(answer.state)
    ) {
      throw badAnswer('后台取消状态与原任务不一致');
    }
    const stopped = answer.state !== 'cancelled' || answer.transportStopped === true;
    const patch = { nativeOwned: true, nativeState: answer.state, nativeTransportStopped: stopped };
    if (changesFields(record, patch)) await store.patchTransfer(record.id, patch);
    if (stopped) await call('native_upload_ack', taskRef(record));
  }

  function livePatch(record, task) {
    const { byteLength } = record;
    const loaded = boundedCount(task.loaded, 0, byteLength) ?? 0;
    const fresh =
      Number.isFinite(task.progressUpdatedAt) && now() - task.progressUpdatedAt < PROGRESS_FRESH_MS;
    const transferred = fresh ? boundedCount(task.transferredLoaded, loaded, byteLength) : null;
    const patch = {
      nativeOwned: true,
      nativeState: task.state,
      localState: 'background_uploading',
      nativeLoaded: loaded,
      nativeTransferredLoaded: transferred ?? loaded,
      nativeProgressUpdatedAt: task.progressUpdatedAt ?? null,
      nativePauseReason: task.pauseReason ?? null,
      userPaused: task.state === 'paused' && task.pauseReason !== 'scope',
      lastError:
        typeof task.lastError === 'string' && MIRRORED_ERROR.test(task.lastError)
          ? task.lastError
          : null,
      nativeUpdatedAt: task.updatedAt,
      nextAttemptAt: task.nextAttemptAt,
    };
    if (Number.isSafeInteger(task.attempts) && task.attempts >= 0) {
      patch.nativeAttempts = task.attempts;
    }
    return patch;
  }

  function checkReceipt(receipt) {
    checkTransferId(receipt?.id);
    const valid =
      RECEIPT_STATUSES.includes(receipt.status) &&
      RECEIPT_PROCESSING.includes(receipt.processingStatus) &&
      (receipt.noteId === null ||
        (typeof receipt.noteId === 'string' && receipt.noteId.length <= MAX_NOTE_ID_LENGTH)) &&
      typeof receipt.noteDeleted === 'boolean';
    if (!valid) throw badAnswer('后台录音去重回执无效');
    return receipt;
  }

  /** Folds one native task into its record. */
  async function applyNativeUploadTask(given, task, settings) {
    if (!given || !sameScope(given, task)) return;
    const record = await store.getTransfer(given.id);
    if (!record || !sameScope(record, task)) return;
    if (isBeingCancelled(record)) return applyCancelled(record, task);
    const { id } = record;
    const startOver = () => applyNativeUploadTask(record, task, settings);

    if (task.state === 'cancelled') {
      const stopped = task.transportStopped === true;
      const patch = {
        localState: 'cancelled',
        nativeOwned: true,
        nativeState: 'cancelled',
        submitRequested: false,
        userPaused: true,
        lastError: 'recording_cancelled',
        nativeTransportStopped: stopped,
      };
      if (changesFields(record, patch)) await store.patchTransfer(id, patch);
      if (stopped) await call('native_upload_ack', taskRef(record));
      return;
    }

    if (task.state === 'uploaded') {
      if (record.localState !== 'uploaded') {
        const item = await openTransferItem(task.response?.item, settings.vaultKey);
        if (
          item.id !== id ||
          item.status !== 'ready' ||
          item.encryptedMetadata !== record.encryptedMetadata
        ) {
          throw badAnswer('后台上传回执与原任务不一致，未清理原文件');
        }
        if (isBeingCancelled(await store.getTransfer(id))) return startOver();
        await store.patchTransfer(id, {
          ...item,
          localState: 'uploaded',
          nativeOwned: true,
          nativeState: 'uploaded',
          userPaused: false,
          lastError: null,
          nativeLoaded: record.byteLength,
          observedServerTime: task.response.serverTime,
          observedAt: now(),
        });
      }
      const finished = await store.getTransfer(id);
      if (isBeingCancelled(finished)) return startOver();
      await store.deleteTransferChunks(id);
      if (finished.kind === 'transfer' && finished.sourceNativeHandle) {
        await call('native_file_discard', { handle: finished.sourceNativeHandle });
        await store.patchTransfer(id, { sourceNativeHandle: null });
      }
      await call('native_upload_ack', taskRef(record));
      return;
    }

    if (task.state === 'duplicate') {
      if (record.localState !== 'duplicate') {
        const receipt = checkReceipt(task.receipt);
        if (isBeingCancelled(await store.getTransfer(id))) return startOver();
        await store.patchTransfer(id, {
          localState: 'duplicate',
          nativeOwned: true,
          nativeState: 'duplicate',
          canonicalId: receipt.id,
          duplicateReceipt: receipt,
          noteId: receipt.noteId,
          userPaused: false,
          lastError: null,
        });
      }
      if (isBeingCancelled(await store.getTransfer(id))) return startOver();
      await store.deleteTransferChunks(id);
      await call('native_upload_ack', taskRef(record));
      return;
    }

    if (!NATIVE_UPLOAD_LIVE_STATES.includes(task.state)) return;
    if (['uploaded', 'duplicate', 'expired', 'cancelled'].includes(record.localState)) return;
    const patch = livePatch(record, task);
    if (changesFields(record, patch)) await store.patchTransfer(id, patch);
  }

  const listTasks = async () => {
    const list = await call('native_upload_list');
    return Array.isArray(list) ? list : [];
  };

  async function submitNativeUpload(id, settings, resume) {
    checkTransferId(id);
    const scope = await currentUploadScope(settings);
    let record = await store.getTransfer(id);
    if (!sameScope(record, scope) || !record.encryptedMetadata || isBeingCancelled(record)) {
      throw scopeMismatch('任务尚未封存、正在删除或属于另一同步空间，未启动后台上传');
    }
    const task = (await listTasks()).find((entry) => entry?.id === id && sameScope(entry, scope));
    const request = { id, destination: scope.destination, vaultId: scope.vaultId };
    let answer;
    if (task) {
      if (!resume || !NATIVE_UPLOAD_LIVE_STATES.includes(task.state)) {
        await applyNativeUploadTask(record, task, settings);
        return store.getTransfer(id);
      }
      answer = await call('native_upload_resume', {
        ...request,
        serverToken: settings.serverToken,
      });
    } else {
      const handles = await store.nativeChunkHandles(id);
      const complete =
        handles.length === record.chunkCount &&
        handles.every((row, index) => row.index === index && typeof row.handle === 'string');
      if (!complete) {
        throw transferError('transfer_local_chunk_missing', '本机密文分块缺失，未启动后台上传');
      }
      const stillWanted = async () => {
        record = await store.getTransfer(id);
        if (isBeingCancelled(record)) throw scopeMismatch('任务正在取消，未重新提交');
      };
      await stillWanted();
      await store.patchTransfer(id, { remoteInitializationAttempted: true });
      await stillWanted();
      const descriptor = {
        id,
        kind: record.kind,
        byteLength: record.byteLength,
        chunkSize: record.chunkSize,
        chunkCount: record.chunkCount,
        encryptedMetadata: record.encryptedMetadata,
      };
      if (record.kind === 'recording') descriptor.endedAt = record.endedAt;
      if (record.dedupToken) descriptor.dedupToken = record.dedupToken;
      answer = await call('native_upload_enqueue', {
        descriptor,
        ...request,
        serverToken: settings.serverToken,
        chunks: handles.map(({ index, handle }) => ({ index, handle })),
        submitted: true,
        ...(record.sourceRecordingId ? { sourceRecordingId: record.sourceRecordingId } : {}),
      });
    }
    if (answer?.id !== id || !sameScope(answer, scope)) {
      throw badAnswer('后台上传接收状态与原任务不一致');
    }
    await applyNativeUploadTask(await store.getTransfer(id), answer, settings);
    return store.getTransfer(id);
  }

  /**
   * @param {string} id
   * @param {any} settings
   * @param {{resume?: boolean}} [options]
   */
  function enqueue(id, settings, { resume = false } = {}) {
    const previous = enqueueChains.get(id) ?? Promise.resolve();
    const run = previous.catch(() => {}).then(() => submitNativeUpload(id, settings, resume));
    enqueueChains.set(id, run);
    run
      .finally(() => {
        if (enqueueChains.get(id) === run) enqueueChains.delete(id);
      })
      .catch(() => {});
    return run;
  }

  /** @param {any} settings */
  function synchronize(settings) {
    const run = syncChain
      .catch(() => {})
      .then(async () => {
        const scope = await currentUploadScope(settings);
        if (scope.destination === null) return { checked: 0, failures: [] };
        let checked = 0;
        const failures = [];
        for (const task of await listTasks()) {
          if (!sameScope(task, scope)) continue;
          checked += 1;
          try {
            await applyNativeUploadTask(await store.getTransfer(task.id), task, settings);
          } catch (error) {
            failures.push({
              id: isTransferId(task.id) ? task.id : null,
              code: REPORTED_UPLOAD_CODES.includes(error?.code)
                ? error.code
                : 'native_upload_reconciliation_failed',
            });
          }
        }
        return { checked, failures };
      });
    syncChain = run;
    return run;
  }

  async function pause(id, settings) {
    const scope = await currentUploadScope(settings);
    const record = await store.getTransfer(id);
    if (!sameScope(record, scope)) {
      throw scopeMismatch('同步空间已变化，未暂停其他空间的任务');
    }
    await call('native_upload_pause', {
      id,
      destination: scope.destination,
      vaultId: scope.vaultId,
    });
    await store.patchTransfer(id, {
      userPaused: true,
      nativeState: 'paused',
      nativePauseReason: 'user',
    });
  }

  async function cancel(id, settings) {
    checkTransferId(id);
    await scopes.settled();
    const scope = await nativeTransferScope(settings);
    await scopes.settled();
    const otherSpace = () => scopeMismatch('同步空间已变化，未取消其他空间的任务');
    if (scopes.applied !== null && scopes.applied !== scopeText(scope)) throw otherSpace();
    let record = await store.getTransfer(id);
    if (!sameScope(record, scope) || scope.destination === null) throw otherSpace();
    cancellingKeys.add(keyOf(record));
    await Promise.allSettled([enqueueChains.get(id), syncChain]);
    record = await store.getTransfer(id);
    if (!sameScope(record, scope)) throw otherSpace();
    const answer = await call('native_upload_cancel', {
      id,
      destination: scope.destination,
      vaultId: scope.vaultId,
    });
    if (
      answer?.id !== id ||
      !sameScope(answer, scope) ||
      !ENDED_STATES.includes(answer.state) ||
      (answer.state === 'cancelled' && typeof answer.transportStopped !== 'boolean')
    ) {
      throw badAnswer('后台取消状态与原任务不一致');
    }
    record = await store.getTransfer(id);
    if (!sameScope(record, scope)) return answer;
    const patch = { localState: 'cancelled', submitRequested: false, userPaused: true };
    if (changesFields(record, patch)) await store.patchTransfer(id, patch);
    await applyNativeUploadTask(await store.getTransfer(id), answer, settings);
    return answer;
  }

  return { enqueue, synchronize, pause, cancel, setScope: scopes.setScope };
}
