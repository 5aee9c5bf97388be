// One request to the image endpoint, "<server>/api/attachments/<percent-encoded id>":
//
//   PUT  the envelope bytes, "Content-Type: application/octet-stream"; any 2xx, body unread
//   GET  no body; any 2xx answers the envelope bytes
//
// Both carry "Authorization: Bearer <token>" (even an empty one) and "X-Tarnwick-Vault: <vault
// id>", send no cookies, bypass the HTTP cache and refuse redirects, so the token and envelope
// never travel to another address. One 30 s timer covers sending, the answer and its body.
// Bodies are read as streams and cut off at their limit: a declared length over the limit is
// refused before any byte is read. An error answer may carry {error, code} in at most 4096 bytes.

import { AttachmentError } from '../attachments/attachment_error.js';
import { ATTACHMENT_SYNC_MESSAGES } from './attachment_target.js';
import { withRequestTimer } from '../network/timed_request.js';
import { capServerText } from './server_text.js';

/** Sizes and times of image requests. */
export const IMAGE_REQUEST_LIMITS = Object.freeze({
  envelopeBytes: 8_396_800,
  errorBodyBytes: 4096,
  timeoutMs: 30_000,
});

const ATTACHMENT_PATH = '/api/attachments/';

/** @typedef {import('../network/timed_request.js').RequestTiming} RequestTiming */

/** @typedef {{aborted: () => boolean}} RequestSignal */

const timeoutError = () => new AttachmentError(ATTACHMENT_SYNC_MESSAGES.timeout, 'attachment_timeout');
const isTimeout = (error) => error instanceof AttachmentError && error.code === 'attachment_timeout';
const tooLarge = () => new AttachmentError(ATTACHMENT_SYNC_MESSAGES.tooLarge, 'image_too_large');

/** @param {{serverUrl: string}} target @param {string} id */
export function attachmentEndpoint(target, id) {
  return target.serverUrl + ATTACHMENT_PATH + encodeURIComponent(id);
}

/** @param {Response} response */
function discardBody(response) {
  response.body?.cancel().catch(() => {});
}

/**
 * Reads a body of at most `limit` bytes.
 * @param {Response} response
 * @param {number} limit
 * @param {RequestSignal & {allowEmpty: boolean}} options
 * @returns {Promise<Uint8Array>}
 */
export async function readLimitedBody(response, limit, { allowEmpty, aborted }) {
  const declared = response.headers.get('content-length');
  if (declared !== null && Number(declared) > limit) {
    discardBody(response);
    throw tooLarge();
  }
  const empty = () => {
    if (allowEmpty) return new Uint8Array(0);
    throw new AttachmentError(ATTACHMENT_SYNC_MESSAGES.empty, 'invalid_attachment_envelope');
  };
  if (response.body === null) return empty();
  const reader = response.body.getReader();
  const chunks = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (aborted()) {
      reader.cancel().catch(() => {});
      throw timeoutError();
    }
    if (done) break;
    total += value.byteLength;
    if (total > limit) {
      reader.cancel().catch(() => {});
      throw tooLarge();
    }
    chunks.push(value);
  }
  if (total === 0) return empty();
  const joined = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    joined.set(chunk, offset);
    offset += chunk.byteLength;
  }
  return joined;
}

const decoder = new TextDecoder();
const ownText = (value) => (typeof value === 'string' && value !== '' ? value : null);

/**
 * The AttachmentError of an answer outside 2xx; `status` stays on it for callers that must tell
 * a missing image from other refusals.
 * @param {Response} response
 * @param {RequestSignal} signal
 * @returns {Promise<AttachmentError>}
 */
export async function attachmentHttpError(response, { aborted }) {
  let payload = null;
  try {
    const bytes = await readLimitedBody(response, IMAGE_REQUEST_LIMITS.errorBodyBytes, {
      allowEmpty: true,
      aborted,
    });
    payload = JSON.parse(decoder.decode(bytes));
  } catch (error) {
    if (aborted() || isTimeout(error)) throw timeoutError();
  }
  const { status } = response;
  const message =
    ownText(payload?.error) ??
    (status === 404
      ? ATTACHMENT_SYNC_MESSAGES.missingOnServer
      : ATTACHMENT_SYNC_MESSAGES.failedStatus(status));
  const error = new AttachmentError(
    capServerText(message),
    ownText(payload?.code) ?? `attachment_http_${status}`,
  );
  // @ts-ignore: read by the upload step
  error.status = status;
  return error;
}

/**
 * Runs one image request and hands its answer to `handle`.
 * @template T
 * @param {{fetch: typeof fetch}} adapter
 * @param {import('./attachment_target.js').AttachmentTarget} target
 * @param {string} id
 * @param {{method: 'GET' | 'PUT', body?: Uint8Array, headers?: Record<string, string>}} init
 * @param {(response: Response, signal: RequestSignal) => Promise<T>} handle
 * @param {RequestTiming} [timing]
 * @returns {Promise<T>}
 */
export function imageRequest(adapter, target, id, init, handle, timing = {}) {
  return withRequestTimer(
    async ({ signal, timedOut }) => {
      const response = await adapter.fetch(attachmentEndpoint(target, id), {
        method: init.method,
        body: init.body,
        headers: {
          Authorization: 'Bearer ' + target.serverToken,
          'X-Tarnwick-Vault': target.vaultId,
          ...init.headers,
        },
        credentials: 'omit',
        cache: 'no-store',
        redirect: 'error',
        signal,
      });
      if (timedOut()) {
        discardBody(response);
        throw timeoutError();
      }
      const result = await handle(response, { aborted: timedOut });
      if (timedOut()) throw timeoutError();
      return result;
    },
    { timeoutMs: IMAGE_REQUEST_LIMITS.timeoutMs, timing, timeoutError, isOwnError: isTimeout },
  );
}

/** @param {Response} response */
export const isSuccess = (response) => response.status >= 200 && response.status <= 299;

export { discardBody };
