// The error of every vault sealing and opening failure; callers tell the cases apart by `code`.

export class SyncEncryptionError extends Error {
  /**
   * @param {string} message shown to the user
   * @param {string} [code]
   */
  constructor(message, code = 'encryption_error') {
    super(message);
    this.name = 'SyncEncryptionError';
    this.code = code;
  }
}
