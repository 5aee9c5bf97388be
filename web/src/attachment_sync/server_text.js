// Texts that come from a server (an error body's message) reach toasts, status lines and the
// settings' error line. They are only ever set as text, and cut to a length that fits those
// places, so a server cannot fill the window with its own words.

/** Longest server text shown, in UTF-16 code units, the ellipsis included. */
export const MAX_SERVER_TEXT = 240;

/**
 * The text cut to MAX_SERVER_TEXT units (never inside a surrogate pair), with "…" when cut.
 * @param {unknown} text
 * @returns {string}
 */
export function capServerText(text) {
  const value = String(text ?? '');
  if (value.length <= MAX_SERVER_TEXT) return value;
  let end = MAX_SERVER_TEXT - 1;
  const unit = value.charCodeAt(end - 1);
  if (unit >= 0xd800 && unit <= 0xdbff) end -= 1;
  return value.slice(0, end) + '…';
}
