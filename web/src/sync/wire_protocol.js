// The sync wire protocol: one POST to "<server>/api/sync" per exchange.
//
// Request (compact JSON, keys in this order):
//   {"protocolVersion":1,"vaultId","deviceId","cursor","operations":[WireOperation...]}
//   WireOperation: {opId, noteId, baseRevision, body (sealed envelope), createdAt, updatedAt,
//   deletedAt, pinned}. The base body never leaves the device; everything but the body is clear.
// Reply (2xx, every field optional): {acceptedOpIds, changes: [RemoteNote], conflicts:
//   [{clientOperation, serverNote?}], cursor, hasMore}.
// Error reply: {error, code}; only "vault_key_mismatch" is told apart.
//
// Batches are measured before sealing: an envelope's length follows from the body's UTF-8 length
// alone, so the running size equals the length of the body that will be sent, and only admitted
// operations are sealed.

import { isUsableServerUrl, storedServerAddress } from '../app/server_address.js';
import { capServerText } from '../attachment_sync/server_text.js';
import { isAbortError, withRequestTimer } from '../network/timed_request.js';
import { decryptNoteBody, encryptNoteBody } from '../vault/note_envelope.js';
import {
  SYNC_MESSAGES,
  SyncConfigurationError,
  SyncEncryptionError,
  SyncPayloadError,
  SyncTimeoutError,
} from './sync_errors.js';

/** Limits of one exchange, as the server enforces them. */
export const SYNC_LIMITS = Object.freeze({
  operationsPerRequest: 500,
  requestBytes: 2_000_000,
  sealedBodyChars: 1_500_000,
  changesMeaningMore: 5000,
  requestTimeoutMs: 30_000,
});

export const SYNC_PROTOCOL_VERSION = 1;
export const SYNC_PATH = '/api/sync';

/**
 * UTF-8 length in bytes, as TextEncoder would encode the text (a lone surrogate as U+FFFD).
 * @param {string} text
 * @returns {number}
 */
export function utf8ByteLength(text) {
  let bytes = 0;
  for (let index = 0; index < text.length; index += 1) {
    const unit = text.charCodeAt(index);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && index + 1 < text.length) {
      const next = text.charCodeAt(index + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        index += 1;
      } else {
        bytes += 3;
      }
    } else bytes += 3;
  }
  return bytes;
}

/**
 * The exact length of the body's envelope; SyncPayloadError over the per-body limit.
 * @param {unknown} body
 * @returns {number}
 */
export function estimateSealedBodySize(body) {
  if (typeof body !== 'string') throw new TypeError(SYNC_MESSAGES.bodyNotText);
  const estimate = 21 + Math.ceil(((utf8ByteLength(body) + 16) * 4) / 3);
  if (estimate > SYNC_LIMITS.sealedBodyChars)
    throw new SyncPayloadError(SYNC_MESSAGES.bodyTooLarge);
  return estimate;
}

/**
 * The wire form of an operation with the given (sealed) body.
 * @param {import('../store/records.js').OutboxOperation} operation
 * @param {string} body
 */
function wireOperation(operation, body) {
  return {
    opId: operation.opId,
    noteId: operation.noteId,
    baseRevision: operation.baseRevision,
    body,
    createdAt: operation.createdAt,
    updatedAt: operation.updatedAt,
    deletedAt: operation.deletedAt ?? null,
    pinned: operation.pinned === true,
  };
}

/**
 * @typedef {object} SyncRequestHeader
 * @property {number} protocolVersion
 * @property {string} vaultId
 * @property {string} deviceId
 * @property {unknown} cursor
 */

/**
 * @typedef {object} BlockedOperation
 * @property {string} noteId
 * @property {string} opId
 * @property {'payload_too_large'} code
 */

/**
 * Cuts the pending operations to the server's limits, without sealing. `stopped` tells that a
 * limit ended the cut, so that operations listed after `pending` would change nothing.
 * @param {import('../store/records.js').OutboxOperation[]} pending in the order the store lists them
 * @param {SyncRequestHeader} header
 * @returns {{operations: import('../store/records.js').OutboxOperation[], blocked: BlockedOperation[], stopped: boolean}}
 */
