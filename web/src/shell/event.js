// Events from the native side. The shell hands out a listener id for each registration; the
// bridge calls the handler with {event, id, payload}.

import { invoke, shellBridge } from './core.js';

/**
 * @typedef {{event: string, id: number, payload: any}} ShellEvent
 * @typedef {() => Promise<void>} UnlistenFn
 */

/**
 * Subscribes to `event`; resolves with a function that ends the subscription.
 * @param {string} event
 * @param {(event: ShellEvent) => void} handler
 * @returns {Promise<UnlistenFn>}
 */
export async function listen(event, handler) {
  const bridge = shellBridge();
  const eventId = await invoke('plugin:event|listen', { event });
  bridge.events.add(event, eventId, handler);
  let listening = true;
  return async () => {
    if (!listening) return;
    listening = false;
    // Drop the handler first so nothing runs once the caller has asked to stop.
    bridge.events.remove(event, eventId);
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}

/**
 * Like listen, but the handler runs for the first event only.
 * @param {string} event
 * @param {(event: ShellEvent) => void} handler
 * @returns {Promise<UnlistenFn>}
 */
export async function once(event, handler) {
  let fired = false;
  const unlisten = await listen(event, (shellEvent) => {
    if (fired) return;
    fired = true;
    // The handler is already gone on our side; a failed native unlisten leaves only an
    // orphaned registration there, which delivers to nobody.
    unlisten().catch(() => {});
    handler(shellEvent);
  });
  return unlisten;
}

/**
 * Sends `event` to every listener of every window.
 * @param {string} event
 * @param {any} [payload]
 * @returns {Promise<void>}
 */
export async function emit(event, payload) {
  await invoke('plugin:event|emit', { event, payload });
}

/**
 * Sends `event` to the listeners of one window.
 * @param {string} target window label
 * @param {string} event
 * @param {any} [payload]
 * @returns {Promise<void>}
 */
export async function emitTo(target, event, payload) {
  await invoke('plugin:event|emit_to', { target, event, payload });
}
