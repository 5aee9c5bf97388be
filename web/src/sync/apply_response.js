// One sync exchange: check the configuration, cut and seal the batch, let the image uploads run,
// post, then resolve the server's conflicts, then the other changes, then (only when the server
// has nothing more to send) acknowledge the accepted operations, and at last store the cursor.
//
// Any failure ends the exchange where it happens: what was committed stays (each commit is
// atomic), the cursor does not move, and the next exchange asks again from the old cursor, where
// changes already applied are skipped by their revision.

import { buildOutboxOperation, commitNormalForm, wellFormedRecord } from '../store/records.js';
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
  cutSyncBatch,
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
 * @property {Set<string>} touched ids of the notes this exchange sent, was sent or wrote
 * @property {Map<string, import('../store/records.js').Note>} committed the notes this exchange
 *   wrote, each as its last commit stored it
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

// Work on different notes overlaps, up to this many at a time; work on one note keeps reply
// order. Every commit stays its own compare-and-swap, so overlapping changes nothing but the
// waiting.
const IN_FLIGHT = 64;
// Changes opened and snapshots read ahead in one go; the first slice is smaller, so the first
// commits start sooner.
const READ_AHEAD = 250;
const FIRST_READ_AHEAD = IN_FLIGHT;
// Outbox rows read at a time for the batch; one more than a batch can hold.
const OUTBOX_PAGE = SYNC_LIMITS.operationsPerRequest + 1;

/**
 * The pending operations the batch can take: the outbox from its start, page by page, until a
 * limit of the batch ends the cut or the outbox ends.
 * @param {SyncAdapter & {getOutboxPage: Function}} adapter
 * @param {import('./wire_protocol.js').SyncRequestHeader} header
 * @param {Promise<{operations: any[], next: number | null}>} firstPage the outbox's first page,
 *   as getOutboxPage(null, OUTBOX_PAGE) answers it
 */
async function readBatchCandidates(adapter, header, firstPage) {
  const pending = [];
  let after = null;
  for (;;) {
    const page = await (after === null ? firstPage : adapter.getOutboxPage(after, OUTBOX_PAGE));
    pending.push(...page.operations);
    if (page.next === null || cutSyncBatch(pending, header).stopped) return pending;
    after = page.next;
  }
}

/**
 * Runs per-note work with up to IN_FLIGHT notes at once, one note's work in the order given.
 * After the first failure nothing new starts; `settle` waits for what runs and throws that
 * failure.
 */
function createNoteQueue() {
  /** @type {Map<string, Promise<unknown>>} */
  const lastOfNote = new Map();
  /** @type {Set<Promise<unknown>>} */
  const running = new Set();
  // Adds waiting for a free place, woken one by one as tasks end: a race over all running tasks
  // on every add would cost IN_FLIGHT reactions per note.
  /** @type {(() => void)[]} */
  const waiting = [];
  let failure = null;
  return {
    get failed() {
      return failure !== null;
    },
    /** @param {unknown} error */
    fail(error) {
      failure ??= { error };
    },
    /**
     * @param {string} noteId
     * @param {() => Promise<unknown>} work
     */
    async add(noteId, work) {
      while (running.size >= IN_FLIGHT) await new Promise((resolve) => waiting.push(resolve));
      if (failure !== null) return;
      const task = (lastOfNote.get(noteId) ?? Promise.resolve()).then(work);
      const tracked = task.then(
        () => {},
        (error) => {
          failure ??= { error };
        },
      );
      lastOfNote.set(noteId, task);
      running.add(tracked);
      tracked.then(() => {
        running.delete(tracked);
        if (lastOfNote.get(noteId) === task) lastOfNote.delete(noteId);
        waiting.shift()?.();
      });
    },
    async settle() {
      while (running.size > 0) await Promise.all(running);
      if (failure !== null) throw failure.error;
    },
  };
}

/**
 * The items in slices, each with what `prepare` made of it: the next slice is prepared as soon as
 * this one is ready, while this one is worked on, so at most two are held. A slice prepared but
 * never reached (the caller stopped) is left to settle unobserved.
 * @template T, P
 * @param {T[]} items
 * @param {(slice: T[]) => Promise<P>} prepare
 * @returns {AsyncGenerator<[T[], P]>}
 */
async function* preparedSlices(items, prepare) {
  const bounds = [];
  for (let start = 0; start < items.length;) {
    const end = start + (start === 0 ? FIRST_READ_AHEAD : READ_AHEAD);
    bounds.push(items.slice(start, end));
    start = end;
  }
  const started = (slice) => {
    const prepared = prepare(slice);
    prepared.catch(() => {});
    return prepared;
  };
  let next = bounds.length > 0 ? started(bounds[0]) : null;
  for (let index = 0; index < bounds.length; index += 1) {
    const prepared = await next;
    next = index + 1 < bounds.length ? started(bounds[index + 1]) : null;
    yield [bounds[index], prepared];
  }
}

/**
 * The adapter of one exchange: snapshots read ahead in batches are handed to the first read of
 * their note, and every note this exchange has written is remembered, as the store holds it.
 * @param {SyncAdapter & {readNoteSnapshots: Function}} adapter
 */