export function cutSyncBatch(pending, header) {
  let size = utf8ByteLength(JSON.stringify({ ...header, operations: [] }));
  const operations = [];
  /** @type {BlockedOperation[]} */
  const blocked = [];
  for (const operation of pending) {
    if (operations.length === SYNC_LIMITS.operationsPerRequest)
      return { operations, blocked, stopped: true };
    let estimate;
    try {
      estimate = estimateSealedBodySize(operation.body);
    } catch (error) {
      if (!(error instanceof SyncPayloadError)) throw error;
      blocked.push({ noteId: operation.noteId, opId: operation.opId, code: 'payload_too_large' });
      continue;
    }
    const separator = operations.length === 0 ? 0 : 1;
    const cost =
      utf8ByteLength(JSON.stringify(wireOperation(operation, ''))) + estimate + separator;
    // Later, smaller operations are not tried: the outbox order is kept.
    if (size + cost > SYNC_LIMITS.requestBytes) return { operations, blocked, stopped: true };
    operations.push(operation);
    size += cost;
  }
  return { operations, blocked, stopped: false };
}

/**
 * Cuts the pending operations to the server's limits and seals those admitted.
 * @param {import('../store/records.js').OutboxOperation[]} pending in the order the store lists them
 * @param {string} vaultKey normalised
 * @param {SyncRequestHeader} header
 * @returns {Promise<{operations: object[], wireOperations: object[], blocked: BlockedOperation[]}>}
 */
export async function buildSyncBatch(pending, vaultKey, header) {
  const { operations, blocked } = cutSyncBatch(pending, header);
  if (pending.length > 0 && operations.length === 0 && blocked.length === 0) {
    throw new SyncPayloadError(SYNC_MESSAGES.batchTooLarge);
  }
  // Sealed side by side; each envelope is the same as one sealed alone.
  const sealed = await Promise.all(
    operations.map((operation) => encryptNoteBody(operation.body, operation.noteId, vaultKey)),
  );
  const wireOperations = operations.map((operation, index) =>
    wireOperation(operation, sealed[index]),
  );
  return { operations, wireOperations, blocked };
}

/**
 * The sync endpoint for a stored server address. An empty address gives the path on the page's
 * own origin; any other address must be https, or http on a loopback host, since the request
 * carries the bearer token.
 * @param {unknown} serverUrl
 * @returns {string}
 */
export function syncEndpoint(serverUrl) {
  const base = storedServerAddress(serverUrl);
  if (base === '') return SYNC_PATH;
  if (!isUsableServerUrl(base + SYNC_PATH))
    throw new SyncConfigurationError(SYNC_MESSAGES.insecureServerUrl, 'insecure_sync_url');
  return base + SYNC_PATH;
}

/** @typedef {import('../network/timed_request.js').RequestTiming} RequestTiming */

const ownText = (value) => (typeof value === 'string' && value !== '' ? value : null);

/**
 * Posts one sync request and answers the parsed reply. The whole exchange, reply body included,
 * has 30 s; redirects are refused, so the body and token never travel to another address.
 * @param {{fetch: typeof fetch}} adapter
 * @param {string} url
 * @param {RequestInit} options
 * @param {RequestTiming} [timing]
 * @returns {Promise<any>}
 */
export function postSync(adapter, url, options, timing = {}) {
  return withRequestTimer(
    async ({ signal, timedOut }) => {
      const response = await adapter.fetch(url, { ...options, signal, redirect: 'error' });
      if (response.status >= 200 && response.status <= 299) return response.json();
      let payload = {};
      try {
        payload = await response.json();
      } catch (error) {
        if (timedOut() || isAbortError(error)) throw new SyncTimeoutError();
      }
      if (payload === null || typeof payload !== 'object') payload = {};
      // The server's own words reach a toast: only as text, and cut to fit.
      if (payload.code === 'vault_key_mismatch') {
        const text = capServerText(ownText(payload.error) ?? SYNC_MESSAGES.vaultKeyMismatch);
        throw new SyncEncryptionError(text, 'vault_key_mismatch');
      }
      throw new Error(ownText(payload.error) ?? `Sync failed (${response.status})`);
    },
    {
      timeoutMs: SYNC_LIMITS.requestTimeoutMs,
      timing,
      timeoutError: () => new SyncTimeoutError(),
      isOwnError: (error) =>
        error instanceof SyncTimeoutError || error instanceof SyncEncryptionError,
    },
  );
}

