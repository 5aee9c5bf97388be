// The client of the server's two permanent-delete endpoints:
//
//   GET  <server>/api/notes/capabilities -> {protocolVersion, permanentDelete, maxNotes?}
//   POST <server>/api/notes/purge {protocolVersion: 1, vaultId, deviceId, requestId,
//        confirmDelete: true, notes: [{id, opId, expectedRevision, expectedDeletedAt, emptyBody,
//        purgeProof}]} -> {protocolVersion: 1, notes: [one receipt (a RemoteNote) per note]}
//
// A note becomes a tombstone only after every receipt of its batch verified, and only under the
// configuration (address, token, vault) the operation began with: the scope is read again after
// every wait, and a change ends the operation before anything is written.

import { applyPurgeReceipt, openPurgeReceipt } from '../sync/apply_response.js';
import { commitNormalForm } from '../store/records.js';
import { encryptNoteBody } from '../vault/note_envelope.js';
import { normalizeVaultKey, vaultIdForKey } from '../vault/vault_key.js';
import { isUsableServerUrl, storedServerAddress } from '../app/server_address.js';
import { isAbortError, withRequestTimer } from '../network/timed_request.js';
import { NotePurgeError, isPurgeCode } from './purge_errors.js';
import { openPurgeProof, sealPurgeProof } from './purge_proof.js';

/** Limits of permanent delete. */
export const PURGE_LIMITS = Object.freeze({
  requestTimeoutMs: 15_000,
  defaultMaxNotes: 8,
  maxNotesPerCall: 50,
});

const PURGE_PROTOCOL_VERSION = 1;
const PURGE_PATH = '/api/notes/';

const STATUS_CODES = new Map([
  [401, 'purge_unauthorized'],
  [403, 'purge_forbidden'],
  [404, 'purge_unsupported'],
  [429, 'purge_rate_limited'],
]);

/**
 * @typedef {object} PurgeScope
 * @property {string} serverUrl without trailing "/"; empty outside the shell means this origin
 * @property {string} serverToken
 * @property {string} vaultKey normalised
 * @property {string} vaultId
 */

/**
 * @typedef {object} PurgeAdapter the store and fetch
 * @property {(key: string, fallback?: any) => Promise<any>} getMeta
 * @property {() => boolean | Promise<boolean>} isNativeDatabase
 * @property {(id: string) => Promise<any>} getNote
 * @property {(noteId: string) => Promise<any>} getOutboxOperation
 * @property {typeof fetch} fetch
 */

/** @typedef {import('../network/timed_request.js').RequestTiming} PurgeTiming */

const text = (value) => (typeof value === 'string' ? value : '');

/**
 * @param {PurgeAdapter} adapter
 * @returns {Promise<PurgeScope>}
 */
export async function readPurgeScope(adapter) {
  const [storedUrl, serverToken, storedKey] = await Promise.all([
    adapter.getMeta('serverUrl', ''),
    adapter.getMeta('serverToken', ''),
    adapter.getMeta('vaultKey', ''),
  ]);
  const serverUrl = storedServerAddress(storedUrl);
  if (text(storedKey) === '' || ((await adapter.isNativeDatabase()) && serverUrl === '')) {
    throw new NotePurgeError('purge_not_configured');
  }
  // The request carries the token: never to a plain-http address off this machine.
  if (serverUrl !== '' && !isUsableServerUrl(serverUrl)) {
    throw new NotePurgeError('purge_not_configured');
  }
  const vaultKey = normalizeVaultKey(text(storedKey));
  const vaultId = await vaultIdForKey(vaultKey);
  return { serverUrl, serverToken: text(serverToken), vaultKey, vaultId };
}

/**
 * Reads the scope anew; it must be the one the operation began with.
 * @param {PurgeAdapter} adapter
 * @param {PurgeScope} scope
 */
export async function checkPurgeScope(adapter, scope) {
  let current;
  try {
    current = await readPurgeScope(adapter);
  } catch {
    throw new NotePurgeError('purge_scope_changed');
  }
  if (
    current.serverUrl !== scope.serverUrl ||
    current.vaultId !== scope.vaultId ||
    current.serverToken !== scope.serverToken
  ) {
    throw new NotePurgeError('purge_scope_changed');
  }
}

/**
 * One request to a purge endpoint; answers the reply's JSON object.
 * @param {PurgeAdapter} adapter
 * @param {PurgeScope} scope
 * @param {'capabilities' | 'purge'} path
 * @param {object | null} body POST with this JSON body, else GET
 * @param {PurgeTiming} [timing]
 */
async function purgeRequest(adapter, scope, path, body, timing = {}) {
  /** @type {Record<string, string>} */
  const headers = {};
  if (scope.serverToken) headers.Authorization = 'Bearer ' + scope.serverToken;
  if (body !== null) headers['Content-Type'] = 'application/json';
  const exchange = async ({ signal, timedOut }) => {
    const response = await adapter.fetch(scope.serverUrl + PURGE_PATH + path, {
      method: body === null ? 'GET' : 'POST',
      headers,
      body: body === null ? undefined : JSON.stringify(body),
      credentials: 'omit',
      cache: 'no-store',
      redirect: 'error',
      signal,
    });
    let payload = null;
    try {
      payload = await response.json();
    } catch (error) {
      if (timedOut() || isAbortError(error)) throw new NotePurgeError('purge_timeout');
    }
    await checkPurgeScope(adapter, scope);
    const { status } = response;
    if (status < 200 || status > 299) {
      let code = STATUS_CODES.get(status);
      if (code === undefined && status >= 500) code = 'purge_service_unavailable';
      if (code === undefined) code = isPurgeCode(payload?.code) ? payload.code : 'purge_failed';
      throw new NotePurgeError(code);
    }
    if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) {
      throw new NotePurgeError('purge_invalid_response');
    }
    return payload;
  };
  try {
    return await withRequestTimer(exchange, {
      timeoutMs: PURGE_LIMITS.requestTimeoutMs,
      timing,
      timeoutError: () => new NotePurgeError('purge_timeout'),
      isOwnError: (error) => error instanceof NotePurgeError,
    });
  } catch (error) {
    if (error instanceof NotePurgeError) throw error;
    throw new NotePurgeError('purge_network');
  }
}

