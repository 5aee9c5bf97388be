// One timer for one request to the sync server, shared by sync, image and purge requests: it
// covers sending, the answer and reading its body, and when it fires the request is aborted.
// Every abort or time-out the fetch or a body read raises becomes the caller's own time-out
// error; errors the caller already made its own pass unchanged.

/**
 * @typedef {object} RequestTiming
 * @property {number} [timeoutMs] the caller's limit when absent
 * @property {(callback: () => void, ms: number) => unknown} [setTimeout]
 * @property {(handle: unknown) => void} [clearTimeout]
 */

/**
 * @typedef {object} RequestControl
 * @property {AbortSignal} signal to give the fetch
 * @property {() => boolean} timedOut whether the timer fired
 */

/** @param {unknown} error */
export const isAbortError = (error) =>
  // @ts-ignore: any thrown value may carry a name
  error?.name === 'AbortError' || error?.name === 'TimeoutError';

/**
 * Runs `exchange` under one timer.
 * @template T
 * @param {(control: RequestControl) => Promise<T>} exchange
 * @param {object} options
 * @param {number} options.timeoutMs the limit unless `timing` gives one
 * @param {RequestTiming} [options.timing]
 * @param {() => Error} options.timeoutError
 * @param {(error: unknown) => boolean} [options.isOwnError] errors that pass unchanged
 * @returns {Promise<T>}
 */
export async function withRequestTimer(exchange, { timeoutMs, timing = {}, timeoutError, isOwnError }) {
  const setTimer = timing.setTimeout ?? globalThis.setTimeout;
  const clearTimer = timing.clearTimeout ?? globalThis.clearTimeout;
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimer(() => {
    timedOut = true;
    controller.abort();
  }, timing.timeoutMs ?? timeoutMs);
  try {
    return await exchange({ signal: controller.signal, timedOut: () => timedOut });
  } catch (error) {
    if (isOwnError?.(error)) throw error;
    if (timedOut || isAbortError(error)) throw timeoutError();
    throw error;
  } finally {
    clearTimer(timer);
  }
}