/**
 * @typedef {import('../store/records.js').Note & {sourceDeviceId?: string, sourceOpId?: string}} OpenedRemoteNote
 */

/**
 * Checks a purged remote note: an empty body, a valid purge time, deleted and unpinned, and a
 * sealed proof that opens for the note and names this very receipt.
 * @param {any} remote
 * @param {string} body the opened body
 * @param {string} vaultKey
 * @param {((text: string, noteId: string, key: string) => Promise<any>) | undefined} openPurgeProof
 */
export async function checkPurgeReceipt(remote, body, vaultKey, openPurgeProof) {
  if (
    !Number.isSafeInteger(remote.purgedAt) ||
    remote.purgedAt <= 0 ||
    body !== '' ||
    remote.deletedAt == null ||
    remote.pinned === true
  ) {
    throw new SyncEncryptionError(SYNC_MESSAGES.purgeReceiptInvalid, 'invalid_purge_receipt');
  }
  // Without the proof opener no purge can be verified, and an unverified purge is never applied.
  if (typeof openPurgeProof !== 'function') {
    throw new SyncEncryptionError(SYNC_MESSAGES.purgeProofUnverifiable, 'invalid_purge_proof');
  }
  const proof = await openPurgeProof(remote.purgeProof, remote.id, vaultKey);
  if (
    proof.opId !== remote.opId ||
    proof.expectedRevision + 1 !== remote.revision ||
    proof.expectedDeletedAt !== remote.deletedAt ||
    proof.emptyBody !== remote.body
  ) {
    throw new SyncEncryptionError(SYNC_MESSAGES.purgeProofMismatch, 'invalid_purge_proof');
  }
}

// The largest distance from the epoch, in ms, that a Date can hold.
const MAX_DATE_MS = 8.64e15;

/** @param {unknown} time */
const isDateTime = (time) => typeof time === 'number' && Math.abs(time) <= MAX_DATE_MS;

/**
 * A remote note's (or a refused operation's) times must be times a Date can hold: every list,
 * sort and display of the note turns them into dates.
 * @param {any} remote
 */
export function checkRemoteTimes(remote) {
  const optional = (time) => time == null || isDateTime(time);
  if (
    !isDateTime(remote.createdAt) ||
    !isDateTime(remote.updatedAt) ||
    !optional(remote.deletedAt) ||
    !optional(remote.purgedAt)
  ) {
    throw new SyncEncryptionError(SYNC_MESSAGES.remoteTimeInvalid, 'invalid_remote_time');
  }
}

/**
 * Opens a RemoteNote into a local note that remembers, in memory only, where it came from.
 * @param {any} remote
 * @param {string} vaultKey
 * @param {{openPurgeProof?: (text: string, noteId: string, key: string) => Promise<any>}} [options]
 * @returns {Promise<OpenedRemoteNote>}
 */
export async function openRemoteNote(remote, vaultKey, { openPurgeProof } = {}) {
  const body = await decryptNoteBody(remote.body, remote.id, vaultKey);
  checkRemoteTimes(remote);
  const purged = remote.purgedAt != null;
  if (purged) await checkPurgeReceipt(remote, body, vaultKey, openPurgeProof);
  /** @type {OpenedRemoteNote} */
  const note = {
    id: remote.id,
    body,
    createdAt: remote.createdAt,
    updatedAt: remote.updatedAt,
    deletedAt: remote.deletedAt ?? null,
    pinned: remote.pinned === true,
    serverRevision: remote.revision,
    syncedBody: body,
  };
  if (purged) note.purgedAt = remote.purgedAt;
  note.sourceDeviceId = remote.deviceId;
  note.sourceOpId = remote.opId;
  return note;
}
