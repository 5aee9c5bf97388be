// Scheduling of the relay work the page runs itself: a small task queue keyed by transfer id, the
// gate that lets a save under a name the user picks happen once and only while it is still
// wanted, when a browser upload may start, and the comparisons that keep the relay list and the
// store quiet (nothing is rewritten when nothing changed).

/** Observations whose clock offset moves by no more than this are the same observation. */
const CLOCK_OFFSET_TOLERANCE_MS = 1000;
const DEFAULT_LIST_LIMIT = 80;
const OBSERVATION_KEYS = ['observedAt', 'observedServerTime'];

/**
 * A queue that runs at most `concurrency` tasks at once, one per id, in the order they came.
 * @param {{concurrency?: number, onChange?: () => void}} [options]
 */
export function createTaskQueue({ concurrency = 3, onChange = () => {} } = {}) {
  if (!Number.isSafeInteger(concurrency) || concurrency < 1 || concurrency > 3) {
    throw new Error('invalid_download_concurrency');
  }
  /** @type {Map<string, any>} */
  const jobs = new Map();
  let running = 0;

  function finish(job, settle) {
    if (jobs.get(job.id) === job) jobs.delete(job.id);
    running -= 1;
    onChange();
    startPass();
    settle();
  }

  function launch(job) {
    const { signal } = job.controller;
    let result;
    try {
      if (signal.aborted) throw signal.reason;
      result = Promise.resolve(job.task(signal));
    } catch (error) {
      result = Promise.reject(error);
    }
    result.then(
      (value) => finish(job, () => job.resolve(value)),
      (error) => finish(job, () => job.reject(error)),
    );
  }

  function startPass() {
    for (const job of jobs.values()) {
      if (running >= concurrency) return;
      if (job.state !== 'queued') continue;
      job.state = 'running';
      running += 1;
      onChange();
      queueMicrotask(() => launch(job));
    }
  }

  /**
   * @template T
   * @param {string} id
   * @param {(signal: AbortSignal) => Promise<T>} task
   * @returns {Promise<T>}
   */
  function run(id, task) {
    const present = jobs.get(id);
    if (present) return present.promise;
    const job = { id, task, state: 'queued', controller: new AbortController() };
    job.promise = new Promise((resolve, reject) => Object.assign(job, { resolve, reject }));
    jobs.set(id, job);
    onChange();
    queueMicrotask(startPass);
    return job.promise;
  }

  /** @param {string} id */
  function stop(id) {
    const job = jobs.get(id);
    if (!job) return Promise.resolve();
    job.controller.abort();
    if (job.state === 'queued') {
      jobs.delete(id);
      onChange();
      job.reject(job.controller.signal.reason);
    }
    return job.promise.then(
      () => {},
      () => {},
    );
  }

  return {
    run,
    stop,
    stopAll: () => Promise.all([...jobs.keys()].map(stop)).then(() => {}),
    has: (id) => jobs.has(id),
    state: (id) => jobs.get(id)?.state,
    get size() {
      return jobs.size;
    },
    get active() {
      return running;
    },
    ids: () => [...jobs.keys()],
  };
}

/** @param {{onChange?: () => void}} [options] */
export function createUploadTaskQueue(options = {}) {
  return createTaskQueue({ ...options, concurrency: 2 });
}

/**
 * Save requests: one token per key, used up by one save that reached the user (or failed), kept
 * by one that could not (the dialog closed, the page hidden) so a later save still serves it.
 * @param {{canSave?: () => boolean}} [options]
 */