function exchangeAdapter(adapter) {
  /** @type {Map<string, {local: any, pending: any}>} */
  const prefetched = new Map();
  /** @type {Map<string, import('../store/records.js').Note>} */
  const written = new Map();
  /** @type {Set<string>} */
  const read = new Set();
  const exchange = {
    ...adapter,
    takePrefetchedSnapshot(noteId) {
      const snapshot = prefetched.get(noteId);
      prefetched.delete(noteId);
      return snapshot;
    },
    async commitNoteSync(commit) {
      const committed = await adapter.commitNoteSync(commit);
      if (committed) written.set(commit.note.id, commitNormalForm(wellFormedRecord(commit.note)));
      return committed;
    },
  };
  if (typeof adapter.commitNoteSync !== 'function') delete exchange.commitNoteSync;
  return {
    adapter: exchange,
    written,
    /**
     * Reads ahead the snapshots of notes not read ahead before in this exchange.
     * @param {string[]} noteIds
     */
    async prefetch(noteIds) {
      const fresh = [...new Set(noteIds)].filter((id) => !read.has(id));
      if (fresh.length === 0) return;
      for (const id of fresh) read.add(id);
      for (const [id, snapshot] of await adapter.readNoteSnapshots(fresh))
        prefetched.set(id, snapshot);
    },
  };
}

/**
 * One sync exchange.
 * @param {string} deviceId
 * @param {SyncAdapter} adapter
 * @param {SyncOptions} [options]
 * @returns {Promise<SyncResult>}
 */
export async function runSync(deviceId, adapter, options = {}) {
  // The outbox is read together with the settings; a failed configuration is reported first.
  const firstPage = adapter.getOutboxPage(null, OUTBOX_PAGE);
  firstPage.catch(() => {});
  const [cursor, serverUrl, serverToken, storedKey] = await Promise.all([
    adapter.getMeta('syncCursor', 0),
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
  const pending = await readBatchCandidates(adapter, header, firstPage);
  const batch = await buildSyncBatch(pending, vaultKey, header);
  if (typeof adapter.beforeSendOperations === 'function')
    await adapter.beforeSendOperations(batch.operations);

  /** @type {Record<string, string>} */
  const headers = { 'Content-Type': 'application/json' };
  if (serverToken) headers.Authorization = 'Bearer ' + serverToken;
  const body = JSON.stringify({ ...header, operations: batch.wireOperations });
  // The snapshots of the notes sent are read while the request travels: their changes mostly
  // come back in the reply, and the page would only wait meanwhile. Each commit still compares
  // and swaps, so a save landing in between only costs that note another attempt.
  const exchange = exchangeAdapter(adapter);
  const [posted, read] = await Promise.allSettled([
    postSync(adapter, url, { method: 'POST', headers, body }, options.timing),
    exchange.prefetch(batch.operations.map((operation) => operation.noteId)),
  ]);
  if (posted.status === 'rejected') throw posted.reason;
  if (read.status === 'rejected') throw read.reason;
  const answer = posted.value;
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
    count(await resolveServerConflict(exchange.adapter, entry, deviceId, sent, vaultKey, options));
  }

  // Changes open in reply order; one that does not open ends the exchange after those before it.
  const changeQueue = createNoteQueue();
  const applied = changes.filter((change) => !conflictNoteIds.has(change.id));
  const openedSlices = preparedSlices(applied, async (slice) => {
    const [opened] = await Promise.all([
      Promise.allSettled(slice.map((change) => openRemoteNote(change, vaultKey, options))),
      exchange.prefetch(slice.map((change) => change.id)),
    ]);
    return opened;
  });
  for await (const [, opened] of openedSlices) {
    if (changeQueue.failed) break;
    for (const result of opened) {
      if (result.status === 'rejected') {
        changeQueue.fail(result.reason);
        break;
      }
      const remote = result.value;
      await changeQueue.add(remote.id, async () =>
        count(
          await resolveRemoteNote(
            exchange.adapter,
            acceptedIds,
            sentById,
            deviceId,
            remote,
            options,
          ),
        ),
      );
      if (changeQueue.failed) break;
    }
  }
  await changeQueue.settle();

  if (!hasMore) {
    // A note this exchange wrote holds no sent operation any more: every commit leaves none or
    // a new one, and saves make new ones too.
    const acknowledged = batch.operations.filter(
      (operation) => acceptedIds.has(operation.opId) && !exchange.written.has(operation.noteId),
    );
    const ackQueue = createNoteQueue();
    const readSlices = preparedSlices(acknowledged, (slice) =>
      exchange.prefetch(slice.map((operation) => operation.noteId)),
    );
    for await (const [slice] of readSlices) {
      if (ackQueue.failed) break;
      for (const operation of slice) {
        await ackQueue.add(operation.noteId, () =>
          acknowledgeOperation(exchange.adapter, operation),
        );
        if (ackQueue.failed) break;
      }
    }
    await ackQueue.settle();
  }
  await adapter.setMeta('syncCursor', reply.cursor ?? cursor);

  const stillPending = await adapter.countOutboxOperations();
  const blockedNow = await adapter.readNoteSnapshots(batch.blocked.map((entry) => entry.noteId));
  const blocked = batch.blocked.filter(
    (entry) => blockedNow.get(entry.noteId)?.pending?.opId === entry.opId,
  );
  return {
    pushed: acceptedIds.size,
    pulled: changes.length,
    conflicts: counts.conflict,
    merged: counts.merged,
    rebased: counts.rebased,
    pending: stillPending,
    blocked,
    blockedCount: blocked.length,
    hasMore,
    committed: exchange.written,
    touched: new Set([
      ...exchange.written.keys(),
      ...changes.map((change) => change.id),
      ...conflictNoteIds,
      ...batch.operations.map((operation) => operation.noteId),
    ]),
  };
}
