// The interface's wrapper around the native commands: sends {request} (or no arguments), answers
// the command's value unchanged, and turns every rejection into a TransferError with a table
// code and its message. The rejection's own text is not kept: it may name files or ids.

import {
  NATIVE_FALLBACK_CODE,
  NATIVE_FALLBACK_MESSAGE,
  matchNativeErrorCode,
  nativeErrorMessages,
} from './native_error_messages.js';
import { TransferError } from './transfer_error.js';

const BRIDGE_NAME = '__TARNWICK_SHELL__';

/**
 * @typedef {{ invoke(command: string, args: object): Promise<any> }} CommandBridge
 */

/**
 * The code text of a rejection: the value itself when it is a string, else its string `code`.
 * @param {unknown} reason
 * @returns {string}
 */
function rejectionCodeText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason !== null && reason !== undefined && typeof reason.code === 'string') {
    return reason.code;
  }
  return '';
}

/**
 * @param {unknown} reason
 * @returns {TransferError}
 */
export function nativeCallError(reason) {
  const code = matchNativeErrorCode(rejectionCodeText(reason));
  if (code === null) return new TransferError(NATIVE_FALLBACK_MESSAGE, NATIVE_FALLBACK_CODE, 0);
  return new TransferError(nativeErrorMessages[code], code, 0);
}

/**
 * Builds a callNative over a bridge, looked up on the first call and kept once found.
 * @param {() => CommandBridge | undefined} findBridge
 */
export function createCallNative(findBridge) {
  /** @type {CommandBridge | undefined} */
  let bridge;
  /**
   * @param {string} command
   * @param {unknown} [request] absent: no arguments; any other value, null too, goes as `request`
   * @param {{into?: Uint8Array}} [options] where a bridge that takes piece bytes puts a read's piece
   * @returns {Promise<any>}
   */
  async function callNative(command, request, options) {
    const args = request === undefined ? {} : { request };
    try {
      bridge ??= findBridge();
      return await (options ? bridge.invoke(command, args, options) : bridge.invoke(command, args));
    } catch (reason) {
      throw nativeCallError(reason);
    }
  }
  /** True when a request's dataBase64 may be given as its bytes (a Uint8Array), and a read's
   * piece be asked for into an array of the caller's. */
  callNative.takesPieceBytes = () => {
    bridge ??= findBridge();
    return bridge?.takesPieceBytes === true;
  };
  return callNative;
}

export const callNative = createCallNative(() => globalThis[BRIDGE_NAME]);
