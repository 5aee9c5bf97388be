// Pointer and key input for the page through WebDriver, and the way from a first start to the
// editor of a new note. (Keys the shell itself handles need real X events; see x11.mjs.)
import { waitFor } from './webdriver.mjs';

/** A real pointer click at the middle of `selector`'s box. */
export async function pointerClick(session, selector) {
  const { x, y } = await session.executeScript(
    `const box = document.querySelector(arguments[0]).getBoundingClientRect();
     return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };`,
    [selector],
  );
  await session.command('POST', '/actions', {
    actions: [
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', x, y, origin: 'viewport' },
          { type: 'pointerDown', button: 0 },
          { type: 'pointerUp', button: 0 },
        ],
      },
    ],
  });
  await session.command('DELETE', '/actions');
}

/**
 * A real pointer click at the middle of `selector`'s box that counts only where it lands on that
 * element, or with `label` on a button of that text (inside `within`), as one drawn anew in its
 * place: a render that moves the page between reading the box and the click sends the click
 * elsewhere, and such a click is kept from the page. Answers true where it landed, false where
 * it went elsewhere, null where no click came. (WebDriver answers an action once the page has
 * handled its events, so the check sees the click.)
 * @param {{label?: string, within?: string}} [target]
 */
export async function pointerClickOn(session, selector, { label, within } = {}) {
  await session.executeScript(
    `const [selector, label, within] = arguments;
     window.__pointerLanded = null;
     window.__pointerCheck = (event) => {
       const node = event.target?.closest?.(label === null ? selector : 'button');
       const landed = Boolean(
         node &&
           (label === null || node.textContent === label) &&
           (within === null || node.closest(within)),
       );
       window.__pointerLanded = landed;
       if (!landed) {
         event.preventDefault();
         event.stopImmediatePropagation();
       }
     };
     document.addEventListener('click', window.__pointerCheck, true);`,
    [selector, label ?? null, within ?? null],
  );
  try {
    await pointerClick(session, selector);
  } finally {
    await session.executeScript(
      "document.removeEventListener('click', window.__pointerCheck, true);",
    );
  }
  return session.executeScript('return window.__pointerLanded;');
}

/**
 * A real pointer click on the enabled button of that label on the transfer card `id`, once it is
 * there. A render between marking the button and pressing it replaces or moves the button (a
 * click sent elsewhere is kept from the page): it is marked and pressed again.
 * @param {{timeoutMs?: number, intervalMs?: number}} [options]
 */
export function pressCardButton(session, id, label, { timeoutMs = 60_000, intervalMs } = {}) {
  return waitFor(
    async () => {
      const marked = await session.executeScript(
        `const [id, label] = arguments;
         const card = document.querySelector('article[data-transfer-id="' + id + '"]');
         const button = card && [...card.querySelectorAll('button')]
           .find((node) => node.textContent === label && !node.disabled);
         document.querySelectorAll('[data-pressed-here]')
           .forEach((node) => node.removeAttribute('data-pressed-here'));
         if (!button) return false;
         button.setAttribute('data-pressed-here', '');
         button.scrollIntoView({ block: 'center' });
         return true;`,
        [id, label],
      );
      return (
        marked &&
        pointerClickOn(session, '[data-pressed-here]', {
          label,
          within: `article[data-transfer-id="${id}"]`,
        }).then(
          (landed) => landed === true,
          () => false,
        )
      );
    },
    { timeoutMs, intervalMs, what: `"${label}" pressed on the card` },
  );
}

/** Key presses of each character of `text` into whatever has the focus in the page. */
export async function typeKeys(session, text) {
  const actions = [...text].flatMap((value) => [
    { type: 'keyDown', value },
    { type: 'keyUp', value },
  ]);
  await session.command('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions }],
  });
  await session.command('DELETE', '/actions');
}

/** From the first start's sync settings to the focused editor of a new, empty note. */
export async function openNewNote(session) {
  await waitFor(
    () =>
      session.executeScript(
        "const overlay = document.getElementById('settings-overlay'); return !overlay.hidden;",
      ),
    { what: 'the settings overlay' },
  );
  await pointerClick(session, '#close-settings');
  await waitFor(
    () => session.executeScript("return document.getElementById('settings-overlay').hidden"),
    { what: 'the settings to close' },
  );
  await pointerClick(session, '#new-note');
  await waitFor(() => session.executeScript("return document.activeElement?.id === 'editor'"), {
    what: 'the editor of the new note',
  });
}

/** A first start without a configuration opens the settings; the user closes them. */
export async function closeFirstStartSettings(session) {
  await waitFor(
    () => session.executeScript("return !document.getElementById('settings-overlay').hidden"),
    { what: 'the settings of a first start' },
  );
  await pointerClick(session, '#close-settings');
  await waitFor(
    () => session.executeScript("return document.getElementById('settings-overlay').hidden"),
    { what: 'the settings to close' },
  );
}
