// How one state sent by the server meets the local state of its note. Every write is a
// compare-and-swap commit against a snapshot read just before; when a save lands in between, the
// commit is refused and the rule runs again on the new state, four attempts in all. No local edit
// is ever overwritten: a remote change replaces an unedited note, is merged with the edit, or
// leaves the local text in place and arrives as a conflict copy.

import { buildOutboxOperation } from '../store/records.js';
import { buildConflictCopy, conflictCopyId, substituteOperationId } from './conflict_copy.js';
import { SyncLocalCommitError } from './sync_errors.js';
import { mergeNoteText } from './three_way_merge.js';
import { checkRemoteTimes, openRemoteNote } from './wire_protocol.js';
import { decryptNoteBody } from '../vault/note_envelope.js';

/** @typedef {import('../store/records.js').Note} Note */
/** @typedef {import('../store/records.js').OutboxOperation} OutboxOperation */
/** @typedef {import('./wire_protocol.js').OpenedRemoteNote} OpenedRemoteNote */

/**
 * What the sync reaches the store and the network through: the local store's operations, fetch,
 * and optionally the image upload hook.
 * @typedef {object} SyncAdapter
 * @property {(key: string, fallback?: any) => Promise<any>} getMeta
 * @property {(key: string, value: any) => Promise<void>} setMeta
 * @property {() => Promise<OutboxOperation[]>} getOutboxOperations
 * @property {(noteId: string) => Promise<OutboxOperation | undefined>} getOutboxOperation
 * @property {(noteId: string) => Promise<Note | undefined>} getNote
 * @property {(commit: object) => Promise<boolean>} [commitNoteSync]
 * @property {() => boolean | Promise<boolean>} isNativeDatabase
 * @property {typeof fetch} fetch
 * @property {(operations: OutboxOperation[]) => Promise<unknown>} [beforeSendOperations]
 * @property {(noteId: string) => Promise<void>} [scrubPurgedNoteCaches]
 * @property {(noteId: string) => {local: Note | null, pending: OutboxOperation | null} | undefined} [takePrefetchedSnapshot]
 *   a snapshot the exchange read ahead, handed out once
 */

/**
 * Seams of the sync that are not part of the store.
 * @typedef {object} SyncOptions
 * @property {() => number} [now] the wall clock in ms
 * @property {(text: string, noteId: string, key: string) => Promise<any>} [openPurgeProof]
 * @property {import('./wire_protocol.js').RequestTiming} [timing] of the request
 */

/** @typedef {'rebased' | 'merged' | 'conflict' | 'purged' | null} Outcome */

/**
 * @typedef {object} Resolution
 * @property {Note} note to commit
 * @property {OutboxOperation | null} nextOperation to leave pending; null removes any
 * @property {Outcome} outcome
 */

const ATTEMPTS = 4;

const jsonText = (value) => JSON.stringify(value ?? null);
const sameJson = (left, right) => jsonText(left) === jsonText(right);
const copyOf = (value) => (value == null ? null : { ...value });

/**
 * The note that an operation describes.
 * @param {OutboxOperation} operation
 * @returns {Note}
 */
export function noteOfOperation(operation) {
  return {
    id: operation.noteId,
    body: operation.body,
    createdAt: operation.createdAt,
    updatedAt: operation.updatedAt,
    deletedAt: operation.deletedAt ?? null,
    pinned: operation.pinned === true,
    serverRevision: operation.baseRevision,
    syncedBody: operation.baseBody ?? null,
  };
}

/**
 * Whether an operation holds the visible state of a note (its base takes no part).
 * @param {OutboxOperation} operation
 * @param {Note} note
 */
export function operationDescribes(operation, note) {
  return (
    operation.body === note.body &&
    operation.createdAt === note.createdAt &&
    operation.updatedAt === note.updatedAt &&
    (operation.deletedAt ?? null) === (note.deletedAt ?? null) &&
    Boolean(operation.pinned) === Boolean(note.pinned)
  );
}

function rebase(local, remote, body = local.body) {
  return { ...local, body, serverRevision: remote.serverRevision, syncedBody: remote.body };
}

