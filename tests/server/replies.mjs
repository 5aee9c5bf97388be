// Answers shared by the routes of the test server.

/**
 * An error answer {error, code}.
 * @param {number} status
 * @param {string} error
 * @param {string} code
 */
export function errorReply(status, error, code) {
  return { status, body: { error, code } };
}
