// The page-wide shortcuts, Ctrl or Meta with N (new note) and K (search), and how open dialogs
// and the update lock take keys over. Either modifier works everywhere; only the label follows
// the platform.

/**
 * @param {object} deps
 * @param {Document} deps.document
 * @param {import('../app/app_state.js').AppState} deps.state
 * @param {boolean} deps.applePlatform
 * @param {{searchShortcut: HTMLElement | null, newNote: HTMLElement, search: HTMLInputElement}} deps.elements
 * @param {() => boolean} deps.isDialogOpen the confirm dialog, pairing, relay, image viewer or share sheet is open
 * @param {() => boolean} deps.isSettingsOpen
 * @param {() => void} deps.closeSettings
 * @param {(event: KeyboardEvent) => void} deps.handleSettingsKey the settings' focus trap
 * @param {() => unknown} deps.createNote reports its own failure
 * @param {(options: {restoreFocus: boolean}) => void} deps.leaveEditorPane
 * @returns {() => void} removes the handler
 */
export function createKeyboard(deps) {
  const { document, state, elements } = deps;

  const label = deps.applePlatform ? '⌘' : 'Ctrl';
  const modifier = deps.applePlatform ? 'Meta' : 'Control';
  if (elements.searchShortcut) elements.searchShortcut.textContent = `${label} K`;
  elements.newNote.title = `新建笔记（${label} N）`;
  elements.newNote.setAttribute('aria-keyshortcuts', `${modifier}+N`);
  elements.search.setAttribute('aria-keyshortcuts', `${modifier}+K`);

  const shortcut = (event) => {
    if (!event.ctrlKey && !event.metaKey) return null;
    const key = String(event.key).toLowerCase();
    return key === 'n' || key === 'k' ? key : null;
  };

  function onKeyDown(event) {
    if (state.updateLocked) {
      event.preventDefault();
      event.stopPropagation();
      return;
    }
    if (event.isComposing) return;
    const key = shortcut(event);
    if (deps.isDialogOpen()) {
      if (key) event.preventDefault();
      return;
    }
    if (deps.isSettingsOpen()) {
      if (event.key === 'Escape') {
        event.preventDefault();
        deps.closeSettings();
      } else if (key) {
        event.preventDefault();
      } else {
        deps.handleSettingsKey(event);
      }
      return;
    }
    if (key === 'n') {
      event.preventDefault();
      deps.createNote();
    } else if (key === 'k') {
      event.preventDefault();
      deps.leaveEditorPane({ restoreFocus: false });
      elements.search.focus();
    }
  }

  // Capture, so the update lock has the key before anything on the page does.
  document.addEventListener('keydown', onKeyDown, { capture: true });
  return () => document.removeEventListener('keydown', onKeyDown, { capture: true });
}