function latestDeletion(left, right) {
  const times = [left, right].filter((time) => Number.isFinite(time) && time > 0);
  return times.length === 0 ? null : Math.max(...times);
}

function sameVisibleState(left, right) {
  return (
    left.body === right.body &&
    (left.deletedAt ?? null) === (right.deletedAt ?? null) &&
    Boolean(left.pinned) === Boolean(right.pinned)
  );
}

const nextOperationFor = (note) => buildOutboxOperation(note, null);

/** A tombstone here settles every later state of its note: nothing brings a purged note back. */
const isPurged = (local) => local != null && local.purgedAt != null;

/**
 * The note row and its pending operation, read so that both belong to one moment: the operation
 * is read before and after the note and must not have changed.
 * @param {SyncAdapter} adapter
 * @param {string} noteId
 * @returns {Promise<{local: Note | null, pending: OutboxOperation | null}>}
 */
export async function readNoteSnapshot(adapter, noteId) {
  // An exchange may have read it already, with others in one statement; used once.
  const prefetched = adapter.takePrefetchedSnapshot?.(noteId);
  if (prefetched != null)
    return { local: copyOf(prefetched.local), pending: copyOf(prefetched.pending) };
  for (let attempt = 0; attempt < ATTEMPTS; attempt += 1) {
    const before = await adapter.getOutboxOperation(noteId);
    const note = await adapter.getNote(noteId);
    const after = await adapter.getOutboxOperation(noteId);
    if (sameJson(before, after)) return { local: copyOf(note), pending: copyOf(after) };
  }
  throw new SyncLocalCommitError();
}

/**
 * One compare-and-swap commit; true when written.
 * @param {SyncAdapter} adapter
 * @param {Note} note
 * @param {Note | null | undefined} expectedNote
 * @param {OutboxOperation | null | undefined} expectedOperation
 * @param {OutboxOperation | null | undefined} nextOperation
 * @returns {Promise<boolean>}
 */
export async function commitSyncedNote(
  adapter,
  note,
  expectedNote,
  expectedOperation,
  nextOperation,
) {
  if (typeof adapter.commitNoteSync !== 'function')
    throw new SyncLocalCommitError('sync_atomic_adapter_required');
  return adapter.commitNoteSync({
    note,
    expectedNote: expectedNote ?? null,
    expectedOperation: expectedOperation ?? null,
    nextOperation: nextOperation ?? null,
  });
}

/**
 * Saves the remote text as a conflict copy, once per pair of operations.
 * @param {SyncAdapter} adapter
 * @param {Note} local
 * @param {OpenedRemoteNote} remote
 * @param {string | null | undefined} localOpId
 * @param {string | null | undefined} remoteOpId
 * @param {SyncOptions} [options]
 */
export async function createConflictCopy(
  adapter,
  local,
  remote,
  localOpId,
  remoteOpId,
  options = {},
) {
  const { now = Date.now } = options;
  const id = await conflictCopyId(local.id, localOpId, remoteOpId);
  const copy = buildConflictCopy(id, remote.body, now());
  for (let attempt = 0; attempt < ATTEMPTS; attempt += 1) {
    const snapshot = await readNoteSnapshot(adapter, id);
    // Made before, here or on another device.
    if (snapshot.local !== null) return;
    if (await commitSyncedNote(adapter, copy, null, snapshot.pending, nextOperationFor(copy)))
      return;
  }
  throw new SyncLocalCommitError();
}

function mergeSides(local, pending, remote) {
  const base = pending?.baseBody ?? local.syncedBody ?? null;
  return mergeNoteText(base, local.body, remote.body);
}

/**
 * A deletion on either side wins, with the merged text (or the local one) kept in the trash.
 * @param {Note} local
 * @param {OutboxOperation | null} pending
 * @param {OpenedRemoteNote} remote
 * @returns {Resolution | null} null when neither side is deleted
 */
