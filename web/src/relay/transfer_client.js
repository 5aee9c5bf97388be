// The interface's client of the relay endpoints under "<server>/api/transfers". One request
// function with its timeouts, size caps and mapping of every answer and failure to a
// TransferError; the opener that turns a server item into the item every relay module uses; the
// listing, the recording dedup lookup, the processing controls and the server clock estimate.
//
// Requests never send cookies, never use the HTTP cache and never follow a redirect (the bearer
// token must not travel to another address). Every wait ends at once when the request is aborted,
// by the caller or by its timer.

import { TransferError } from '../native/transfer_error.js';
import { vaultIdForKey } from '../vault/vault_key.js';
import { openTransferMetadata } from './relay_envelope.js';
import { validateProcessorPresence } from './processor_presence.js';
import {
  MAX_CHUNK_ENVELOPE_BYTES,
  checkTransferId,
  checkTransferShape,
  invalidTransfer,
  isTransferId,
  transferError,
} from './relay_shape.js';

export const TRANSFER_TIMEOUT_MS = 120_000;
export const METADATA_TIMEOUT_MS = 15_000;
const MAX_JSON_BYTES = 8_388_608;
const MAX_ERROR_BODY_BYTES = 4096;
const MIN_EXPECTED_BYTES = 32;
const LIST_PAGE_LIMIT = 100;
const MAX_LIST_CURSORS = 100;
const TRANSFERS_PATH = '/api/transfers';
// Exactly these three, as the native queues accept them: narrower than the sync address rule of
// app/server_address.js, which takes any 127.x.x.x, so that rule cannot serve here.
const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);

// Codes of a server's error body that replace the status code of a 404, 409 or 410.
const SERVER_CODES = new Set([
  'processing_cancelled',
  'control_revision_mismatch',
  'processing_conflict',
  'claim_conflict',
  'settlement_conflict',
  'processing_receipt_unavailable',
  'processing_not_claimed',
  'transfer_expired',
]);

const STATUS_MESSAGES = new Map([
  [401, '同步凭据无效，请检查设置'],
  [402, '服务端暂不接受此请求，请检查服务配置；原文件保留'],
  [403, '没有访问此文件的权限'],
  [404, '文件不存在或服务尚未升级'],
  [409, '文件状态已变化，请刷新后重试'],
  [410, '文件已到期或已删除'],
  [413, '文件超出服务限制'],
  [429, '请求过多，请稍后重试'],
  [503, '文件服务尚未启用，请先配置云端存储'],
]);
const OTHER_STATUS_MESSAGE = '文件服务暂时不可用，请稍后重试';

const ITEM_STATUSES = new Set(['uploading', 'ready', 'deleted', 'expired']);
const CONTROL_STATES = new Set(['active', 'cancel_requested', 'cancelled', 'deleted']);
const PHASES = new Set([
  'queued',
  'downloading',
  'preparing',
  'ocr',
  'transcribing',
  'organizing',
  'syncing',
  'completed',
  'waiting_retry',
  'failed',
  'cancelled',
]);
const RECEIPT_PROCESSING = new Set(['pending', 'processing', 'failed', 'completed']);
const DEDUP_TOKEN = /^twrd1\.[A-Za-z0-9_-]{43}$/;

const strictDecoder = new TextDecoder('utf-8', { fatal: true });

const badResponse = (message = '文件服务返回的数据无效') =>
  transferError('invalid_transfer_response', message);
const tooLarge = () => transferError('transfer_response_too_large', '服务器返回的数据过大');
const interrupted = () => transferError('transfer_interrupted', '传输已暂停或网络超时，可继续重试');
const networkError = () =>
  transferError('transfer_network_error', '网络暂时不可用，文件保留在本机等待重试');

/**
 * @typedef {{serverUrl: string, serverToken: string, vaultKey: string}} RelayConfig
 */

