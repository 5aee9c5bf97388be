// The upload of one staged record to the relay from the page itself (outside the shell, where no
// native queue does it). One run lasts at most 25 minutes and waits at most 30 s in a row:
//
//   start     a server wait still to come, or retries used up, end the run at once
//   dedup     a recording with a token asks the relay first (a duplicate ends the upload)
//   create    the descriptor; the answer lists the chunks the relay already holds
//   chunks    every chunk not yet confirmed, in order
//   complete  the relay's ready item, opened and checked, merged into the record
//
// Retry policy of every request: a retryable failure (network, interrupted, 408, 429, 5xx)
// counts an attempt and waits the server's Retry-After, else min(30 s, 1 s * 2^(n-1) + jitter),
// where jitter = h mod 251 over id + ":" + n. A wait above 30 s, or one reaching the deadline,
// ends the run as deferred with its times in the record; a wait above 24 h, or maxFailures
// attempts, blocks automatic runs until the user resumes. A chunk whose request failed without a
// server wait is looked up first: the relay may have stored it without answering. Progress
// resets the attempts. Every record write re-reads the record and stops when a delete request,
// a cancel or another staging took it over.

import { TransferError } from '../native/transfer_error.js';
import { vaultIdForKey } from '../vault/vault_key.js';
import { isDeleteRequested } from './processor_presence.js';
import {
  checkTransferId,
  checkTransferShape,
  chunkPlainLength,
  transferError,
} from './relay_shape.js';
import {
  checkDedupReceipt,
  createTransferClient,
  lookupRecordingDedup,
  openTransferItem,
} from './transfer_client.js';

export const MAX_RUN_MS = 1_500_000;
const MAX_WAIT_MS = 30_000;
const MAX_SERVER_WAIT_MS = 86_400_000;
const ENDED_STATES = new Set(['cancelled', 'deleted', 'expired']);
const ECHOED_FIELDS = ['id', 'kind', 'byteLength', 'chunkSize', 'chunkCount', 'encryptedMetadata'];

/** @param {any} error */
export function isRetryableTransferError(error) {
  const code = error?.code;
  const status = error?.status;
  return (
    code === 'transfer_network_error' ||
    code === 'transfer_interrupted' ||
    status === 408 ||
    status === 429 ||
    (status >= 500 && status <= 599)
  );
}

/**
 * Resolves after ms; an abort clears the timer and fails.
 * @param {number} ms
 * @param {AbortSignal} [signal]
 */
export function waitOrAbort(ms, signal) {
  return new Promise((resolve, reject) => {
    let timer;
    const stop = () => {
      clearTimeout(timer);
      reject(transferError('transfer_interrupted', '上传已暂停'));
    };
    if (signal?.aborted) {
      stop();
      return;
    }
    timer = setTimeout(() => {
      signal?.removeEventListener('abort', stop);
      resolve();
    }, ms);
    signal?.addEventListener('abort', stop, { once: true });
  });
}

/**
 * The same for a given id and attempt on every device, so retries of many files spread out.
 * @param {string} id
 * @param {number} attempt
 */
export function retryJitterMs(id, attempt) {
  let hash = 0;
  for (const unit of `${id}:${attempt}`) hash = (hash * 31 + unit.charCodeAt(0)) % 4_294_967_296;
  return hash % 251;
}

/** @param {string} id @param {number} attempt */
export function retryDelayMs(id, attempt) {
  return Math.min(MAX_WAIT_MS, 1000 * 2 ** (attempt - 1) + retryJitterMs(id, attempt));
}

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));
const runDeadlineError = () =>
  transferError('transfer_interrupted', '传输已暂停或网络超时，可继续重试');

/**
 * @param {object} options
 * @param {string} options.id
 * @param {import('./transfer_client.js').RelayConfig} options.config
 * @param {any} options.store the transfer store
 * @param {typeof fetch} [options.fetchImpl]
 * @param {(event: object) => void} [options.onProgress]
 * @param {AbortSignal} [options.signal]
 * @param {number} [options.maxFailures] 1 to 8
 * @param {boolean} [options.resume] a user's resume: attempts start again
 * @param {() => number} [options.now]
 * @param {(ms: number, signal: AbortSignal) => Promise<void>} [options.wait]
 * @param {number} [options.runDeadlineMs]
 * @returns {Promise<any>} the final record
 */