export function resolveDeletion(local, pending, remote) {
  const deletedAt = latestDeletion(local.deletedAt, remote.deletedAt);
  if (deletedAt === null) return null;
  const merge = mergeSides(local, pending, remote);
  const candidate = {
    ...rebase(local, remote, merge.clean ? merge.text : local.body),
    deletedAt,
    pinned: false,
    updatedAt: Math.max(local.updatedAt, remote.updatedAt, deletedAt),
  };
  if (sameVisibleState(candidate, remote)) {
    return { note: { ...remote, pinned: false }, nextOperation: null, outcome: 'rebased' };
  }
  return { note: candidate, nextOperation: nextOperationFor(candidate), outcome: 'rebased' };
}

/**
 * A local edit and a remote change of one note: rebase, deletion, merge or conflict copy.
 * @param {SyncAdapter} adapter
 * @param {string} deviceId
 * @param {Note} local
 * @param {OutboxOperation | null} pending
 * @param {OpenedRemoteNote} remote
 * @param {string | null | undefined} localOpId
 * @param {string | null | undefined} remoteOpId
 * @param {SyncOptions} [options]
 * @returns {Promise<Resolution>}
 */
export async function resolveDivergentEdit(
  adapter,
  deviceId,
  local,
  pending,
  remote,
  localOpId,
  remoteOpId,
  options = {},
) {
  const { now = Date.now } = options;
  if (remote.sourceDeviceId === deviceId) {
    const note = rebase(local, remote);
    return { note, nextOperation: nextOperationFor(note), outcome: 'rebased' };
  }
  const deletion = resolveDeletion(local, pending, remote);
  if (deletion !== null) return deletion;
  const merge = mergeSides(local, pending, remote);
  if (merge.clean) {
    const outcome = merge.reason === 'local-only' ? 'rebased' : 'merged';
    if (merge.text === remote.body) return { note: { ...remote }, nextOperation: null, outcome };
    const note = rebase(local, remote, merge.text);
    if (merge.text !== local.body) note.updatedAt = now();
    return { note, nextOperation: nextOperationFor(note), outcome };
  }
  await createConflictCopy(adapter, local, remote, localOpId, remoteOpId, options);
  const note = rebase(local, remote);
  return { note, nextOperation: nextOperationFor(note), outcome: 'conflict' };
}

/**
 * Turns the note into the tombstone of a verified remote purge; any pending operation goes.
 * @param {SyncAdapter} adapter
 * @param {OpenedRemoteNote} remote carrying purgedAt
 * @returns {Promise<'purged' | null>} null when the purge was applied before
 */
export async function applyRemotePurge(adapter, remote) {
  const scrub = async () => {
    if (typeof adapter.scrubPurgedNoteCaches === 'function')
      await adapter.scrubPurgedNoteCaches(remote.id);
  };
  for (let attempt = 0; attempt < ATTEMPTS; attempt += 1) {
    const { local, pending } = await readNoteSnapshot(adapter, remote.id);
    // The first purge time is the fence and is never re-dated: a later purge is settled too.
    if (isPurged(local)) {
      await scrub();
      return null;
    }
    const tombstone = { ...remote, body: '', syncedBody: '', pinned: false };
    if (await commitSyncedNote(adapter, tombstone, local, pending, null)) {
      await scrub();
      return 'purged';
    }
  }
  throw new SyncLocalCommitError();
}

/**
 * A conflict the server reported for an operation this device sent.
 * @param {SyncAdapter} adapter
 * @param {{clientOperation: any, serverNote?: any}} entry
 * @param {string} deviceId
 * @param {OutboxOperation | undefined} sentOperation the admitted operation with that opId
 * @param {string} vaultKey
 * @param {SyncOptions} [options]
 * @returns {Promise<Outcome>}
 */
