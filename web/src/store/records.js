// The note and outbox records as the store keeps them, and the rules both back ends apply before
// they write.
//
// Texts cross the command channel as JSON, whose native reader refuses a lone surrogate. So the
// store makes every text field of a note and of an operation well formed (each lone surrogate
// becomes U+FFFD) before it builds, compares or writes anything, on both back ends: what is
// saved is what is read back, and a note and its operation always agree.

import { validatePairingConfig, validatePairingId } from '../pairing/pairing_config.js';

/**
 * @typedef {object} Note
 * @property {string} id
 * @property {string} body
 * @property {number} createdAt ms
 * @property {number} updatedAt ms
 * @property {number | null} [deletedAt] ms while in the trash
 * @property {boolean} pinned
 * @property {number} [serverRevision] 0 when never synced with the current server
 * @property {string | null} [syncedBody] plaintext of that revision, the merge base
 * @property {number} [purgedAt] set on a tombstone; absent means not purged
 */

/**
 * @typedef {object} OutboxOperation
 * @property {string} opId new for every build
 * @property {string} noteId
 * @property {number} baseRevision
 * @property {string | null} baseBody
 * @property {string} body
 * @property {number} createdAt
 * @property {number} updatedAt
 * @property {number | null} [deletedAt]
 * @property {boolean} pinned
 */

/**
 * @typedef {object} SyncCommit
 * @property {Note} note what the note becomes
 * @property {Note | null} expectedNote the row as read, null when there was none
 * @property {OutboxOperation | null} expectedOperation the pending operation as read
 * @property {OutboxOperation | null} nextOperation what stays pending afterwards
 */

/** Messages of the store's own failures. */
export const STORE_MESSAGES = Object.freeze({
  notePurgedRestore: '这篇笔记已彻底删除，不能恢复',
  notePurgedEdit: '这篇笔记已彻底删除，不能恢复或编辑',
  notePurgedSync: '这篇笔记已彻底删除，不能恢复或再次同步',
  invalidPurgeState: '彻底删除状态无效，未修改本机笔记或待同步队列',
  saveConflict: '笔记正在同步，请稍后重试保存；当前草稿仍保留',
  commitSnapshotsRequired: 'A sync commit requires explicit note and outbox snapshots',
  commitIdentitiesDiffer: 'Sync commit identities differ',
  commitOperationMismatch: 'A pending operation must describe the committed note',
  attachmentIdsNotStrings: 'Attachment IDs must be strings',
  transactionAborted: 'Database transaction aborted',
  pairingStorageFailed: 'pairing_local_storage_failed',
});

export class LocalStoreError extends Error {
  /**
   * @param {string} code
   * @param {string} message
   */
  constructor(code, message) {
    super(message);
    this.name = 'LocalStoreError';
    this.code = code;
  }
}

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

/**
 * The text with each lone surrogate replaced by U+FFFD; other values unchanged.
 * @template T
 * @param {T} value
 * @returns {T}
 */
export function toWellFormedText(value) {
  if (typeof value !== 'string') return value;
  // @ts-ignore: toWellFormed is recent
  if (typeof value.toWellFormed === 'function') return value.toWellFormed();
  return /** @type {T} */ (value.replace(LONE_SURROGATE, '\uFFFD'));
}

/**
 * A copy of a record with every text field well formed, keys in their order.
 * @template {object} T
 * @param {T} record
 * @returns {T}
 */
export function wellFormedRecord(record) {
  return /** @type {T} */ (
    Object.fromEntries(Object.entries(record).map(([key, value]) => [key, toWellFormedText(value)]))
  );
}

/**
 * A new pending operation for the note's present state, keeping the base of the pending one while
 * no newer server revision has been recorded.
 * @param {Note} note
 * @param {OutboxOperation | null | undefined} pending
 * @returns {OutboxOperation}
 */
export function buildOutboxOperation(note, pending) {
  if (note.purgedAt != null) {
    throw new LocalStoreError('note_purged', STORE_MESSAGES.notePurgedSync);
  }
  const noteBase = note.serverRevision || 0;
  let baseRevision;
  let baseBody;
  if (pending != null && pending.baseRevision >= noteBase) {
    baseRevision = pending.baseRevision;
    baseBody = pending.baseBody ?? note.syncedBody ?? null;
  } else {
    baseRevision = noteBase;
    baseBody = note.syncedBody ?? null;
  }
  /** @type {OutboxOperation} */
  const operation = {
    opId: crypto.randomUUID(),
    noteId: note.id,
    baseRevision,
    baseBody,
    body: note.body,
    createdAt: note.createdAt,
    updatedAt: note.updatedAt,
  };
  if (note.deletedAt !== undefined) operation.deletedAt = note.deletedAt;
  operation.pinned = Boolean(note.pinned);
  return operation;
}

/**
 * The commit normal form: fixed field order, defaults filled in, purgedAt only when set.
 * @param {Note} note
 * @returns {Note}
 */
export function commitNormalForm(note) {
  /** @type {Note} */
  const normal = {
    id: note.id,
    body: note.body,
    createdAt: note.createdAt,
    updatedAt: note.updatedAt,
    deletedAt: note.deletedAt ?? null,
    pinned: Boolean(note.pinned),
    serverRevision: Number(note.serverRevision ?? 0),
    syncedBody: note.syncedBody ?? null,
  };
  if (note.purgedAt != null) normal.purgedAt = note.purgedAt;
  return normal;
}

function isPositiveSafeInteger(value) {
  return Number.isSafeInteger(value) && value > 0;
}