export function createSaveGate({ canSave = () => true } = {}) {
  const tokens = new Map();
  const saving = new Map();
  let issued = 0;

  /**
   * @param {string} key
   * @param {(claim: () => boolean) => unknown} action calls claim right before the step the
   *   user sees, and gives up when it answers false
   * @returns {Promise<{attempted: boolean, saved: boolean}>}
   */
  function save(key, action) {
    const present = saving.get(key);
    if (present) return present;
    if (!tokens.has(key)) return Promise.resolve({ attempted: false, saved: false });
    const token = tokens.get(key);
    const mayGoOn = () => tokens.get(key) === token && Boolean(canSave());
    let attempted = false;
    const claim = () => {
      if (!mayGoOn()) return false;
      attempted = true;
      return true;
    };
    const done = (failed) => {
      if ((attempted || failed) && tokens.get(key) === token) tokens.delete(key);
      saving.delete(key);
    };
    const allowed = mayGoOn();
    const promise = allowed
      ? Promise.resolve()
          .then(() => action(claim))
          .then(
            (result) => {
              done(false);
              return { attempted, saved: Boolean(result) };
            },
            (error) => {
              done(true);
              throw error;
            },
          )
      : Promise.resolve({ attempted: false, saved: false }).finally(() => done(false));
    saving.set(key, promise);
    return promise;
  }

  return {
    request(key) {
      issued += 1;
      const token = issued;
      tokens.set(key, token);
      return token;
    },
    has: (key) => tokens.has(key),
    current: (key, token) => tokens.has(key) && tokens.get(key) === token,
    isSaving: (key) => saving.has(key),
    revoke: (key) => void tokens.delete(key),
    clear: () => tokens.clear(),
    suspend() {
      if (saving.size === 0) tokens.clear();
    },
    get savingCount() {
      return saving.size;
    },
    save,
  };
}

/**
 * Whether a browser upload of the record may start now.
 * @param {any} record
 * @param {{now?: number, online?: boolean}} [options]
 */
export function isUploadEligible(record, { now = Date.now(), online = true } = {}) {
  const due = (at) => !Number.isSafeInteger(at) || at <= now;
  return (
    online &&
    record?.localState === 'pending' &&
    !record.userPaused &&
    record.uploadRetryable !== false &&
    due(record.serverRetryAt) &&
    due(record.nextAttemptAt)
  );
}

/**
 * The first `limit` items and every later one still in use.
 * @template {{id?: string}} T
 * @param {T[]} items
 * @param {{limit?: number, retainIds?: Iterable<string>}} [options]
 */
export function limitTransferList(items, { limit = DEFAULT_LIST_LIMIT, retainIds = [] } = {}) {
  const kept = Number.isSafeInteger(limit) && limit > 0 ? limit : DEFAULT_LIST_LIMIT;
  const retained = new Set(retainIds);
  const shown = items.filter((item, index) => index < kept || retained.has(item?.id));
  return { items: shown, remaining: items.length - shown.length };
}

/**
 * Structural equality; NaN equals NaN, and a missing key equals null or undefined.
 * @param {unknown} a
 * @param {unknown} b
 * @returns {boolean}
 */
export function deepEqual(a, b) {
  if (Object.is(a, b) || (a == null && b == null)) return true;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((value, index) => deepEqual(value, b[index]));
  }
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
  for (const key of new Set([...Object.keys(a), ...Object.keys(b)])) {
    if (!deepEqual(a[key], b[key])) return false;
  }
  return true;
}

const isClockReading = (value) => Number.isSafeInteger(value) && value >= 0;

/**
 * Whether writing the patch would change the stored record. A fresh observation of an unchanged
 * server item counts only when the server clock offset it shows moved by more than a second.
 * @param {any} record
 * @param {Record<string, unknown>} patch
 */
export function patchChangesRecord(record, patch) {
  if (!record) return true;
  for (const [key, value] of Object.entries(patch)) {
    if (!OBSERVATION_KEYS.includes(key) && !deepEqual(value, record[key])) return true;
  }
  const observed = OBSERVATION_KEYS.filter((key) => key in patch);
  if (observed.length === 0) return false;
  const readings = [
    record.observedAt,
    record.observedServerTime,
    patch.observedAt,
    patch.observedServerTime,
  ];
  if (readings.every(isClockReading)) {
    const stored = record.observedServerTime - record.observedAt;
    const given = patch.observedServerTime - patch.observedAt;
    return Math.abs(given - stored) > CLOCK_OFFSET_TOLERANCE_MS;
  }
  return observed.some((key) => !deepEqual(patch[key], record[key]));
}

export { patchChangesRecord as recordNeedsPatch };
