// Recording shortcuts: start or stop requests that reach the program from outside the page. The
// native side keeps the pending request; the bridge polls it every 500 ms, hands a fresh one to
// the handler and acknowledges it once handled. Only the Android edition polls; elsewhere the
// bridge is unsupported and arms nothing.
//
// The last 32 handled ids are remembered, so a request whose acknowledgement was lost is
// acknowledged again without being handled twice. A tick started before stop never acknowledges.

import { isTransferId } from '../relay/relay_shape.js';

const POLL_MS = 500;
const REMEMBERED_IDS = 32;
const MAX_AGE_MS = 30_000;
const MAX_AHEAD_MS = 5_000;
const ACTIONS = new Set(['start', 'stop']);
const REQUEST_KEYS = ['requestId', 'action', 'recordingId', 'createdAt'];
const ACTIVE_STATES = new Set(['starting', 'recording', 'paused', 'stopping']);

/**
 * @typedef {{requestId: string, action: 'start' | 'stop', recordingId: string, createdAt: number}} RecordingShortcutRequest
 */

/**
 * @param {any} request
 * @param {number} [now]
 */
export function isValidShortcutRequest(request, now = Date.now()) {
  if (request === null || typeof request !== 'object') return false;
  const { requestId, action, recordingId, createdAt } = request;
  return (
    isTransferId(requestId) &&
    ACTIONS.has(action) &&
    isTransferId(recordingId) &&
    Number.isSafeInteger(createdAt) &&
    createdAt > 0 &&
    createdAt - now <= MAX_AHEAD_MS &&
    now - createdAt <= MAX_AGE_MS
  );
}

/** A plain object with exactly the four request keys. */
function isRequestShape(value) {
  if (value === null || typeof value !== 'object') return false;
  const prototype = Object.getPrototypeOf(value);
  if (prototype !== Object.prototype && prototype !== null) return false;
  const keys = Object.keys(value);
  return keys.length === REQUEST_KEYS.length && REQUEST_KEYS.every((key) => keys.includes(key));
}

/**
 * @param {object} options
 * @param {boolean} [options.supported]
 * @param {(command: string, request?: unknown) => Promise<any>} options.call
 * @param {(request: RecordingShortcutRequest) => boolean | Promise<boolean>} options.handle
 * @param {() => boolean} [options.canHandle]
 * @param {() => number} [options.now]
 * @param {typeof setInterval} [options.setIntervalImpl]
 * @param {typeof clearInterval} [options.clearIntervalImpl]
 * @param {number} [options.bridgeTimeoutMs]
 */
export function createRecordingShortcutBridge({
  supported = false,
  call,
  handle,
  canHandle = () => true,
  now = Date.now,
  setIntervalImpl = (...args) => globalThis.setInterval(...args),
  clearIntervalImpl = (...args) => globalThis.clearInterval(...args),
  bridgeTimeoutMs = 5_000,
}) {
  /** @type {string[]} */
  const handledIds = [];
  let timer = null;
  let running = false;
  let stopped = false;
  let generation = 0;

  function withTimeout(work) {
    return new Promise((resolve, reject) => {
      const timeout = setTimeout(
        () => reject(new Error('shortcut_bridge_timeout')),
        bridgeTimeoutMs,
      );
      Promise.resolve()
        .then(work)
        .then(resolve, reject)
        .finally(() => clearTimeout(timeout));
    });
  }
  const acknowledge = (requestId) =>
    withTimeout(() => call('native_recording_shortcut_ack', { requestId }));

  async function tick() {
    if (!supported || stopped || running || !canHandle()) return;
    running = true;
    const ticket = generation;
    const wanted = () => !stopped && generation === ticket && canHandle();
    try {
      const request = await withTimeout(() => call('native_recording_shortcut_peek'));
      if (!request || !wanted()) return;
      if (!isValidShortcutRequest(request, now())) {
        if (isTransferId(request.requestId)) await acknowledge(request.requestId);
        return;
      }
      const { requestId, action, recordingId, createdAt } = request;
      if (!handledIds.includes(requestId)) {
        if ((await handle({ requestId, action, recordingId, createdAt })) !== true) return;
        handledIds.push(requestId);
        while (handledIds.length > REMEMBERED_IDS) handledIds.shift();
      }
      if (wanted()) await acknowledge(requestId);
    } catch {
      // Timeouts and failures end the tick; the next one tries again.
    } finally {
      running = false;
    }
  }

  return {
    start() {
      if (!supported || stopped) return;
      timer ??= setIntervalImpl(() => void tick(), POLL_MS);
      void tick();
    },
    stop() {
      stopped = true;
      generation += 1;
      if (timer !== null) clearIntervalImpl(timer);
      timer = null;
    },
    tick,
  };
}

export { createRecordingShortcutBridge as createShortcutBridge };

/**
 * Decides what one shortcut request means for the recorder: true when it is done with (it is then
 * acknowledged), false to leave it pending for a later tick.
 * @param {object} options
 * @param {() => boolean} options.isBusy
 * @param {() => any} options.current the recorder's status
 * @param {(recordingId: string) => any} options.lookup
 * @param {(recordingId: string, requestId: string) => any} options.start false when refused
 * @param {(recordingId: string) => any} options.stop false when refused
 * @param {(entry: any) => any} options.complete
 * @param {() => any} options.open
 * @param {() => number} [options.now]
 */
export function createRecordingShortcutHandler({
  isBusy,
  current,
  lookup,
  start,
  stop,
  complete,
  open,
  now = Date.now,
}) {
  let handling = false;

  /** @param {any} request */
  async function handle(request) {
    if (!isRequestShape(request) || !isValidShortcutRequest(request, now())) return true;
    if (handling || isBusy()) return false;
    handling = true;
    try {
      const recording = await current();
      if (isBusy()) return false;
      const { action, recordingId, requestId } = request;
      if (recording && ACTIVE_STATES.has(recording.status)) {
        if (recording.recordingId !== recordingId) return true;
        if (recording.status === 'starting' || recording.status === 'stopping') return false;
        if (action === 'start') return true;
        await open();
        return (await stop(recordingId)) !== false;
      }
      const entry = await lookup(recordingId);
      if (isBusy()) return false;
      if (now() - request.createdAt > MAX_AGE_MS) return true;
      if (entry) {
        if (entry.status === 'completed') {
          await open();
          await complete(entry);
        }
        return true;
      }
      if (action === 'stop') return true;
      await open();
      return (await start(recordingId, requestId)) !== false;
    } finally {
      handling = false;
    }
  }

  return { handle };
}
