// When the relay dialog asks the server for the relay list, and what keeps work of one sync
// space from landing in another: a generation counter with a ticket boundary that a clock set
// back cannot lower, an adaptive refresh schedule with failure back-off, the work level the
// schedule reads, and a signature of the list that changes only when something shown changes.

import { TransferError } from '../native/transfer_error.js';

export const transferPollIntervals = Object.freeze({
  active: 4000,
  working: 15_000,
  waiting: 60_000,
  idle: 300_000,
  closed: 900_000,
  budget: 900_000,
  coalesce: 1000,
});

const QUIET_ACTIVE_MS = 60_000;
const QUIET_WORKING_MS = 180_000;
const QUIET_WAITING_MS = 600_000;
const MAX_BACKOFF_DOUBLINGS = 8;

const wallClock = () => Date.now();
const monotonicClock = () => performance.now();

/**
 * @param {{now?: () => number, monotonicNow?: () => number}} [clocks]
 */
export function createScopeGuard({ now = wallClock, monotonicNow = monotonicClock } = {}) {
  const creationWall = now();
  const creationMono = monotonicNow();
  let generation = 0;
  let boundary = creationWall;

  return {
    capture: () => generation,
    invalidate() {
      generation += 1;
      const estimate = creationWall + Math.max(0, monotonicNow() - creationMono);
      boundary = Math.max(boundary, now(), estimate);
    },
    /** @param {number} captured */
    assert(captured) {
      if (captured !== generation) {
        throw new TransferError(
          '同步空间已切换，请在当前空间重新选择或拖入文件',
          'transfer_scope_changed',
        );
      }
    },
    /** @param {{createdAt?: unknown}} ticket */
    acceptsTicket(ticket) {
      const createdAt = ticket?.createdAt;
      return (
        Number.isSafeInteger(createdAt) &&
        /** @type {number} */ (createdAt) > boundary &&
        /** @type {number} */ (createdAt) <= now()
      );
    },
  };
}

/**
 * @param {{now?: () => number}} [clocks]
 */
export function createTransferPollSchedule({ now = wallClock } = {}) {
  const start = now();
  let refreshStartedAt = null;
  let lastSettledAt = null;
  let lastActivityAt = start;
  let lastChangeAt = start;
  let failureCount = 0;
  let forced = true;
  let generation = 0;
  let attempt = 0;
  let lastClock = start;

  function forget(reading) {
    generation += 1;
    refreshStartedAt = null;
    lastSettledAt = null;
    failureCount = 0;
    forced = true;
    lastActivityAt = reading;
    lastChangeAt = reading;
  }

  // A clock set back would make every stored time lie in the future: start over.
  function read() {
    const reading = now();
    if (reading < lastClock) forget(reading);
    lastClock = reading;
    return reading;
  }

  function interval({ open = false, work = 'idle' } = {}) {
    const reading = read();
    if (failureCount > 0) {
      const doublings = Math.min(failureCount - 1, MAX_BACKOFF_DOUBLINGS);
      return Math.min(transferPollIntervals.closed, transferPollIntervals.active * 2 ** doublings);
    }
    if (!open && work === 'idle') return transferPollIntervals.closed;
    const quiet = Math.max(0, reading - Math.max(lastActivityAt, lastChangeAt));
    let byQuiet = transferPollIntervals.idle;
    if (quiet < QUIET_ACTIVE_MS) byQuiet = transferPollIntervals.active;
    else if (quiet < QUIET_WORKING_MS) byQuiet = transferPollIntervals.working;
    else if (quiet < QUIET_WAITING_MS) byQuiet = transferPollIntervals.waiting;
    let byWork = open ? transferPollIntervals.idle : transferPollIntervals.closed;
    if (work === 'working') byWork = transferPollIntervals.working;
    else if (work === 'waiting') byWork = transferPollIntervals.waiting;
    return Math.min(byQuiet, byWork);
  }

  return {
    due({ visible = true, online = true, open, work } = {}) {
      const reading = read();
      if (!visible || !online) return false;
      if (
        refreshStartedAt !== null &&
        reading - refreshStartedAt < transferPollIntervals.coalesce
      ) {
        return false;
      }
      if (forced || lastSettledAt === null) return true;
      return reading - lastSettledAt >= interval({ open, work });
    },
    interval,
    activity() {
      lastActivityAt = read();
    },
    wake() {
      lastActivityAt = read();
      failureCount = 0;
      forced = true;
    },
    reset() {
      forget(read());
    },
    begin() {
      refreshStartedAt = read();
      forced = false;
      attempt += 1;
      return { generation, attempt };
    },
    /**
     * @param {{generation: number, attempt: number}} ticket
     * @param {{changed?: boolean, failed?: boolean}} [outcome]
     */
    settle(ticket, { changed = false, failed = false } = {}) {
      const reading = read();
      if (ticket?.generation !== generation || ticket?.attempt !== attempt) return false;
      lastSettledAt = reading;
      if (failed) {
        failureCount += 1;
      } else {
        failureCount = 0;
        if (changed) lastChangeAt = reading;
      }
      return true;
    },
  };
}

const WAITING_PHASES = new Set(['waiting_retry', 'queued', 'cancel_requested']);

/**
 * @param {any[]} records the interface's relay records
 * @param {{localBusy?: boolean}} [options]
 * @returns {'working' | 'waiting' | 'idle'}
 */
export function classifyTransferWork(records, { localBusy = false } = {}) {
  if (localBusy) return 'working';
  let waits = false;
  for (const record of records) {
    if (record.localDeleteRequested || record.status === 'deleted' || record.status === 'expired') {
      continue;
    }
    if (record.status === 'uploading' && !record.userPaused) return 'working';
    const processing =
      record.kind === 'recording' &&
      record.status === 'ready' &&
      record.processingStatus !== 'completed' &&
      record.processingStatus !== 'failed' &&
      record.controlState !== 'cancelled' &&
      record.controlState !== 'deleted';
    if (!processing) continue;
    if (
      record.processingStatus === 'processing' &&
      record.processorPresence?.state !== 'offline' &&
      !WAITING_PHASES.has(record.phase) &&
      record.controlState !== 'cancel_requested'
    ) {
      return 'working';
    }
    waits = true;
  }
  return waits ? 'waiting' : 'idle';
}

const SIGNATURE_FIELDS = [
  'id',
  'kind',
  'status',
  'completedAt',
  'endedAt',
  'expiresAt',
  'keep',
  'processingStatus',
  'phase',
  'progress',
  'progressCompleted',
  'progressTotal',
  'updatedAt',
  'nextRetryAt',
  'errorCode',
  'noteId',
  'noteOpId',
  'controlRevision',
  'controlState',
  'cancelRequested',
  'deleteRequested',
  'cancelledAt',
];
const collator = new Intl.Collator();

/**
 * @param {any[]} items the relay list as the transfer client answers it
 * @returns {string}
 */
export function transferListSignature(items) {
  const rows = items.map((item) => [
    ...SIGNATURE_FIELDS.map((field) => item?.[field] ?? null),
    item?.processorPresence?.state ?? null,
  ]);
  rows.sort((a, b) => collator.compare(String(a[0] ?? ''), String(b[0] ?? '')));
  return JSON.stringify(rows);
}

export { transferListSignature as remoteListSignature };
