// The relay dialog's one serial chain of jobs: staging, upload hand-offs, drop imports, the
// expiry clean-up and page downloads run one at a time, in the order they were asked for. A key
// names a job while it waits or runs, so asking twice joins the first; a failing job never stops
// the chain. Sub-jobs (a staging inside a job) join the same registry and stop with their parent.

import { TransferError } from '../native/transfer_error.js';
import { UtilityText } from './utility_texts.js';

/** The abort reason of a job stopped because its item is being deleted. */
export const DELETED_REASON = 'transfer_deleted';

export const updatePendingError = () =>
  new TransferError(UtilityText.updatePending, 'app_update_pending');

/**
 * @typedef {object} Job
 * @property {string | null} key
 * @property {AbortController} controller
 * @property {boolean} started
 * @property {Promise<any>} promise
 * @property {{id: string, direction: 'upload' | 'download'} | null} paused set by the pause button
 * @property {boolean} folderCancelled set when the user cancelled a folder's preparation
 */

/**
 * @param {object} hooks
 * @param {() => boolean} hooks.isPausing the controller is pausing for an update
 * @param {() => void} hooks.onRegister a job joined or left the registry
 * @param {(text: string) => void} hooks.setStatus the dialog's status line
 * @param {(error: unknown) => void} hooks.report the dialog's error reporter
 * @param {(job: Job) => Promise<void>} hooks.afterJob records a pause, refreshes and renders
 */
export function createJobChain({ isPausing, onRegister, setStatus, report, afterJob }) {
  /** @type {Map<string, Job>} */
  const registry = new Map();
  /** @type {Set<Job>} */
  const unfinished = new Set();
  /** @type {Promise<unknown>} */
  let tail = Promise.resolve();
  /** @type {Job | null} */
  let current = null;

  function failureText(job, error, quiet) {
    const reason = job.controller.signal.reason;
    if (job.controller.signal.aborted && reason === DELETED_REASON) return UtilityText.jobDeleted;
    if (job.folderCancelled) return UtilityText.jobFolderCancelled;
    if (job.paused) return UtilityText.jobPaused;
    if (quiet) return error instanceof TransferError ? error.message : UtilityText.quietFailure;
    return null;
  }

  /**
   * @template T
   * @param {(signal: AbortSignal, job: Job) => Promise<T>} task
   * @param {{quiet?: boolean, key?: string | null,
   *   onFailure?: (error: unknown) => unknown}} [options]
   * @returns {Promise<T | undefined>} undefined when the job failed (its failure is shown)
   */
  function run(task, { quiet = false, key = null, onFailure } = {}) {
    if (isPausing()) return Promise.reject(updatePendingError());
    if (key !== null && registry.has(key)) return registry.get(key).promise;

    /** @type {Job} */
    const job = {
      key,
      controller: new AbortController(),
      started: false,
      promise: Promise.resolve(),
      paused: null,
      folderCancelled: false,
    };
    if (key !== null) registry.set(key, job);
    unfinished.add(job);
    onRegister();

    const body = async () => {
      job.started = true;
      current = job;
      try {
        if (isPausing()) throw updatePendingError();
        const { signal } = job.controller;
        if (signal.aborted) throw signal.reason;
        return await task(signal, job);
      } catch (error) {
        try {
          await onFailure?.(error);
        } catch {
          // The failure itself is what the user is told about.
        }
        const text = failureText(job, error, quiet);
        if (text !== null) setStatus(text);
        else report(error);
        return undefined;
      } finally {
        if (key !== null && registry.get(key) === job) registry.delete(key);
        if (current === job) current = null;
        try {
          await afterJob(job);
        } catch {
          // Refreshing after a job is best effort; the next tick refreshes again.
        }
        unfinished.delete(job);
        onRegister();
      }
    };
    job.promise = tail.then(body, body);
    tail = job.promise.catch(() => {});
    return job.promise;
  }

  /**
   * Runs a staging step inside a job under its own id and controller, stopped with its parent.
   * The registry holds the step's own promise, so a stop for the id can wait until no write of
   * the step is in flight any more.
   * @template T
   * @param {string} id
   * @param {AbortSignal | undefined} parentSignal
   * @param {(signal: AbortSignal, job: Job) => Promise<T>} task
   * @returns {Promise<T>}
   */
  function runSubJob(id, parentSignal, task) {
    const controller = new AbortController();
    const forward = () => controller.abort(parentSignal?.reason);
    if (parentSignal?.aborted) forward();
    else parentSignal?.addEventListener('abort', forward, { once: true });
    /** @type {Job} */
    const job = {
      key: id,
      controller,
      started: true,
      promise: Promise.resolve(),
      paused: null,
      folderCancelled: false,
    };
    const previous = registry.get(id);
    registry.set(id, job);
    onRegister();
    const leave = () => {
      parentSignal?.removeEventListener('abort', forward);
      if (registry.get(id) === job) {
        if (previous && previous !== job && unfinished.has(previous)) registry.set(id, previous);
        else registry.delete(id);
      }
      onRegister();
    };
    job.promise = (async () => {
      try {
        return await task(controller.signal, job);
      } finally {
        leave();
      }
    })();
    return job.promise;
  }

  return {
    run,
    runSubJob,
    /** The job registered for the id, if any. */
    jobFor: (id) => registry.get(id) ?? null,
    has: (id) => registry.has(id),
    get current() {
      return current;
    },
    get registeredCount() {
      return registry.size;
    },
    get unfinishedCount() {
      return unfinished.size;
    },
    /** Aborts the running job (configuration changes, updates). */
    abortCurrent(reason) {
      current?.controller.abort(reason);
    },
  };
}
