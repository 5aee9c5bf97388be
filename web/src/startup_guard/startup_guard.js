// The start-up failure panel. Once start-up has failed, the page must not take input it cannot
// save: everything outside the panel becomes inert and every event outside it is stopped. The
// panel offers no action; it deletes, rebuilds and reconfigures nothing.

import { STARTUP_NEXT_STEP, classifyStartupError } from './classify_startup_error.js';

const BLOCKED_EVENTS = ['click', 'pointerdown', 'keydown', 'input', 'change', 'submit', 'paste', 'drop'];
const FORM_CONTROLS = 'button, input, textarea, select';
// Select all and copy stay possible inside the panel, so the code can be copied.
const PANEL_SHORTCUT_KEYS = new Set(['a', 'c']);

/**
 * @param {{document?: Document, native: boolean}} options `native`: the page runs inside the shell
 * @returns {{readonly failed: boolean, fail: (error: unknown) => {code: string, reason: string}}}
 */
export function createStartupGuard({ document = globalThis.document, native }) {
  /** @type {{code: string, reason: string} | null} */
  let failure = null;

  const panel = () => document.getElementById('startup-error');

  function onEvent(event) {
    if (!failure) return;
    const container = panel();
    const inside = container !== null && event.target instanceof Node && container.contains(event.target);
    if (!inside) {
      event.preventDefault();
      event.stopImmediatePropagation();
      return;
    }
    if (event.type !== 'keydown') return;
    event.stopPropagation();
    if ((event.ctrlKey || event.metaKey) && !PANEL_SHORTCUT_KEYS.has(String(event.key).toLowerCase())) {
      event.preventDefault();
    }
  }

  for (const type of BLOCKED_EVENTS) document.addEventListener(type, onEvent, true);

  function blockOutside(container) {
    for (const child of Array.from(document.body?.children ?? [])) {
      if (child === container) continue;
      child.inert = true;
      child.setAttribute('aria-hidden', 'true');
      for (const control of child.querySelectorAll(FORM_CONTROLS)) control.disabled = true;
      if (child instanceof HTMLDialogElement && child.open) child.close();
      // Dialogs built at run time (confirm, pairing) are children of the body; any nested one closes too.
      for (const dialog of child.querySelectorAll('dialog[open]')) dialog.close();
    }
  }

  return {
    get failed() {
      return failure !== null;
    },
    fail(error) {
      if (failure) return { ...failure };
      failure = classifyStartupError(error);
      const container = panel();
      if (container) {
        document.getElementById('startup-error-reason').textContent = failure.reason;
        document.getElementById('startup-error-code').textContent = failure.code;
        document.getElementById('startup-error-next').textContent = native
          ? STARTUP_NEXT_STEP.shell
          : STARTUP_NEXT_STEP.browser;
      }
      blockOutside(container);
      if (container) {
        container.hidden = false;
        container.focus({ preventScroll: true });
      }
      return { ...failure };
    },
  };
}