/**
 * The relay base address of a configuration: the server address without one trailing "/",
 * then "/api/transfers". https, or http to this machine's loopback names only; no user, query
 * or fragment; and, as the native queues require of it, no "%" in the path and no "..".
 * @param {any} config
 * @returns {string}
 */
export function transferBaseUrl(config) {
  let url;
  try {
    url = new URL(config?.serverUrl);
  } catch {
    throw transferError('transfer_not_configured', '请先配置云端同步');
  }
  const refused = () => transferError('invalid_transfer_server', '文件传输需要 HTTPS 同步地址');
  if (url.username !== '' || url.password !== '') throw refused();
  if (url.search !== '' || url.hash !== '' || url.href.includes('?') || url.href.includes('#')) {
    throw refused();
  }
  const secure = url.protocol === 'https:';
  if (!secure && !(url.protocol === 'http:' && LOOPBACK_HOSTS.has(url.hostname))) throw refused();
  const base = url.href.replace(/\/$/, '') + TRANSFERS_PATH;
  if (new URL(base).pathname.includes('%') || base.includes('..')) throw refused();
  if (typeof config.serverToken !== 'string' || config.serverToken === '') {
    throw transferError('transfer_not_configured', '请先配置云端同步及加密密钥');
  }
  if (typeof config.vaultKey !== 'string') {
    throw transferError('transfer_not_configured', '请先配置云端同步及加密密钥');
  }
  return base;
}

/**
 * Resolves with the promise, or rejects at once when the signal aborts.
 * @template T
 * @param {Promise<T>} promise
 * @param {AbortSignal} signal
 * @returns {Promise<T>}
 */
function untilAborted(promise, signal) {
  if (signal.aborted) return Promise.reject(signal.reason);
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(signal.reason);
    signal.addEventListener('abort', onAbort, { once: true });
    promise.then(
      (value) => {
        signal.removeEventListener('abort', onAbort);
        resolve(value);
      },
      (error) => {
        signal.removeEventListener('abort', onAbort);
        reject(error);
      },
    );
  });
}

/**
 * The "Retry-After" of a 429 or 503 in ms: whole seconds, or an HTTP date from now; none for
 * anything else or a time already past.
 * @param {string | null} header
 * @param {number} now
 */
export function retryAfterMs(header, now) {
  if (header === null) return undefined;
  const text = header.trim();
  let ms;
  if (/^[0-9]+$/.test(text)) ms = Math.min(Number(text) * 1000, Number.MAX_SAFE_INTEGER);
  else ms = Date.parse(text) - now;
  return Number.isSafeInteger(ms) && ms >= 0 ? ms : undefined;
}

/**
 * Reads a body up to `cap` bytes, calling onProgress after each piece. With `expected` only that
 * many bytes are kept, and a longer body is still counted up to the cap, so that an overlong
 * chunk reads as a wrong length and only a body past the cap as too large.
 * Answers null when it grew past the cap.
 * @param {Response} response
 * @param {{cap: number, expected?: number, signal: AbortSignal,
 *   onProgress?: (received: number) => void}} options
 * @returns {Promise<{bytes: Uint8Array, received: number} | null>}
 */
async function readBody(response, { cap, expected, signal, onProgress }) {
  if (response.body === null) return { bytes: new Uint8Array(0), received: 0 };
  const reader = response.body.getReader();
  let buffer = new Uint8Array(expected ?? Math.min(cap, 65_536));
  let received = 0;
  try {
    for (;;) {
      const { done, value } = await untilAborted(reader.read(), signal);
      if (done) break;
      if (received + value.length > cap) {
        reader.cancel().catch(() => {});
        return null;
      }
      if (expected === undefined && received + value.length > buffer.length) {
        const grown = new Uint8Array(
          Math.min(cap, Math.max(buffer.length * 2, received + value.length)),
        );
        grown.set(buffer.subarray(0, received));
        buffer = grown;
      }
      const room = buffer.length - received;
      if (room > 0) buffer.set(value.subarray(0, room), received);
      received += value.length;
      onProgress?.(Math.min(received, buffer.length));
    }
  } finally {
    reader.releaseLock?.();
  }
  return { bytes: buffer.subarray(0, Math.min(received, buffer.length)), received };
}

