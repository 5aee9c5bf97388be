// What the relay says of the processing host, and the guards every relay record write obeys.
//
// A presence report is trusted only when its fields agree with each other and with the lease:
// {version 1, hostKind "mac-mini", state, lastSeenAt, leaseUntil}, where an "unknown" host has
// both times null and any other has leaseUntil = lastSeenAt + 90,000 ms. Anything else counts
// as no report.
//
// The record guards: once a record carries a delete request, only writes that belong to the
// deletion touch it, and each of those keeps it closed (cancelled or deleted, paused, not
// submitted), so a late write of another flow can never undo a deletion.

/** How long after the host was last seen a report of it holds. */
export const processorLeaseMs = 90_000;
const HOST_KIND = 'mac-mini';
const STATES = new Set(['online', 'offline', 'unknown']);
// The largest time a Date can hold.
const MAX_TIME_MS = 8_640_000_000_000_000;

/**
 * @typedef {{version: 1, hostKind: 'mac-mini', state: 'online' | 'offline' | 'unknown',
 *   lastSeenAt: number | null, leaseUntil: number | null}} ProcessorPresence
 */

/**
 * @param {any} value
 * @returns {ProcessorPresence | null}
 */
export function validateProcessorPresence(value) {
  if (value === null || typeof value !== 'object') return null;
  const { version, hostKind, state, lastSeenAt, leaseUntil } = value;
  if (version !== 1 || hostKind !== HOST_KIND || !STATES.has(state)) return null;
  if (state === 'unknown') {
    if (lastSeenAt !== null || leaseUntil !== null) return null;
  } else if (
    !Number.isSafeInteger(lastSeenAt) ||
    lastSeenAt <= 0 ||
    !Number.isSafeInteger(leaseUntil) ||
    leaseUntil !== lastSeenAt + processorLeaseMs ||
    leaseUntil > MAX_TIME_MS
  ) {
    return null;
  }
  return { version: 1, hostKind: HOST_KIND, state, lastSeenAt, leaseUntil };
}

const CLOSED_STATES = new Set(['cancelled', 'deleted', 'expired']);

/** @param {any} record */
export function isDeleteRequested(record) {
  return (
    (record?.kind === 'transfer' || record?.kind === 'recording') &&
    record.localDeleteRequested === true
  );
}

/** A record that takes no new chunk. @param {any} record */
export function isClosedForChunks(record) {
  return isDeleteRequested(record) || CLOSED_STATES.has(record?.localState);
}

/** Cancelled or deleted: a flow that finds it stops. @param {any} record */
export function isCancelledOrDeleted(record) {
  return record?.localState === 'cancelled' || record?.localState === 'deleted';
}

const LOCAL_ONLY_STATES = new Set(['staging', 'staging_failed', 'capturing', 'draft']);

/**
 * A record that has never reached the relay.
 * @param {any} record
 */
export function isLocalOnlyRecord(record) {
  if (record === null || typeof record !== 'object') return false;
  if (record.remoteInitializationAttempted === true) return false;
  const reached =
    record.encryptedMetadata ||
    record.status ||
    record.nativeOwned ||
    record.nativeState ||
    record.uploadLoaded ||
    record.nativeLoaded ||
    (Array.isArray(record.uploadedChunks) && record.uploadedChunks.length > 0) ||
    'remote' in record ||
    'remoteState' in record ||
    'remoteId' in record;
  if (reached) return false;
  const state = record.localDeleteOriginalState ?? record.localState;
  if (LOCAL_ONLY_STATES.has(state)) return true;
  return state === 'preparing' && record.remoteInitializationAttempted === false;
}

/**
 * Whether a patch may touch a delete-requested record: only one that belongs to the deletion.
 * @param {Record<string, unknown>} patch
 */
export function isDeletionPatch(patch) {
  return patch.localDeleteRequested === true || Object.hasOwn(patch, 'localDeleteState');
}

/**
 * The fields a deletion patch is forced to on a delete-requested record.
 * @param {any} stored
 * @param {Record<string, unknown>} patch
 */
export function deletionLock(stored, patch) {
  const deleted = stored?.localState === 'deleted' || patch.localState === 'deleted';
  return {
    localDeleteRequested: true,
    localState: deleted ? 'deleted' : 'cancelled',
    submitRequested: false,
    userPaused: true,
  };
}
