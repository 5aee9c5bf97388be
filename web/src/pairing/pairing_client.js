// The client of the server's pairing endpoints ("/api/pairing/" of the sync server's origin).
//
// Strict by design: bodies are bounded both ways, redirects and foreign content are refused, the
// whole request (body included) has one time-out, and every answer is checked against the
// operation that asked for it before anything of it is used. Every failure comes out as a
// PairingError with one of the fifteen codes; nothing is retried here.

import { PAIRING_TTL_MS, PUBLIC_KEY_BYTES, TOKEN_BYTES } from './pairing_constants.js';
import { PairingError, decodePairingBase64, normalizePairingServer } from './pairing_config.js';
import { isPairingCode, pairingFailure } from './pairing_errors.js';
import {
  ENVELOPE_KEYS,
  JOIN_KEYS,
  OFFER_KEYS,
  pickKeys,
  readPairingEnvelope,
  requireExactKeys,
  validatePairingOffer,
} from './pairing_session.js';

export const MAX_PAIRING_BODY_BYTES = 24_576;
export const PAIRING_REQUEST_TIMEOUT_MS = 12_000;
export const SESSION_STATUSES = Object.freeze([
  'waiting',
  'joined',
  'approved',
  'consumed',
  'cancelled',
]);

const TOKEN_TEXT = /^[\x21-\x7e]{32,512}$/;
const CONTENT_LENGTH = /^(0|[1-9][0-9]*)$/;
const JOIN_NAME_FORBIDDEN = /[\u0000-\u001f\u007f]/;
const MAX_JOIN_NAME_UNITS = 64;

/** @param {number} status */
export function pairingStatusCode(status) {
  switch (status) {
    case 410:
      return 'pairing_expired';
    case 429:
      return 'pairing_rate_limited';
    case 401:
    case 403:
      return 'pairing_unauthorized';
    case 404:
    case 503:
      return 'pairing_unavailable';
    default:
      return 'pairing_invalid';
  }
}

const fail = (code = 'pairing_invalid') => {
  throw pairingFailure(code);
};
const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isTime = (value) => Number.isSafeInteger(value) && value >= 0;

function read32(text) {
  decodePairingBase64(text, TOKEN_BYTES);
  return text;
}

function readPublicKey(text) {
  if (decodePairingBase64(text, PUBLIC_KEY_BYTES)[0] !== 0x04) fail();
}

/** An offer as the server holds it for session `id`; a copy with exactly its keys. */
function checkOffer(offer, origin, id, expiresAt) {
  if (!isRecord(offer) || !isTime(offer.createdAt)) fail();
  validatePairingOffer(offer, { serverUrl: origin, now: offer.createdAt });
  if (offer.id !== id || offer.expiresAt !== expiresAt) fail();
  readPublicKey(offer.publicKey);
  return pickKeys(offer, OFFER_KEYS);
}

/** A join for session `id` (and `offer`, when known); a copy with exactly its keys. */
function checkJoin(join, id, offer) {
  requireExactKeys(join, JOIN_KEYS);
  const name = join.deviceName;
  if (
    join.protocolVersion !== 1 ||
    join.id !== id ||
    typeof name !== 'string' ||
    name.length < 1 ||
    name.length > MAX_JOIN_NAME_UNITS ||
    name.trim() !== name ||
    JOIN_NAME_FORBIDDEN.test(name)
  ) {
    fail();
  }
  readPublicKey(join.publicKey);
  read32(join.nonce);
  read32(join.mac);
  if (offer && (join.nonce === offer.nonce || join.publicKey === offer.publicKey)) fail();
  return pickKeys(join, JOIN_KEYS);
}

function checkEnvelope(envelope) {
  readPairingEnvelope(envelope);
  return pickKeys(envelope, ENVELOPE_KEYS);
}

function checkToken(token) {
  if (token !== undefined && (typeof token !== 'string' || !TOKEN_TEXT.test(token))) fail();
}

/**
 * Checks an answer against the operation that asked for it; the result keeps only what is known.
 * @param {any} answer
 * @param {{operation: string, id?: string, owner: boolean, origin: string}} request
 */
