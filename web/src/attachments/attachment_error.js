// The error of every image operation; callers show `message` and branch on `code`.

export class AttachmentError extends Error {
  /**
   * @param {string} message shown to the user
   * @param {string} [code]
   */
  constructor(message, code = 'attachment_error') {
    super(message);
    this.name = 'AttachmentError';
    this.code = code;
  }
}