/**
 * Refuses a broken tombstone, a tombstone with a pending operation, and a change of a stored
 * purge time.
 * @param {Note} note
 * @param {{expectedNote?: Note | null, nextOperation?: OutboxOperation | null}} [context]
 */
export function checkPurgeState(note, { expectedNote = null, nextOperation = null } = {}) {
  const brokenTombstone =
    note.purgedAt != null &&
    (!isPositiveSafeInteger(note.purgedAt) ||
      note.body !== '' ||
      (note.syncedBody != null && note.syncedBody !== '') ||
      !isPositiveSafeInteger(note.deletedAt) ||
      Boolean(note.pinned) ||
      nextOperation != null);
  const redated =
    expectedNote != null &&
    expectedNote.purgedAt != null &&
    note.purgedAt !== expectedNote.purgedAt;
  if (brokenTombstone || redated) {
    throw new LocalStoreError('invalid_local_note_operation', STORE_MESSAGES.invalidPurgeState);
  }
}

/**
 * The checks of a sync commit that come before any storage access, shared by both back ends.
 * Answers the normalised note and snapshot and the two operation texts.
 * @param {SyncCommit} commit
 * @returns {{note: Note, expectedNote: Note | null, expectedOperationJson: string | null,
 *   nextOperationJson: string | null}}
 */
export function prepareSyncCommit(commit) {
  const { note, expectedNote, expectedOperation, nextOperation } = commit ?? {};
  if (
    note === null ||
    typeof note !== 'object' ||
    typeof note.id !== 'string' ||
    note.id === '' ||
    expectedNote === undefined ||
    expectedOperation === undefined ||
    nextOperation === undefined
  ) {
    throw new TypeError(STORE_MESSAGES.commitSnapshotsRequired);
  }
  const normalNote = commitNormalForm(wellFormedRecord(note));
  const normalExpected =
    expectedNote === null ? null : commitNormalForm(wellFormedRecord(expectedNote));
  checkPurgeState(normalNote, { expectedNote: normalExpected, nextOperation });
  if (
    (normalExpected !== null && normalExpected.id !== normalNote.id) ||
    (expectedOperation !== null && toWellFormedText(expectedOperation.noteId) !== normalNote.id) ||
    (nextOperation !== null && toWellFormedText(nextOperation.noteId) !== normalNote.id)
  ) {
    throw new TypeError(STORE_MESSAGES.commitIdentitiesDiffer);
  }
  const expectedOperationJson =
    expectedOperation === null ? null : JSON.stringify(wellFormedRecord(expectedOperation));
  const next = nextOperation === null ? null : wellFormedRecord(nextOperation);
  if (
    next !== null &&
    (typeof next.opId !== 'string' ||
      next.opId === '' ||
      next.body !== normalNote.body ||
      next.createdAt !== normalNote.createdAt ||
      next.updatedAt !== normalNote.updatedAt ||
      (next.deletedAt ?? null) !== normalNote.deletedAt ||
      next.pinned !== normalNote.pinned)
  ) {
    const error = new TypeError(STORE_MESSAGES.commitOperationMismatch);
    // @ts-ignore: callers read the code like the store's other errors
    error.code = 'invalid_local_note_operation';
    throw error;
  }
  return {
    note: normalNote,
    expectedNote: normalExpected,
    expectedOperationJson,
    nextOperationJson: next === null ? null : JSON.stringify(next),
  };
}

/**
 * Whether a note is listed among the active ones. One rule for both back ends: a deletedAt of
 * null, absent or 0 is not in the trash, and any purgedAt other than null or absent is a
 * tombstone, as the purge fence of the native writes counts it.
 * @param {Note} note
 * @returns {boolean}
 */
export function isActiveNote(note) {
  return (note.deletedAt == null || note.deletedAt === 0) && note.purgedAt == null;
}

const MARKDOWN_BASE_PREFIX = 'markdownFileBase:';

/**
 * The note id of a Markdown base key ("markdownFileBase:" + root id + ":" + note id), or null
 * for any other key.
 * @param {string} key
 * @returns {string | null}
 */
export function markdownBaseNoteId(key) {
  if (typeof key !== 'string' || !key.startsWith(MARKDOWN_BASE_PREFIX)) return null;
  const rest = key.slice(MARKDOWN_BASE_PREFIX.length);
  const colon = rest.indexOf(':');
  if (colon < 0 || colon === rest.length - 1) return null;
  return rest.slice(colon + 1);
}

export const PRESENCE_SLICE = 100;

/**
 * The distinct ids in slices of at most 100, in the given order.
 * @param {Iterable<unknown>} ids
 * @returns {string[][]}
 */
export function attachmentPresenceSlices(ids) {
  const unique = [...new Set(ids)];
  if (unique.some((id) => typeof id !== 'string')) {
    throw new TypeError(STORE_MESSAGES.attachmentIdsNotStrings);
  }
  const slices = [];
  for (let start = 0; start < unique.length; start += PRESENCE_SLICE) {
    slices.push(/** @type {string[]} */ (unique.slice(start, start + PRESENCE_SLICE)));
  }
  return slices;
}

/**
 * The checked configuration of a pairing import; throws the PairingError of the first check
 * that fails.
 * @param {unknown} config
 * @param {unknown} sessionId
 * @returns {{serverUrl: string, serverToken: string, vaultKey: string}}
 */
export function checkPairingImport(config, sessionId) {
  // @ts-ignore: an unchecked value until validatePairingConfig has looked at it
  const checked = validatePairingConfig(config, config?.serverUrl);
  validatePairingId(sessionId);
  return checked;
}