/**
 * The TransferError of an answer that is not a success.
 * @param {Response} response
 * @param {AbortSignal} signal
 * @param {() => number} now
 */
async function httpError(response, signal, now) {
  const { status } = response;
  let code =
    status === 410
      ? 'transfer_expired'
      : status === 503
        ? 'transfer_unavailable'
        : `transfer_http_${status}`;
  const declared = Number(response.headers.get('content-length'));
  let bodyCode;
  if (!(declared > MAX_ERROR_BODY_BYTES)) {
    try {
      const read = await readBody(response, { cap: MAX_ERROR_BODY_BYTES, signal });
      if (read !== null && read.bytes.length > 0)
        bodyCode = JSON.parse(strictDecoder.decode(read.bytes))?.code;
    } catch {
      // An unreadable error body is dropped; the status speaks.
    }
  } else {
    response.body?.cancel().catch(() => {});
  }
  if ((status === 404 || status === 409 || status === 410) && SERVER_CODES.has(bodyCode)) {
    code = bodyCode;
  }
  const options = {};
  if (status === 429 || status === 503) {
    options.retryAfterMs = retryAfterMs(response.headers.get('retry-after'), now());
  }
  return new TransferError(
    STATUS_MESSAGES.get(status) ?? OTHER_STATUS_MESSAGE,
    code,
    status,
    options,
  );
}

/**
 * @typedef {object} RequestOptions
 * @property {AbortSignal} [signal]
 * @property {boolean} [binary] the answer is bytes
 * @property {number} [expectedBytes] exact length of a binary answer, 32 to 8,388,640
 * @property {(received: number) => void} [onProgress]
 */

/**
 * @param {{config: RelayConfig, fetchImpl?: typeof fetch, timeoutMs?: number,
 *   metadataTimeoutMs?: number, now?: () => number}} options
 */