export async function resolveServerConflict(
  adapter,
  entry,
  deviceId,
  sentOperation,
  vaultKey,
  options = {},
) {
  const { clientOperation } = entry;
  // Not sent in this exchange: the server's copy of it is all there is, and is checked as such.
  if (sentOperation === undefined) checkRemoteTimes(clientOperation);
  const localOperation = sentOperation ?? {
    ...clientOperation,
    body: await decryptNoteBody(clientOperation.body, clientOperation.noteId, vaultKey),
  };
  // Nothing to resolve against: the operation stays pending and travels again.
  if (entry.serverNote == null) return 'conflict';
  const remote = await openRemoteNote(entry.serverNote, vaultKey, options);
  if (remote.purgedAt != null) return applyRemotePurge(adapter, remote);
  let localOpId;
  for (let attempt = 0; attempt < ATTEMPTS; attempt += 1) {
    const snapshot = await readNoteSnapshot(adapter, localOperation.noteId);
    if (isPurged(snapshot.local)) return null;
    if (snapshot.local !== null && (snapshot.local.serverRevision ?? 0) >= remote.serverRevision)
      return null;
    const local =
      snapshot.local ??
      (snapshot.pending !== null
        ? noteOfOperation(snapshot.pending)
        : noteOfOperation(localOperation));
    const pending = { ...(snapshot.pending ?? localOperation) };
    if (pending.baseBody == null && sentOperation?.baseBody != null)
      pending.baseBody = sentOperation.baseBody;
    localOpId ??= pending.opId;
    const resolution = await resolveDivergentEdit(
      adapter,
      deviceId,
      local,
      pending,
      remote,
      localOpId,
      remote.sourceOpId,
      options,
    );
    if (
      await commitSyncedNote(
        adapter,
        resolution.note,
        snapshot.local,
        snapshot.pending,
        resolution.nextOperation,
      )
    ) {
      return resolution.outcome;
    }
  }
  throw new SyncLocalCommitError();
}

/**
 * A change made by another writer, or the echo of this device's own operation.
 * @param {SyncAdapter} adapter
 * @param {Set<string>} acceptedIds operation ids accepted in this exchange
 * @param {Map<string, OutboxOperation>} sentById the operations sent in this exchange
 * @param {string} deviceId
 * @param {OpenedRemoteNote} remote
 * @param {SyncOptions} [options]
 * @returns {Promise<Outcome>}
 */
export async function resolveRemoteNote(
  adapter,
  acceptedIds,
  sentById,
  deviceId,
  remote,
  options = {},
) {
  if (remote.purgedAt != null) return applyRemotePurge(adapter, remote);
  let substituteId;
  for (let attempt = 0; attempt < ATTEMPTS; attempt += 1) {
    const snapshot = await readNoteSnapshot(adapter, remote.id);
    if (isPurged(snapshot.local)) return null;
    const { pending } = snapshot;
    const local = snapshot.local ?? (pending !== null ? noteOfOperation(pending) : null);
    if (local !== null && (local.serverRevision ?? 0) >= remote.serverRevision) return null;
    const localEdit =
      pending ??
      (local !== null && local.body !== local.syncedBody ? nextOperationFor(local) : null);

    /** @type {Resolution} */
    let resolution;
    if (local === null || localEdit === null) {
      resolution = { note: remote, nextOperation: null, outcome: null };
    } else if (acceptedIds.has(remote.sourceOpId)) {
      const untouched =
        pending !== null &&
        pending.opId === remote.sourceOpId &&
        sameJson(pending, sentById.get(remote.sourceOpId)) &&
        operationDescribes(pending, local) &&
        operationDescribes(pending, remote);
      if (untouched) {
        resolution = { note: remote, nextOperation: null, outcome: null };
      } else {
        const note = rebase(local, remote);
        resolution = { note, nextOperation: nextOperationFor(note), outcome: 'rebased' };
      }
    } else {
      let localOpId = pending?.opId;
      if (localOpId === undefined) localOpId = substituteId ??= await substituteOperationId(local);
      resolution = await resolveDivergentEdit(
        adapter,
        deviceId,
        local,
        pending,
        remote,
        localOpId,
        remote.sourceOpId,
        options,
      );
    }
    if (
      await commitSyncedNote(
        adapter,
        resolution.note,
        snapshot.local,
        pending,
        resolution.nextOperation,
      )
    ) {
      return resolution.outcome;
    }
  }
  throw new SyncLocalCommitError();
}
