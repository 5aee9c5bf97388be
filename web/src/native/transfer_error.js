// The error of the relay client and of every native command called through callNative.

export class TransferError extends Error {
  /**
   * @param {string} message shown to the user
   * @param {string} [code]
   * @param {number} [status] the HTTP status of a relay answer; 0 for a native command
   * @param {{retryAfterMs?: number}} [options] the wait a relay answer asked for
   */
  constructor(message, code = 'transfer_error', status = 0, { retryAfterMs } = {}) {
    super(message);
    this.name = 'TransferError';
    this.code = code;
    this.status = status;
    if (retryAfterMs !== undefined) this.retryAfterMs = retryAfterMs;
  }
}