function validatePairingResponse(answer, { operation, id, owner, origin }) {
  if (!isRecord(answer) || answer.protocolVersion !== 1) fail('pairing_unavailable');
  if (operation === 'capabilities') {
    const { pairing, ttlMs, serverTime } = answer;
    if (typeof pairing !== 'boolean' || ttlMs !== PAIRING_TTL_MS || !isTime(serverTime)) {
      fail('pairing_unavailable');
    }
    return { protocolVersion: 1, pairing, ttlMs, serverTime };
  }
  if (answer.id !== id || !SESSION_STATUSES.includes(answer.status) || !isTime(answer.expiresAt)) {
    fail();
  }
  read32(answer.id);
  const { status, expiresAt } = answer;
  /** @type {Record<string, any>} */
  const result = { protocolVersion: 1, id, status, expiresAt };
  if (Object.hasOwn(answer, 'offer'))
    result.offer = checkOffer(answer.offer, origin, id, expiresAt);
  if (Object.hasOwn(answer, 'join')) {
    if (operation !== 'status' || !owner || (status !== 'joined' && status !== 'approved')) fail();
    result.join = checkJoin(answer.join, id, result.offer);
  }
  if (Object.hasOwn(answer, 'envelope')) {
    if (operation !== 'receive' || status !== 'approved') fail();
    result.envelope = checkEnvelope(answer.envelope);
  }
  const ended = status === 'consumed' || status === 'cancelled';
  if (
    (operation === 'status' && !result.offer && !ended) ||
    (operation === 'receive' && status === 'approved' && !result.envelope) ||
    (operation === 'ack' && status !== 'consumed') ||
    (operation === 'cancel' && !ended)
  ) {
    fail();
  }
  return result;
}

const strictText = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

/**
 * @param {object} options
 * @param {string} options.serverUrl
 * @param {typeof fetch} [options.fetchImpl]
 * @param {AbortSignal} [options.signal] cancels every request of this client
 */
