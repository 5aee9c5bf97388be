// When the interface syncs by itself. The scheduler keeps no timers: the runner asks it, once a
// second and whenever something happens, whether an automatic sync is due. Intervals grow with
// the time since the user's last activity or change; failures back off exponentially; a
// configuration or encryption failure blocks automatic sync until the user syncs by hand.
// Every reading of the clock goes through one guard, so a clock set back keeps the remaining
// waits instead of stretching them.

/** Intervals, bands and back-off of automatic sync, in ms. */
export const SYNC_INTERVALS = Object.freeze({
  active: 4000,
  activeWindow: 60000,
  warm: 15000,
  warmWindow: 120000,
  idle: 60000,
  idleWindow: 300000,
  deepIdle: 300000,
  deepIdleWindow: 600000,
  dormant: 900000,
  hiddenMinimum: 60000,
  wakeCoalesce: 1000,
  retryBase: 5000,
});

const MAX_FAILURES = 20;

/**
 * The gate of automatic sync.
 * @param {{online: boolean, ready: boolean, busy: boolean, visible: boolean, settingsOpen: boolean,
 *   imageOpen: boolean, nativeMarkdownEnabled: boolean}} conditions
 * @returns {boolean}
 */
export function canSyncAutomatically({
  online,
  ready,
  busy,
  visible,
  settingsOpen,
  imageOpen,
  nativeMarkdownEnabled,
}) {
  return Boolean(
    online && ready && !busy && (visible || nativeMarkdownEnabled) && !settingsOpen && !imageOpen,
  );
}

/**
 * @param {{now?: () => number}} [options]
 */
export function createSyncScheduler({ now = Date.now } = {}) {
  const start = now();
  const state = {
    lastClock: start,
    lastActivityAt: start,
    lastChangeAt: start,
    /** @type {number | null} */
    lastAttemptAt: null,
    failures: 0,
    retryAt: 0,
    blocked: false,
    pending: false,
  };

  function clock() {
    const reading = now();
    if (reading < state.lastClock) {
      const shift = state.lastClock - reading;
      state.lastActivityAt -= shift;
      state.lastChangeAt -= shift;
      if (state.lastAttemptAt !== null) state.lastAttemptAt -= shift;
      if (state.retryAt !== 0) state.retryAt -= shift;
    }
    state.lastClock = reading;
    return reading;
  }

  function interval(visible, at) {
    const since = Math.max(0, at - Math.max(state.lastActivityAt, state.lastChangeAt));
    let base;
    if (state.pending || since < SYNC_INTERVALS.activeWindow) base = SYNC_INTERVALS.active;
    else if (since < SYNC_INTERVALS.warmWindow) base = SYNC_INTERVALS.warm;
    else if (since < SYNC_INTERVALS.idleWindow) base = SYNC_INTERVALS.idle;
    else if (since < SYNC_INTERVALS.deepIdleWindow) base = SYNC_INTERVALS.deepIdle;
    else base = SYNC_INTERVALS.dormant;
    if (!visible && !state.pending) return Math.max(base, SYNC_INTERVALS.hiddenMinimum);
    return base;
  }

  function activity() {
    const at = clock();
    const returning =
      at - Math.max(state.lastActivityAt, state.lastChangeAt) >= SYNC_INTERVALS.activeWindow;
    state.lastActivityAt = at;
    return returning;
  }

  function failed({ permanent = false } = {}) {
    const at = clock();
    state.failures = Math.min(MAX_FAILURES, state.failures + 1);
    state.blocked = permanent;
    state.retryAt =
      at + Math.min(SYNC_INTERVALS.dormant, SYNC_INTERVALS.retryBase * 2 ** (state.failures - 1));
  }

  return {
    /** The scheduler's fields, for the runner's status and for tests. */
    state,
    activity,
    changed() {
      state.lastChangeAt = clock();
    },
    wake({ resetTransient = false } = {}) {
      activity();
      const at = clock();
      if (resetTransient && !state.blocked) {
        state.failures = 0;
        state.retryAt = 0;
      }
      return (
        !state.blocked &&
        (state.lastAttemptAt === null || at - state.lastAttemptAt >= SYNC_INTERVALS.wakeCoalesce)
      );
    },
    resume() {
      state.blocked = false;
      state.failures = 0;
      state.retryAt = 0;
      activity();
    },
    begin() {
      state.lastAttemptAt = clock();
    },
    /** @param {any} result the merged pass result */
    succeeded(result) {
      const at = clock();
      const moved = ['pushed', 'pulled', 'merged', 'rebased', 'conflicts'].some(
        (key) => (result?.[key] ?? 0) > 0,
      );
      state.pending =
        result?.hasMore === true || (result?.pending ?? 0) > (result?.blockedCount ?? 0);
      if (state.pending && !moved && !result?.paused) {
        failed();
        return;
      }
      state.blocked = false;
      state.failures = 0;
      state.retryAt = 0;
      if (moved) state.lastChangeAt = at;
    },
    failed,
    automaticDelay() {
      const at = clock();
      if (state.blocked) return Infinity;
      return Math.max(0, state.retryAt - at);
    },
    due({ visible = true } = {}) {
      const at = clock();
      if (state.blocked) return false;
      if (state.failures > 0) return at >= state.retryAt;
      return state.lastAttemptAt === null || at - state.lastAttemptAt >= interval(visible, at);
    },
  };
}
