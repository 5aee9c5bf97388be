// The one confirm dialog: asks one question at a time and answers true only for the accept
// button. Every other way out (Escape, the backdrop, the window losing focus, the page hidden or
// left, bad options, a missing dialog element) answers false, so a destructive step never runs
// on a doubtful answer. Each question builds fresh nodes and removes them when it settles.

const ID_PREFIX = 'tarnwick-confirm-';
const DEFAULT_TITLE = '请确认';
const DEFAULT_CONFIRM_LABEL = '确认';
const CANCEL_LABEL = '取消';
// In UTF-16 code units.
const LIMITS = { title: 200, message: 32768, confirmLabel: 80 };

// One counter for the whole page, so ids stay unique across instances.
let nextQuestionNumber = 0;

/**
 * @typedef {object} ConfirmOptions
 * @property {string} [title]
 * @property {string} message
 * @property {string} [confirmLabel]
 * @property {boolean} [danger]
 */

function validTexts({ title = DEFAULT_TITLE, message, confirmLabel = DEFAULT_CONFIRM_LABEL, danger = true }) {
  const texts = { title, message, confirmLabel };
  for (const [name, text] of Object.entries(texts)) {
    if (typeof text !== 'string' || text.trim() === '' || text.length > LIMITS[name]) return null;
  }
  return { ...texts, danger: danger !== false };
}

function swallow(step) {
  try {
    step();
  } catch {
    // Settling must finish whatever the page has become.
  }
}

/**
 * @param {{document?: Document, window?: Window}} [options]
 */
export function createConfirmDialog({ document = globalThis.document, window = globalThis.window } = {}) {
  /** @type {{settle: (answer: boolean) => void} | null} */
  let active = null;
  let destroyed = false;

  const pageVisible = () => document.visibilityState !== 'hidden';

  /**
   * @param {ConfirmOptions} options
   * @returns {Promise<boolean>}
   */
  function confirmAction(options) {
    if (destroyed || active || !document.body || !pageVisible()) return Promise.resolve(false);
    let texts;
    try {
      texts = validTexts(options ?? {});
    } catch {
      texts = null;
    }
    if (!texts) return Promise.resolve(false);

    return new Promise((resolve) => {
      const returnFocus = document.activeElement;
      /** @type {HTMLDialogElement | null} */
      let dialog = null;
      /** @type {Array<() => void>} */
      const removals = [];
      let settled = false;

      const settle = (answer) => {
        if (settled) return;
        settled = true;
        if (active === question) active = null;
        for (const remove of removals) swallow(remove);
        if (dialog) {
          const element = dialog;
          swallow(() => {
            if (element.open) element.close();
          });
          swallow(() => element.remove());
        }
        swallow(() => {
          if (pageVisible() && returnFocus && returnFocus.isConnected && typeof returnFocus.focus === 'function') {
            returnFocus.focus({ preventScroll: true });
          }
        });
        resolve(answer);
      };
      const question = { settle };
      active = question;

      const listen = (target, type, handler) => {
        target.addEventListener(type, handler);
        removals.push(() => target.removeEventListener(type, handler));
      };

      try {
        const number = nextQuestionNumber++;
        const titleId = `${ID_PREFIX}${number}-title`;
        const messageId = `${ID_PREFIX}${number}-message`;

        dialog = document.createElement('dialog');
        dialog.className = texts.danger ? 'confirm-dialog is-danger' : 'confirm-dialog';
        dialog.dataset.danger = String(texts.danger);
        dialog.setAttribute('aria-modal', 'true');
        dialog.setAttribute('aria-labelledby', titleId);
        dialog.setAttribute('aria-describedby', messageId);

        const heading = document.createElement('h2');
        heading.className = 'confirm-dialog-title';
        heading.id = titleId;
        heading.textContent = texts.title;

        const message = document.createElement('p');
        message.className = 'confirm-dialog-message';
        message.id = messageId;
        message.textContent = texts.message;

        const actions = document.createElement('div');
        actions.className = 'confirm-dialog-actions';
        const cancelButton = document.createElement('button');
        cancelButton.type = 'button';
        cancelButton.className = 'confirm-dialog-cancel';
        cancelButton.textContent = CANCEL_LABEL;
        const acceptButton = document.createElement('button');
        acceptButton.type = 'button';
        acceptButton.className = 'confirm-dialog-accept';
        acceptButton.textContent = texts.confirmLabel;
        actions.append(cancelButton, acceptButton);
        dialog.append(heading, message, actions);
        document.body.append(dialog);

        const element = dialog;
        listen(cancelButton, 'click', (event) => {
          event.stopPropagation();
          settle(false);
        });
        listen(acceptButton, 'click', (event) => {
          event.stopPropagation();
          settle(pageVisible() && element.open);
        });
        listen(element, 'cancel', (event) => {
          event.preventDefault();
          event.stopPropagation();
          settle(false);
        });
        listen(element, 'close', () => settle(false));
        listen(element, 'keydown', (event) => {
          // No key reaches the application's shortcuts while the question is open.
          event.stopPropagation();
          if (event.key === 'Escape') {
            event.preventDefault();
            settle(false);
          }
        });
        listen(element, 'click', (event) => {
          if (event.target !== element) return;
          const box = element.getBoundingClientRect();
          const inside =
            event.clientX >= box.left &&
            event.clientX <= box.right &&
            event.clientY >= box.top &&
            event.clientY <= box.bottom;
          if (!inside) settle(false);
        });
        listen(document, 'visibilitychange', () => {
          if (!pageVisible()) settle(false);
        });
        listen(window, 'pagehide', () => settle(false));
        listen(window, 'blur', () => settle(false));

        if (typeof element.showModal !== 'function') {
          settle(false);
          return;
        }
        element.showModal();
        if (!element.open || !pageVisible()) {
          settle(false);
          return;
        }
        // Enter on a fresh dialog must refuse.
        cancelButton.focus({ preventScroll: true });
      } catch {
        settle(false);
      }
    });
  }

  return {
    confirmAction,
    isOpen: () => active !== null,
    cancel() {
      if (!active) return false;
      active.settle(false);
      return true;
    },
    destroy() {
      destroyed = true;
      active?.settle(false);
    },
  };
}

/** @type {ReturnType<typeof createConfirmDialog> | null} */
let shared = null;

function sharedDialog() {
  shared ??= createConfirmDialog();
  return shared;
}

/** Asks through the page's one shared dialog. @param {ConfirmOptions} options */
export function confirmAction(options) {
  return sharedDialog().confirmAction(options);
}

/** True while the shared dialog shows a question. */
export function isConfirmOpen() {
  return shared?.isOpen() ?? false;
}

/** Answers the shared dialog's question with false; true when there was one. */
export function cancelConfirm() {
  return shared?.cancel() ?? false;
}