export function createPairingClient({ serverUrl, fetchImpl, signal } = /** @type {any} */ ({})) {
  const origin = normalizePairingServer(serverUrl);
  const send = fetchImpl === undefined ? (...args) => globalThis.fetch(...args) : fetchImpl;
  if (typeof send !== 'function') fail();
  if (
    signal != null &&
    (typeof signal.aborted !== 'boolean' || typeof signal.addEventListener !== 'function')
  ) {
    fail();
  }
  const base = origin + '/api/pairing/';
  const clientAborted = () => signal?.aborted === true;

  /**
   * @param {{operation: string, prepare: () => {path: string, body?: object}, token?: string,
   *   id?: string}} request
   */
  async function request({ operation, prepare, token, id }) {
    if (clientAborted()) throw pairingFailure('pairing_cancelled');
    let path;
    let body;
    try {
      checkToken(token);
      ({ path, body } = prepare());
    } catch (error) {
      throw pairingFailure(
        error instanceof PairingError && isPairingCode(error.code) ? error.code : 'pairing_invalid',
      );
    }
    const controller = new AbortController();
    const abort = () => controller.abort();
    signal?.addEventListener('abort', abort, { once: true });
    const timer = setTimeout(abort, PAIRING_REQUEST_TIMEOUT_MS);
    let aborted;
    const abortion = new Promise((_, reject) => {
      aborted = () => reject(new DOMException('aborted', 'AbortError'));
      if (controller.signal.aborted) aborted();
      else controller.signal.addEventListener('abort', aborted, { once: true });
    });
    abortion.catch(() => {});
    const untilAbort = (promise) => Promise.race([promise, abortion]);
    /** @type {Response | undefined} */
    let response;
    let bodyRead = false;
    try {
      const url = base + path;
      const headers = { Accept: 'application/json' };
      let text;
      if (body !== undefined) {
        try {
          text = JSON.stringify(body);
        } catch {
          fail();
        }
        if (new TextEncoder().encode(text).length > MAX_PAIRING_BODY_BYTES) fail();
        headers['Content-Type'] = 'application/json';
      }
      if (token !== undefined) headers.Authorization = `Bearer ${token}`;
      const pending = Promise.resolve(
        send(url, {
          method: body === undefined ? 'GET' : 'POST',
          headers,
          body: text,
          credentials: 'omit',
          cache: 'no-store',
          redirect: 'error',
          referrer: '',
          referrerPolicy: 'no-referrer',
          signal: controller.signal,
        }),
      );
      // An answer that comes after the abort is never read.
      pending.then(
        (late) => {
          if (controller.signal.aborted && late !== response)
            late?.body?.cancel?.().catch(() => {});
        },
        () => {},
      );
      response = await untilAbort(pending);
      const status = response?.status;
      if (
        !Number.isInteger(status) ||
        typeof response.headers?.get !== 'function' ||
        response.redirected === true ||
        (status >= 300 && status < 400) ||
        (typeof response.url === 'string' && response.url !== '' && response.url !== url)
      ) {
        fail('pairing_unavailable');
      }
      const ok = status >= 200 && status < 300;
      const contentType = response.headers.get('content-type') ?? '';
      const mediaType = contentType.split(';')[0].trim().toLowerCase();
      if (mediaType !== 'application/json')
        fail(ok ? 'pairing_unavailable' : pairingStatusCode(status));
      let bytes;
      try {
        bytes = await readPairingBytes(response, untilAbort);
      } finally {
        bodyRead = true;
      }
      // A read that fails on the way is a network failure; only a whole body is judged as content.
      let answer;
      try {
        answer = JSON.parse(strictText.decode(bytes));
      } catch {
        fail(ok ? 'pairing_unavailable' : pairingStatusCode(status));
      }
      if (!ok) fail(isPairingCode(answer?.code) ? answer.code : pairingStatusCode(status));
      if (controller.signal.aborted)
        fail(clientAborted() ? 'pairing_cancelled' : 'pairing_network');
      return validatePairingResponse(answer, { operation, id, owner: token !== undefined, origin });
    } catch (error) {
      if (clientAborted()) throw pairingFailure('pairing_cancelled');
      if (error instanceof PairingError) {
        throw pairingFailure(isPairingCode(error.code) ? error.code : 'pairing_invalid');
      }
      throw pairingFailure('pairing_network');
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener('abort', abort);
      controller.signal.removeEventListener('abort', aborted);
      controller.abort();
      if (response && !bodyRead) response.body?.cancel?.().catch?.(() => {});
    }
  }

  /**
   * Reads a bounded body; a body cut short or too long cancels the stream.
   * @param {Response} response
   * @param {<T>(promise: Promise<T>) => Promise<T>} untilAbort
   */
  async function readPairingBytes(response, untilAbort) {
    const declared = response.headers.get('content-length');
    if (
      declared !== null &&
      (!CONTENT_LENGTH.test(declared) || Number(declared) > MAX_PAIRING_BODY_BYTES)
    ) {
      response.body?.cancel?.().catch?.(() => {});
      fail();
    }
    const stream = response.body;
    if (!stream || typeof stream.getReader !== 'function') fail('pairing_unavailable');
    const reader = stream.getReader();
    const chunks = [];
    let total = 0;
    let done = false;
    try {
      for (;;) {
        const step = await untilAbort(reader.read());
        if (step.done) break;
        if (!(step.value instanceof Uint8Array)) fail();
        total += step.value.length;
        if (total > MAX_PAIRING_BODY_BYTES) fail();
        chunks.push(step.value);
      }
      done = true;
    } finally {
      if (!done) reader.cancel().catch(() => {});
    }
    const bytes = new Uint8Array(total);
    let offset = 0;
    for (const chunk of chunks) {
      bytes.set(chunk, offset);
      offset += chunk.length;
    }
    return bytes;
  }

  const sessionPath = (id, suffix = '') => `sessions/${read32(id)}${suffix}`;

  return {
    origin,
    capabilities: () =>
      request({ operation: 'capabilities', prepare: () => ({ path: 'capabilities' }) }),

    /** @param {any} offer @param {string} joinAuthHash @param {string} token */
    create: (offer, joinAuthHash, token) =>
      request({
        operation: 'create',
        token,
        id: offer?.id,
        prepare() {
          if (!isRecord(offer)) fail();
          const id = read32(offer.id);
          const checked = checkOffer(offer, origin, id, offer.expiresAt);
          return {
            path: 'sessions',
            body: { id, offer: checked, joinAuthHash: read32(joinAuthHash) },
          };
        },
      }),

    /** @param {string} id @param {string} [token] the owner's; none for the receiver */
    status: (id, token) =>
      request({ operation: 'status', token, id, prepare: () => ({ path: sessionPath(id) }) }),

    /** @param {string} id @param {any} join @param {string} receiverToken @param {string} joinAuth */
    join: (id, join, receiverToken, joinAuth) =>
      request({
        operation: 'join',
        id,
        prepare: () => ({
          path: sessionPath(id, '/join'),
          body: {
            join: checkJoin(join, id),
            receiverToken: read32(receiverToken),
            joinAuth: read32(joinAuth),
          },
        }),
      }),

    /** @param {string} id @param {string} joinMac @param {any} envelope @param {string} token */
    approve: (id, joinMac, envelope, token) =>
      request({
        operation: 'approve',
        token,
        id,
        prepare: () => ({
          path: sessionPath(id, '/approve'),
          body: { joinMac: read32(joinMac), envelope: checkEnvelope(envelope) },
        }),
      }),

    /** @param {string} id @param {string} receiverToken */
    receive: (id, receiverToken) =>
      request({
        operation: 'receive',
        id,
        prepare: () => ({
          path: sessionPath(id, '/receive'),
          body: { receiverToken: read32(receiverToken) },
        }),
      }),

    /** @param {string} id @param {string} receiverToken */
    ack: (id, receiverToken) =>
      request({
        operation: 'ack',
        id,
        prepare: () => ({
          path: sessionPath(id, '/ack'),
          body: { receiverToken: read32(receiverToken) },
        }),
      }),

    /** @param {string} id @param {{token?: string, receiverToken?: string}} [who] */
    cancel: (id, { token, receiverToken } = {}) =>
      request({
        operation: 'cancel',
        token,
        id,
        prepare: () => ({
          path: sessionPath(id, '/cancel'),
          body: receiverToken === undefined ? {} : { receiverToken: read32(receiverToken) },
        }),
      }),
  };
}