export async function runBrowserUpload({
  id,
  config,
  store,
  fetchImpl,
  onProgress,
  signal,
  maxFailures = 3,
  resume = true,
  now = Date.now,
  wait = waitOrAbort,
  runDeadlineMs = MAX_RUN_MS,
}) {
  checkTransferId(id);
  const initial = await store.getTransfer(id);
  const pendingCode =
    initial?.kind === 'recording' ? 'recording_delete_pending' : 'transfer_delete_pending';
  if (isDeleteRequested(initial)) throw transferError(pendingCode, '这份文件正在删除，未继续上传');
  if (
    !initial?.encryptedMetadata ||
    initial.localState === 'staging' ||
    initial.localState === 'staging_failed'
  ) {
    throw transferError('transfer_staging_incomplete', '本机文件未完整保存，请重新选择源文件');
  }
  if (initial.vaultId !== (await vaultIdForKey(config.vaultKey))) {
    throw transferError('transfer_vault_changed', '此文件属于另一套同步密钥，未上传');
  }
  const client = createTransferClient({ config, fetchImpl, now });
  const { base } = client;
  if (initial.destination != null && initial.destination !== base) {
    throw transferError('transfer_destination_changed', '此任务已绑定另一台同步服务，未重复上传');
  }
  if (
    !Number.isInteger(maxFailures) ||
    maxFailures < 1 ||
    maxFailures > 8 ||
    !Number.isSafeInteger(runDeadlineMs) ||
    runDeadlineMs < 1 ||
    runDeadlineMs > MAX_RUN_MS
  ) {
    throw transferError('invalid_transfer_retry', '上传重试设置无效');
  }
  const shape = checkTransferShape(initial);
  const { encryptedMetadata } = initial;

  if (signal?.aborted) throw signal.reason;
  const run = new AbortController();
  const follow = () => run.abort(signal?.reason);
  signal?.addEventListener('abort', follow, { once: true });
  const startedAt = now();
  const deadline = startedAt + runDeadlineMs;
  let deadlineReached = false;
  const endAtDeadline = () => {
    deadlineReached = true;
    run.abort(runDeadlineError());
  };
  const deadlineTimer = setTimeout(endAtDeadline, runDeadlineMs);
  const runCheck = () => {
    if (!run.signal.aborted && now() >= deadline) endAtDeadline();
    if (run.signal.aborted) throw run.signal.reason;
  };

  let attempts =
    resume || !Number.isSafeInteger(initial.uploadRetryAttempts)
      ? 0
      : clamp(initial.uploadRetryAttempts, 0, maxFailures);
  let loaded = Number.isSafeInteger(initial.uploadLoaded)
    ? clamp(initial.uploadLoaded, 0, shape.byteLength)
    : 0;
  let blocked = !resume && initial.uploadRetryable === false;
  let deferred = false;
  /** @type {string | null} */
  let waitCode = null;
  const confirmed = new Set();

  async function update(changes) {
    const stored = await store.getTransfer(id);
    if (
      stored === null ||
      stored.encryptedMetadata !== encryptedMetadata ||
      stored.vaultId !== initial.vaultId ||
      (stored.destination != null && stored.destination !== base) ||
      isDeleteRequested(stored) ||
      ENDED_STATES.has(stored.localState)
    ) {
      throw transferError('transfer_upload_changed', '上传任务已变化，未覆盖本机记录');
    }
    const next = { ...stored, ...changes };
    if (stored.userPaused === true && run.signal.aborted) next.userPaused = true;
    await store.putTransfer(next);
    const written = await store.getTransfer(id);
    if (isDeleteRequested(written)) throw transferError(pendingCode, '删除请求已保存，未恢复上传');
    return written;
  }

  const progress = (phase, nextAttemptAt = null) =>
    onProgress?.({ id, phase, loaded, total: shape.byteLength, nextAttemptAt });

  async function noteConfirmed() {
    let size = 0;
    for (const index of confirmed) size += chunkPlainLength(shape, index);
    const grew = size > loaded;
    loaded = size;
    if (grew) {
      attempts = 0;
      await update({
        uploadLoaded: loaded,
        uploadRetryAttempts: 0,
        nextAttemptAt: null,
        serverRetryAt: null,
        uploadPhase: 'uploading',
        lastError: null,
        uploadRetryable: true,
      });
    }
    progress('uploading');
  }

  async function takeConfirmed(answer) {
    const item = answer?.item;
    const valid =
      item !== null &&
      typeof item === 'object' &&
      ECHOED_FIELDS.every((field) => item[field] === initial[field]) &&
      (item.status === 'uploading' || item.status === 'ready') &&
      Array.isArray(item.uploadedChunks) &&
      item.uploadedChunks.every(
        (index) => Number.isInteger(index) && index >= 0 && index < shape.chunkCount,
      );
    if (!valid) {
      throw transferError('invalid_transfer_response', '服务返回的续传信息不匹配，已保留本机文件');
    }
    for (const index of item.uploadedChunks) confirmed.add(index);
    await noteConfirmed();
  }

  /**
   * One request under the retry policy. With a chunk index, answers null when the relay turned
   * out to hold the chunk already.
   */
  async function send(method, path, body, options = {}, chunkIndex = null) {
    for (;;) {
      runCheck();
      try {
        return await client.request(method, path, body, { ...options, signal: run.signal });
      } catch (error) {
        if (run.signal.aborted || !isRetryableTransferError(error)) throw error;
        attempts += 1;
        waitCode = error.code;
        blocked = attempts >= maxFailures;
        const serverWait = error.retryAfterMs;
        const delay = serverWait ?? retryDelayMs(id, attempts);
        if (serverWait !== undefined && serverWait > MAX_SERVER_WAIT_MS) blocked = true;
        const at = now();
        const nextAttemptAt = blocked ? null : at + delay;
        await update({
          uploadRetryAttempts: attempts,
          uploadRetryable: !blocked,
          lastError: error.code,
          uploadPhase: 'waiting_network',
          nextAttemptAt,
          serverRetryAt: serverWait !== undefined ? at + delay : null,
        });
        progress('waiting_network', nextAttemptAt);
        if (blocked) throw error;
        if (delay > MAX_WAIT_MS || at + delay >= deadline) {
          deferred = true;
          throw transferError('transfer_retry_deferred', '已保存进度，将按服务器要求自动续传');
        }
        await wait(delay, run.signal);
        runCheck();
        await update({ nextAttemptAt: null, serverRetryAt: null, uploadPhase: 'uploading' });
        if (chunkIndex !== null && serverWait === undefined) {
          await takeConfirmed(await send('GET', `/${id}`));
          if (confirmed.has(chunkIndex)) return null;
        }
      }
    }
  }

  async function endAsDuplicate(receipt) {
    const record = await update({
      localState: 'duplicate',
      canonicalId: receipt.id,
      duplicateReceipt: receipt,
      noteId: receipt.noteId,
      userPaused: false,
      lastError: null,
      uploadPhase: null,
      uploadRetryAttempts: 0,
      uploadRetryable: false,
      nextAttemptAt: null,
      serverRetryAt: null,
    });
    onProgress?.({ id, phase: 'duplicate', canonicalId: receipt.id });
    return record;
  }

  try {
    const startAt = now();
    if (Number.isSafeInteger(initial.serverRetryAt) && initial.serverRetryAt > startAt) {
      waitCode = initial.lastError ?? null;
      const withinDay = initial.serverRetryAt - startAt <= MAX_SERVER_WAIT_MS;
      blocked ||= !withinDay;
      if (resume) {
        await update({
          destination: base,
          localState: 'pending',
          uploadPhase: null,
          userPaused: false,
          uploadRetryAttempts: 0,
          uploadRetryable: withinDay,
          nextAttemptAt: withinDay ? initial.serverRetryAt : null,
        });
      }
      deferred = true;
      throw transferError('transfer_retry_deferred', '服务器要求稍后再试，已保留上传进度');
    }
    if (blocked || attempts >= maxFailures) {
      throw transferError('transfer_retry_exhausted', '自动重试已暂停，可手动继续');
    }
    let record = await update({
      destination: base,
      localState: 'uploading',
      uploadPhase: 'uploading',
      uploadRetryAttempts: attempts,
      uploadRetryable: true,
      userPaused: false,
      nextAttemptAt: null,
      serverRetryAt: null,
    });

    const { dedupToken } = record;
    if (record.kind === 'recording' && dedupToken) {
      const receipt = await lookupRecordingDedup({ dedupToken, config, requestImpl: send });
      if (
        receipt &&
        (receipt.id !== id || receipt.status === 'expired' || receipt.status === 'deleted')
      ) {
        return await endAsDuplicate(receipt);
      }
    }

    if (record.remoteInitializationAttempted !== true) {
      record = await update({ remoteInitializationAttempted: true });
    }
    const descriptor = { ...shape, encryptedMetadata };
    if (shape.kind === 'recording') descriptor.endedAt = record.endedAt;
    if (dedupToken) descriptor.dedupToken = dedupToken;
    const created = await send('POST', '', descriptor);
    if (dedupToken) {
      if (created?.dedupVersion !== 1) {
        throw transferError('recording_dedup_unavailable', '云端未确认录音去重，上传已暂停');
      }
      if (created.duplicate === true)
        return await endAsDuplicate(checkDedupReceipt(created.receipt));
    }
    await takeConfirmed(created);

    for (let index = 0; index < shape.chunkCount; index += 1) {
      if (confirmed.has(index)) continue;
      runCheck();
      const envelope = await store.getTransferChunk(id, index);
      if (!envelope) {
        throw transferError('transfer_local_chunk_missing', '本机文件分块丢失，请重新选择源文件');
      }
      await send('PUT', `/${id}/chunks/${index}`, envelope, {}, index);
      confirmed.add(index);
      await noteConfirmed();
    }

    const completed = await send('POST', `/${id}/complete`, {});
    const opened = await openTransferItem(completed?.item, config.vaultKey).catch((error) => {
      if (error instanceof TransferError && error.code === 'invalid_transfer_response') {
        throw transferError('invalid_transfer_response', '文件尚未完成上传或回执不匹配');
      }
      throw error;
    });
    if (
      opened.id !== id ||
      opened.status !== 'ready' ||
      opened.encryptedMetadata !== encryptedMetadata
    ) {
      throw transferError('invalid_transfer_response', '文件尚未完成上传或回执不匹配');
    }
    record = await update({
      ...opened,
      userPaused: false,
      localState: 'uploaded',
      uploadPhase: null,
      uploadRetryAttempts: 0,
      uploadRetryable: false,
      nextAttemptAt: null,
      serverRetryAt: null,
      lastError: null,
      observedServerTime: completed.serverTime,
      observedAt: now(),
    });
    loaded = shape.byteLength;
    onProgress?.({ id, phase: 'ready', loaded, total: shape.byteLength });
    return record;
  } catch (failure) {
    await settleFailedRun(failure).catch(() => {});
    throw deadlineReached ? runDeadlineError() : failure;
  } finally {
    clearTimeout(deadlineTimer);
    signal?.removeEventListener('abort', follow);
  }

  async function settleFailedRun(failure) {
    const stored = await store.getTransfer(id);
    if (
      stored === null ||
      stored.encryptedMetadata !== encryptedMetadata ||
      isDeleteRequested(stored) ||
      ENDED_STATES.has(stored.localState)
    ) {
      return;
    }
    const code = failure instanceof TransferError ? failure.code : 'transfer_interrupted';
    const patch = {
      localState: code === 'transfer_expired' ? 'expired' : 'pending',
      uploadPhase: null,
      uploadRetryable: stored.userPaused !== true && !blocked && (deferred || deadlineReached),
      lastError: deferred
        ? (waitCode ?? stored.lastError ?? null)
        : deadlineReached
          ? 'transfer_interrupted'
          : code,
    };
    if (deadlineReached) patch.nextAttemptAt = now() + 1000;
    await store.putTransfer({ ...stored, ...patch });
  }
}