export function createTransferClient({
  config,
  fetchImpl = (...args) => globalThis.fetch(...args),
  timeoutMs = TRANSFER_TIMEOUT_MS,
  metadataTimeoutMs = Math.min(timeoutMs, METADATA_TIMEOUT_MS),
  now = Date.now,
}) {
  const base = transferBaseUrl(config);
  const { serverToken, vaultKey } = config;
  /** @type {Promise<string> | null} */
  let vaultId = null;

  /**
   * @param {string} method
   * @param {string} [path]
   * @param {unknown} [body] bytes go as they are, anything else as JSON
   * @param {RequestOptions} [options]
   * @returns {Promise<any>}
   */
  async function request(method, path = '', body = undefined, options = {}) {
    if (
      typeof path !== 'string' ||
      !(path === '' || path.startsWith('/') || path.startsWith('?')) ||
      path.includes('..') ||
      path.includes('#')
    ) {
      throw invalidTransfer('文件接口路径无效');
    }
    const { signal, binary = false, expectedBytes, onProgress } = options;
    if (
      expectedBytes !== undefined &&
      !(
        binary === true &&
        Number.isSafeInteger(expectedBytes) &&
        expectedBytes >= MIN_EXPECTED_BYTES &&
        expectedBytes <= MAX_CHUNK_ENVELOPE_BYTES
      )
    ) {
      throw transferError('invalid_transfer_chunk', '下载分块长度无效');
    }
    if (signal?.aborted) throw signal.reason;
    vaultId ??= vaultIdForKey(vaultKey);
    const vaultHeader = await vaultId;
    if (signal?.aborted) throw signal.reason;

    const controller = new AbortController();
    const follow = () => controller.abort(signal?.reason);
    signal?.addEventListener('abort', follow, { once: true });
    const bytesBody = body instanceof Uint8Array || body instanceof ArrayBuffer;
    const timer = setTimeout(
      () => controller.abort(new DOMException('The relay did not answer in time', 'TimeoutError')),
      bytesBody || binary ? timeoutMs : metadataTimeoutMs,
    );
    try {
      /** @type {Record<string, string>} */
      const headers = { Authorization: `Bearer ${serverToken}`, 'X-Tarnwick-Vault': vaultHeader };
      /** @type {RequestInit} */
      const init = {
        method,
        headers,
        credentials: 'omit',
        cache: 'no-store',
        redirect: 'error',
        signal: controller.signal,
      };
      if (body !== undefined) {
        headers['Content-Type'] = bytesBody ? 'application/octet-stream' : 'application/json';
        init.body = bytesBody ? /** @type {BodyInit} */ (body) : JSON.stringify(body);
      }
      const response = await untilAborted(fetchImpl(base + path, init), controller.signal);
      if (response.status < 200 || response.status > 299) {
        throw await httpError(response, controller.signal, now);
      }
      if (response.status === 204) {
        response.body?.cancel().catch(() => {});
        return null;
      }
      const cap = binary ? MAX_CHUNK_ENVELOPE_BYTES : MAX_JSON_BYTES;
      const declared = response.headers.get('content-length');
      if (declared !== null && Number(declared) > (expectedBytes ?? cap)) {
        response.body?.cancel().catch(() => {});
        throw tooLarge();
      }
      const read = await readBody(response, {
        cap,
        expected: expectedBytes,
        signal: controller.signal,
        onProgress,
      });
      if (read === null) throw tooLarge();
      const { bytes, received } = read;
      if (expectedBytes !== undefined && received !== expectedBytes) {
        throw transferError('invalid_transfer_chunk', '下载分块长度不完整');
      }
      if (binary) return bytes;
      try {
        return JSON.parse(strictDecoder.decode(bytes));
      } catch {
        throw badResponse();
      }
    } catch (error) {
      if (error instanceof TransferError) throw error;
      if (controller.signal.aborted) throw interrupted();
      throw networkError();
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener('abort', follow);
    }
  }

  return { request, base };
}

/** A value the server left empty reads as null. @param {unknown} value */
const presentOrNull = (value) =>
  value === undefined || value === null || value === '' || value === 0 || value === false
    ? null
    : value;
const countOrNull = (value) => (Number.isSafeInteger(value) && value >= 0 ? value : null);

/**
 * The processing fields of an item as this program reads them.
 * @param {any} item
 */
export function normalizeProcessingFields(item) {
  const fields = {
    processingVersion: item.processingVersion === 2 ? 2 : 1,
    controlState: CONTROL_STATES.has(item.controlState) ? item.controlState : 'active',
    controlRevision:
      Number.isSafeInteger(item.controlRevision) && item.controlRevision >= 0
        ? item.controlRevision
        : 0,
    phase: PHASES.has(item.phase) ? item.phase : null,
    progress:
      Number.isFinite(item.progress) && item.progress >= 0 && item.progress <= 100
        ? item.progress
        : null,
    progressCompleted: countOrNull(item.progressCompleted),
    progressTotal: countOrNull(item.progressTotal),
    updatedAt: countOrNull(item.updatedAt),
    nextRetryAt: countOrNull(item.nextRetryAt),
    cancelledAt: countOrNull(item.cancelledAt),
    cancelRequested: item.cancelRequested === true,
    deleteRequested: item.deleteRequested === true,
  };
  const presence = validateProcessorPresence(item.processorPresence);
  if (presence !== null) fields.processorPresence = presence;
  return fields;
}

/**
 * A server item opened with the vault key: its shape checked, its metadata opened, its status
 * one of the four and its other fields read as this program reads them.
 * @param {any} item
 * @param {string} vaultKeyText
 */
