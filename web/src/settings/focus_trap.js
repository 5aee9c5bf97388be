// Keeps Tab and Shift+Tab inside a dialog: from the last candidate (or from outside) Tab goes to
// the first, from the first (or from outside) Shift+Tab goes to the last; in between the browser
// moves as usual. An event is handled once, however many key routes hand it here.

const handled = new WeakSet();

/** Candidates of the settings dialog. */
export const SETTINGS_FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

/** Candidates of the image viewer. */
export const VIEWER_FOCUSABLE = 'button:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

/**
 * @param {ParentNode} container
 * @param {string} selector
 * @returns {HTMLElement[]}
 */
export function focusCandidates(container, selector) {
  return Array.from(container.querySelectorAll(selector)).filter(
    (element) =>
      /** @type {HTMLElement} */ (element).tabIndex >= 0 && element.getClientRects().length > 0,
  );
}

/**
 * Handles a Tab keydown for the container; answers whether it moved the focus.
 * @param {KeyboardEvent} event
 * @param {HTMLElement} container
 * @param {string} selector
 */
export function trapTab(event, container, selector) {
  if (event.key !== 'Tab' || handled.has(event)) return false;
  handled.add(event);
  const candidates = focusCandidates(container, selector);
  if (candidates.length === 0) return false;
  const active = container.ownerDocument.activeElement;
  const inside = active instanceof Node && container.contains(active);
  const first = candidates[0];
  const last = candidates[candidates.length - 1];
  let next = null;
  if (event.shiftKey && (!inside || active === first)) next = last;
  else if (!event.shiftKey && (!inside || active === last)) next = first;
  if (next === null) return false;
  event.preventDefault();
  next.focus({ preventScroll: true });
  return true;
}
