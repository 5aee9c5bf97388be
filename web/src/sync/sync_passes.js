// What ties exchanges into a run: one shared running exchange, and the loop of passes that
// repeats exchanges while the server has more or operations remain.

/** @typedef {import('./apply_response.js').SyncResult} SyncResult */

/**
 * @typedef {object} PassTotals
 * @property {number} pushed sums over the passes
 * @property {number} pulled
 * @property {number} conflicts
 * @property {number} merged
 * @property {number} rebased
 * @property {number} pending from the last pass
 * @property {boolean} hasMore from the last pass
 * @property {number} passes
 * @property {boolean} settled nothing pending and nothing more on the server
 * @property {boolean} paused stopped early by shouldPause
 * @property {import('./wire_protocol.js').BlockedOperation[]} blocked
 * @property {number} blockedCount
 */

/**
 * Makes `syncOnce`: while an exchange runs, every call answers that exchange's promise.
 * @param {(deviceId: string) => Promise<SyncResult>} exchange one sync exchange
 * @returns {(deviceId: string) => Promise<SyncResult>}
 */
export function createSyncOnce(exchange) {
  /** @type {Promise<SyncResult> | null} */
  let running = null;
  return function syncOnce(deviceId) {
    if (running !== null) return running;
    const current = exchange(deviceId);
    running = current;
    const forget = () => {
      if (running === current) running = null;
    };
    current.then(forget, forget);
    return current;
  };
}

const SUMMED = ['pushed', 'pulled', 'conflicts', 'merged', 'rebased'];

/**
 * Runs up to `maxPasses` passes.
 * @param {{runPass: (pass: number) => Promise<any>, shouldPause?: (result: any, pass: number) => boolean,
 *   maxPasses?: number}} loop
 * @returns {Promise<PassTotals>}
 */
export async function runSyncPasses({ runPass, shouldPause = () => false, maxPasses = 4 }) {
  /** @type {PassTotals} */
  const totals = {
    pushed: 0,
    pulled: 0,
    conflicts: 0,
    merged: 0,
    rebased: 0,
    pending: 0,
    hasMore: false,
    passes: 0,
    settled: false,
    paused: false,
    blocked: [],
    blockedCount: 0,
  };
  /** @type {Map<string, import('./wire_protocol.js').BlockedOperation>} */
  const blockedByNote = new Map();
  for (let pass = 0; pass < maxPasses; pass += 1) {
    const result = await runPass(pass);
    totals.passes += 1;
    totals.pending = result.pending ?? 0;
    totals.hasMore = result.hasMore === true;
    if (Array.isArray(result.blocked)) {
      for (const entry of result.blocked) blockedByNote.set(entry.noteId, entry);
      const listed = new Set(result.blocked.map((entry) => entry.noteId));
      for (const noteId of [...blockedByNote.keys()])
        if (!listed.has(noteId)) blockedByNote.delete(noteId);
    }
    totals.blocked = [...blockedByNote.values()];
    totals.blockedCount = totals.blocked.length;
    for (const key of SUMMED) totals[key] += result[key] ?? 0;
    if (totals.pending === 0 && !totals.hasMore) {
      totals.settled = true;
      return totals;
    }
    // Only blocked operations remain: another pass would send nothing new.
    if (!totals.hasMore && totals.blockedCount > 0 && totals.pending === totals.blockedCount)
      return totals;
    if (shouldPause(result, pass)) {
      totals.paused = true;
      return totals;
    }
  }
  return totals;
}