export async function openTransferItem(item, vaultKeyText) {
  const metadata = await openTransferMetadata(item, vaultKeyText);
  if (!ITEM_STATUSES.has(item.status)) throw badResponse('服务器返回的文件状态无效');
  return {
    ...checkTransferShape(item),
    encryptedMetadata: item.encryptedMetadata,
    status: item.status,
    createdAt: item.createdAt,
    completedAt: item.completedAt,
    expiresAt: item.expiresAt,
    endedAt: item.endedAt,
    keep: item.keep === true,
    processingStatus: presentOrNull(item.processingStatus),
    noteId: presentOrNull(item.noteId),
    noteOpId: presentOrNull(item.noteOpId),
    leaseUntil: presentOrNull(item.leaseUntil),
    processedAt: presentOrNull(item.processedAt),
    errorCode: presentOrNull(item.errorCode),
    ...normalizeProcessingFields(item),
    metadata,
  };
}

/**
 * Every item of the relay (of one kind, when given), opened, in the server's order, with the
 * page's server time and the local time it was seen.
 * @param {{config: RelayConfig, fetchImpl?: typeof fetch, kind?: string, signal?: AbortSignal,
 *   now?: () => number}} options
 */
export async function listRemoteTransfers({ config, fetchImpl, kind, signal, now = Date.now }) {
  if (kind !== undefined && kind !== null && kind !== 'transfer' && kind !== 'recording') {
    throw invalidTransfer();
  }
  const { request } = createTransferClient({ config, fetchImpl, now });
  const items = [];
  const seen = new Set();
  let after = null;
  for (let page = 0; ; page += 1) {
    const query = new URLSearchParams({ limit: String(LIST_PAGE_LIMIT) });
    if (kind) query.set('kind', kind);
    if (after !== null) query.set('after', after);
    const answer = await request('GET', `?${query}`, undefined, { signal });
    if (!Array.isArray(answer?.items) || answer.items.length > LIST_PAGE_LIMIT) {
      throw badResponse('文件列表无效');
    }
    const presence = validateProcessorPresence(answer.processorPresence);
    const observedAt = now();
    for (const raw of answer.items) {
      const item = await openTransferItem(raw, config.vaultKey);
      item.observedServerTime = answer.serverTime;
      item.observedAt = observedAt;
      if (item.kind === 'recording' && presence !== null) item.processorPresence = presence;
      items.push(item);
    }
    const next = answer.nextAfter;
    if (next === undefined || next === null) return items;
    if (!isTransferId(next) || seen.has(next) || page + 1 > MAX_LIST_CURSORS) {
      throw badResponse('文件列表分页异常');
    }
    seen.add(next);
    after = next;
  }
}

/** @param {unknown} token */
export function checkDedupToken(token) {
  if (typeof token !== 'string' || !DEDUP_TOKEN.test(token)) {
    throw transferError('invalid_recording_dedup_token', '录音去重信息无效');
  }
  return token;
}

/**
 * @param {any} receipt
 * @returns {{id: string, status: string, processingStatus: string, noteId: string | null,
 *   noteDeleted: boolean}}
 */
export function checkDedupReceipt(receipt) {
  const valid =
    receipt !== null &&
    typeof receipt === 'object' &&
    isTransferId(receipt.id) &&
    ITEM_STATUSES.has(receipt.status) &&
    RECEIPT_PROCESSING.has(receipt.processingStatus) &&
    (receipt.noteId === null ||
      (typeof receipt.noteId === 'string' &&
        receipt.noteId.length >= 1 &&
        receipt.noteId.length <= 128)) &&
    typeof receipt.noteDeleted === 'boolean';
  if (!valid) throw badResponse('录音去重回执无效');
  const { id, status, processingStatus, noteId, noteDeleted } = receipt;
  return { id, status, processingStatus, noteId, noteDeleted };
}

const dedupUnavailable = () =>
  new TransferError(
    '云端尚未支持录音去重，请先升级服务；未上传录音',
    'recording_dedup_unavailable',
    503,
  );

