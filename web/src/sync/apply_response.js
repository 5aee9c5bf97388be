// One sync exchange: check the configuration, cut and seal the batch, let the image uploads run,
// post, then resolve the server's conflicts, then the other changes, then (only when the server
// has nothing more to send) acknowledge the accepted operations, and at last store the cursor.
//
// Any failure ends the exchange where it happens: what was committed stays (each commit is
// atomic), the cursor does not move, and the next exchange asks again from the old cursor, where
// changes already applied are skipped by their revision.

import { buildOutboxOperation } from '../store/records.js';
import { normalizeVaultKey, vaultIdForKey } from '../vault/vault_key.js';
import {
  applyRemotePurge,
  commitSyncedNote,
  noteOfOperation,
  operationDescribes,
  readNoteSnapshot,
  resolveRemoteNote,
  resolveServerConflict,
} from './resolve_remote.js';
import {
  SYNC_MESSAGES,
  SyncConfigurationError,
  SyncEncryptionError,
  SyncLocalCommitError,
  SyncReplyError,
} from './sync_errors.js';
import {
  SYNC_LIMITS,
  SYNC_PROTOCOL_VERSION,
  buildSyncBatch,
  openRemoteNote,
  postSync,
  syncEndpoint,
} from './wire_protocol.js';

/** @typedef {import('./resolve_remote.js').SyncAdapter} SyncAdapter */
/** @typedef {import('./resolve_remote.js').SyncOptions} SyncOptions */
/** @typedef {import('../store/records.js').OutboxOperation} OutboxOperation */

/**
 * @typedef {object} SyncResult
 * @property {number} pushed distinct accepted operation ids
 * @property {number} pulled changes in the reply, skipped ones included
 * @property {number} conflicts
 * @property {number} merged
 * @property {number} rebased
 * @property {number} pending operations still pending afterwards
 * @property {import('./wire_protocol.js').BlockedOperation[]} blocked still pending
 * @property {number} blockedCount
 * @property {boolean} hasMore
 */

const ATTEMPTS = 4;
const listOf = (value) => (Array.isArray(value) ? value : []);
const isText = (value) => typeof value === 'string' && value !== '';
const namesItsOperation = (entry) =>
  isText(entry?.clientOperation?.opId) && isText(entry.clientOperation.noteId);

/**
 * Removes an accepted operation from the outbox, unless a newer save replaced it meanwhile.
 * @param {SyncAdapter} adapter
 * @param {OutboxOperation} sent
 */
export async function acknowledgeOperation(adapter, sent) {
  for (let attempt = 0; attempt < ATTEMPTS; attempt += 1) {
    const { local, pending } = await readNoteSnapshot(adapter, sent.noteId);
    if (local?.purgedAt != null || pending === null || pending.opId !== sent.opId) return;
    const note = local ?? noteOfOperation(pending);
    const unchanged =
      JSON.stringify(pending) === JSON.stringify(sent) && operationDescribes(sent, note);
    const next = unchanged ? null : buildOutboxOperation(note, pending);
    if (await commitSyncedNote(adapter, note, local, pending, next)) return;
  }
  throw new SyncLocalCommitError();
}

/**
 * Opens a receipt of the purge endpoint; it must carry the purge.
 * @param {any} remote
 * @param {string} vaultKey
 * @param {SyncOptions} [options]
 */
export async function openPurgeReceipt(remote, vaultKey, options = {}) {
  const note = await openRemoteNote(remote, vaultKey, options);
  if (note.purgedAt == null)
    throw new SyncEncryptionError(SYNC_MESSAGES.purgeReceiptMissing, 'invalid_purge_receipt');
  return note;
}

/**
 * Writes the tombstone of a verified purge receipt.
 * @param {SyncAdapter} adapter
 * @param {any} remote
 * @param {string} vaultKey
 * @param {SyncOptions} [options]
 * @returns {Promise<'purged' | null>}
 */