/**
 * @param {PurgeScope} scope
 * @param {PurgeAdapter} adapter
 * @param {PurgeTiming} [timing]
 */
async function askCapabilities(adapter, scope, timing) {
  const answer = await purgeRequest(adapter, scope, 'capabilities', null, timing);
  if (
    !Number.isInteger(answer.protocolVersion) ||
    answer.protocolVersion < 1 ||
    typeof answer.permanentDelete !== 'boolean'
  ) {
    throw new NotePurgeError('purge_invalid_response');
  }
  const { maxNotes } = answer;
  return {
    permanentDelete: answer.protocolVersion === PURGE_PROTOCOL_VERSION && answer.permanentDelete,
    maxNotes:
      Number.isInteger(maxNotes) && maxNotes >= 1 && maxNotes <= PURGE_LIMITS.defaultMaxNotes
        ? maxNotes
        : PURGE_LIMITS.defaultMaxNotes,
  };
}

/**
 * Whether the sync server offers permanent delete, and how many notes it takes per request.
 * The trash's capability check and every purge ask this.
 * @param {PurgeAdapter} adapter
 * @param {{timing?: PurgeTiming}} [options]
 * @returns {Promise<{permanentDelete: boolean, maxNotes: number}>}
 */
export async function getPurgeCapabilities(adapter, { timing } = {}) {
  return askCapabilities(adapter, await readPurgeScope(adapter), timing);
}

const normalText = (note) => JSON.stringify(commitNormalForm(note));
const isDeleted = (note) => note.deletedAt != null && note.deletedAt !== 0;

/**
 * One purge batch of notes in the trash, each fully synced and as given.
 * @param {{adapter: PurgeAdapter & {commitNoteSync: Function, getOutboxOperation: Function},
 *   notes: import('../store/records.js').Note[], deviceId: string, confirmDelete: boolean,
 *   timing?: PurgeTiming, randomUUID?: () => string}} request
 * @returns {Promise<{purged: number, ids: string[]}>}
 */
export async function purgeNotes({
  adapter,
  notes,
  deviceId,
  confirmDelete,
  timing,
  randomUUID = () => crypto.randomUUID(),
}) {
  if (
    confirmDelete !== true ||
    !Array.isArray(notes) ||
    notes.length === 0 ||
    notes.length > PURGE_LIMITS.maxNotesPerCall ||
    new Set(notes.map((note) => note?.id)).size !== notes.length
  ) {
    throw new NotePurgeError('purge_changed');
  }
  const scope = await readPurgeScope(adapter);
  const capabilities = await askCapabilities(adapter, scope, timing);
  if (!capabilities.permanentDelete) throw new NotePurgeError('purge_unsupported');
  if (notes.length > capabilities.maxNotes) throw new NotePurgeError('purge_changed');

  const entries = [];
  for (const given of notes) {
    const stored = await adapter.getNote(given.id);
    if (
      !stored ||
      !isDeleted(stored) ||
      stored.purgedAt != null ||
      normalText(stored) !== normalText(given)
    ) {
      throw new NotePurgeError('purge_changed');
    }
    if (!stored.serverRevision || (await adapter.getOutboxOperation(stored.id))) {
      throw new NotePurgeError('purge_pending_sync');
    }
    const entry = {
      id: stored.id,
      opId: randomUUID(),
      expectedRevision: stored.serverRevision,
      expectedDeletedAt: stored.deletedAt,
      emptyBody: await encryptNoteBody('', stored.id, scope.vaultKey),
    };
    const purgeProof = await sealPurgeProof({ action: 'purge', ...entry }, scope.vaultKey);
    entries.push({ ...entry, purgeProof });
  }

  await checkPurgeScope(adapter, scope);
  const reply = await purgeRequest(
    adapter,
    scope,
    'purge',
    {
      protocolVersion: PURGE_PROTOCOL_VERSION,
      vaultId: scope.vaultId,
      deviceId,
      requestId: randomUUID(),
      confirmDelete: true,
      notes: entries,
    },
    timing,
  );
  await checkPurgeScope(adapter, scope);

  const requested = new Set(entries.map((entry) => entry.id));
  const receipts = reply.notes;
  if (
    reply.protocolVersion !== PURGE_PROTOCOL_VERSION ||
    !Array.isArray(receipts) ||
    receipts.length !== entries.length ||
    new Set(receipts.map((receipt) => receipt?.id)).size !== receipts.length ||
    !receipts.every((receipt) => requested.has(receipt?.id))
  ) {
    throw new NotePurgeError('purge_invalid_response');
  }
  const options = { openPurgeProof };
  // Every receipt must verify before any tombstone is written.
  for (const receipt of receipts) await openPurgeReceipt(receipt, scope.vaultKey, options);
  for (const receipt of receipts) {
    await checkPurgeScope(adapter, scope);
    await applyPurgeReceipt(adapter, receipt, scope.vaultKey, options);
  }
  return { purged: receipts.length, ids: receipts.map((receipt) => receipt.id) };
}