/**
 * The relay's receipt of a recording with this dedup token, or null.
 * @param {{dedupToken: string, config: RelayConfig, fetchImpl?: typeof fetch,
 *   signal?: AbortSignal, requestImpl?: Function}} options
 */
export async function lookupRecordingDedup({ dedupToken, config, fetchImpl, signal, requestImpl }) {
  checkDedupToken(dedupToken);
  const request = requestImpl ?? createTransferClient({ config, fetchImpl }).request;
  let answer;
  try {
    answer = await request('POST', '/recording-dedup/lookup', { dedupToken }, { signal });
  } catch (error) {
    if (error instanceof TransferError && [400, 404, 405, 503].includes(error.status)) {
      throw dedupUnavailable();
    }
    throw error;
  }
  if (answer?.dedupVersion !== 1 || !Object.hasOwn(answer, 'receipt')) throw dedupUnavailable();
  return answer.receipt === null ? null : checkDedupReceipt(answer.receipt);
}

const CONTROL_ACTIONS = new Set(['retry', 'cancel', 'delete']);

/**
 * Sends a processing control of a recording and answers the item as the relay now holds it.
 * @param {{item: any, action: 'retry' | 'cancel' | 'delete', requestId: string,
 *   config: RelayConfig, fetchImpl?: typeof fetch, signal?: AbortSignal, now?: () => number}} options
 */
export async function controlRecordingProcessing({
  item,
  action,
  requestId,
  config,
  fetchImpl,
  signal,
  now = Date.now,
}) {
  checkTransferId(item?.id);
  checkTransferId(requestId);
  const allowedStatus =
    item.status === 'ready' || (action === 'delete' && item.status === 'uploading');
  if (item.kind !== 'recording' || item.processingVersion !== 2 || !allowedStatus) {
    throw transferError(
      'recording_controls_unavailable',
      '请刷新录音列表并确认云端已升级，再操作此任务',
    );
  }
  if (!CONTROL_ACTIONS.has(action)) throw invalidTransfer();
  const { controlRevision } = item;
  if (!Number.isSafeInteger(controlRevision) || controlRevision < 0) throw invalidTransfer();
  const { request } = createTransferClient({ config, fetchImpl, now });
  const answer = await request(
    'POST',
    `/${item.id}/processing/${action}`,
    { requestId, controlRevision },
    { signal },
  );
  const answered = answer?.item;
  if (answered?.id !== item.id || answered.kind !== 'recording') {
    throw badResponse('任务控制回执无效');
  }
  const observation = { observedServerTime: answer.serverTime, observedAt: now() };
  if (answered.status === 'deleted') {
    if (action !== 'delete' || answered.controlState !== 'deleted') {
      throw badResponse('删除回执无效');
    }
    return { ...item, ...normalizeProcessingFields(answered), status: 'deleted', ...observation };
  }
  const opened = await openTransferItem(answered, config.vaultKey);
  if (opened.id !== item.id || opened.encryptedMetadata !== item.encryptedMetadata) {
    throw badResponse('任务素材已变化，未更新本机记录');
  }
  return { ...opened, ...observation };
}

/**
 * The server's clock now, from the last answer that gave it.
 * @param {any} item
 * @param {number} [now]
 */
export function estimateServerNow(item, now = Date.now()) {
  const { observedServerTime, observedAt } = item ?? {};
  if (Number.isFinite(observedServerTime) && Number.isFinite(observedAt)) {
    return observedServerTime + (now - observedAt);
  }
  return now;
}

/** Other names the neighbouring modules use. */
export {
  transferBaseUrl as transferDestination,
  transferBaseUrl as transfersUrl,
  controlRecordingProcessing as requestProcessingControl,
  controlRecordingProcessing as sendProcessingControl,
  estimateServerNow as estimateServerTime,
  estimateServerNow as serverAdjustedNow,
};
