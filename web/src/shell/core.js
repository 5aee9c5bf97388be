// The page's side of the command channel. The native shell defines one global object in our
// main frame at document start; everything in this folder goes through it.

const BRIDGE_NAME = '__TARNWICK_SHELL__';

/** Thrown (or rejected with) when the page runs in an ordinary browser. */
export class NotInsideShellError extends Error {
  constructor() {
    super('not inside the shell');
    this.name = 'NotInsideShellError';
  }
}

/** True when the native shell's bridge is present in this page. */
export function isInsideShell() {
  const bridge = globalThis[BRIDGE_NAME];
  return typeof bridge === 'object' && bridge !== null;
}

/** The bridge object; throws NotInsideShellError outside the shell. */
export function shellBridge() {
  if (!isInsideShell()) throw new NotInsideShellError();
  return globalThis[BRIDGE_NAME];
}

/**
 * Calls a native command or a plugin operation ("plugin:<plugin>|<operation>").
 * Resolves with the answer's JSON value; rejects with the shell's error string.
 * @param {string} command
 * @param {object} [args]
 * @returns {Promise<any>}
 */
export async function invoke(command, args = {}) {
  return shellBridge().invoke(command, args);
}

let nextChannelId = 1;

/**
 * A channel for the messages the native side sends during one call: pass `handle` among the
 * call's arguments, and close the channel once the call has settled. The shell delivers each
 * message as the event "channel:" + id, so a channel is an event of its own name.
 * @param {(message: any) => void} onMessage
 * @returns {{handle: {channelId: number}, close: () => void}}
 */
export function openChannel(onMessage) {
  const { events } = shellBridge();
  const id = nextChannelId++;
  const event = `channel:${id}`;
  events.add(event, id, ({ payload }) => onMessage(payload));
  return { handle: { channelId: id }, close: () => events.remove(event, id) };
}