export async function applyPurgeReceipt(adapter, remote, vaultKey, options = {}) {
  return applyRemotePurge(adapter, await openPurgeReceipt(remote, vaultKey, options));
}

/**
 * One sync exchange.
 * @param {string} deviceId
 * @param {SyncAdapter} adapter
 * @param {SyncOptions} [options]
 * @returns {Promise<SyncResult>}
 */
export async function runSync(deviceId, adapter, options = {}) {
  const [cursor, pending, serverUrl, serverToken, storedKey] = await Promise.all([
    adapter.getMeta('syncCursor', 0),
    adapter.getOutboxOperations(),
    adapter.getMeta('serverUrl', ''),
    adapter.getMeta('serverToken', ''),
    adapter.getMeta('vaultKey', ''),
  ]);
  if ((await adapter.isNativeDatabase()) && !serverUrl)
    throw new SyncConfigurationError(SYNC_MESSAGES.noServerUrl);
  if (!storedKey) throw new SyncConfigurationError(SYNC_MESSAGES.noVaultKey);

  const url = syncEndpoint(serverUrl ?? '');
  const vaultKey = normalizeVaultKey(storedKey);
  const header = {
    protocolVersion: SYNC_PROTOCOL_VERSION,
    vaultId: await vaultIdForKey(vaultKey),
    deviceId,
    cursor,
  };
  const batch = await buildSyncBatch(pending, vaultKey, header);
  if (typeof adapter.beforeSendOperations === 'function')
    await adapter.beforeSendOperations(batch.operations);

  /** @type {Record<string, string>} */
  const headers = { 'Content-Type': 'application/json' };
  if (serverToken) headers.Authorization = 'Bearer ' + serverToken;
  const body = JSON.stringify({ ...header, operations: batch.wireOperations });
  const answer = await postSync(adapter, url, { method: 'POST', headers, body }, options.timing);
  const reply = answer !== null && typeof answer === 'object' ? answer : {};

  const acceptedIds = new Set(listOf(reply.acceptedOpIds));
  const changes = listOf(reply.changes);
  const conflicts = listOf(reply.conflicts);
  // Checked before anything is written: a conflict names the operation it refused.
  if (!conflicts.every(namesItsOperation)) throw new SyncReplyError();
  const hasMore = reply.hasMore === true || changes.length >= SYNC_LIMITS.changesMeaningMore;
  const sentById = new Map(batch.operations.map((operation) => [operation.opId, operation]));
  const conflictNoteIds = new Set(conflicts.map((entry) => entry.clientOperation.noteId));

  const counts = { conflict: 0, merged: 0, rebased: 0 };
  const count = (outcome) => {
    if (outcome === 'conflict' || outcome === 'merged' || outcome === 'rebased')
      counts[outcome] += 1;
  };
  for (const entry of conflicts) {
    const sent = sentById.get(entry.clientOperation.opId);
    count(await resolveServerConflict(adapter, entry, deviceId, sent, vaultKey, options));
  }
  for (const change of changes) {
    if (conflictNoteIds.has(change.id)) continue;
    const remote = await openRemoteNote(change, vaultKey, options);
    count(await resolveRemoteNote(adapter, acceptedIds, sentById, deviceId, remote, options));
  }
  if (!hasMore) {
    for (const operation of batch.operations) {
      if (acceptedIds.has(operation.opId)) await acknowledgeOperation(adapter, operation);
    }
  }
  await adapter.setMeta('syncCursor', reply.cursor ?? cursor);

  const stillPending = await adapter.getOutboxOperations();
  const pendingIds = new Set(stillPending.map((operation) => operation.opId));
  const blocked = batch.blocked.filter((entry) => pendingIds.has(entry.opId));
  return {
    pushed: acceptedIds.size,
    pulled: changes.length,
    conflicts: counts.conflict,
    merged: counts.merged,
    rebased: counts.rebased,
    pending: stillPending.length,
    blocked,
    blockedCount: blocked.length,
    hasMore,
  };
}
