// The sidebar's note list: the rows of the visible notes (at most `listRenderLimit`), the search
// field, the two view tabs and the swipe gesture. Rows are made once per note id and reused by
// every later drawing; a row's text and attributes are written only when they change, and a row
// moves only when it stands out of place.

import { LIST_PAGE_ROWS } from '../app/constants.js';
import { ListText } from './list_texts.js';
import { isDeleted } from './note_state.js';
import { noteIcon } from './note_icons.js';
import { formatRelativeTime, isoTime } from './relative_time.js';
import { noteSummary } from './summary.js';
import { SWIPE, attachSwipeGesture } from './swipe_gesture.js';
import { visibleNotes as filterNotes } from './visible_notes.js';

/**
 * @typedef {object} NoteListDeps
 * @property {Document} document
 * @property {import('../app/app_state.js').AppState} state
 * @property {{list: HTMLElement, search: HTMLInputElement, clearSearch: HTMLElement, listTitle: HTMLElement,
 *   noteCount: HTMLElement, filterTabs: HTMLElement[], newNote: HTMLElement}} elements
 * @property {boolean} applePlatform a Ctrl click on a row action is the platform's context click
 * @property {() => number} [now]
 * @property {(callback: () => void) => unknown} [requestFrame]
 * @property {() => Promise<void>} waitForLocalSaves
 * @property {() => void} reportLocalSaveFailure
 * @property {() => Promise<object[]>} getAllNotes every stored note, deleted and purged ones too
 * @property {(options?: {preserveCaret?: boolean}) => void} renderEditor
 * @property {(visible: object[]) => void} renderTrashControls
 * @property {(options?: {force?: boolean}) => unknown} refreshPurgeCapability
 * @property {(noteId: string) => Promise<unknown>} toggleTrash
 * @property {(noteIds: string[]) => unknown} permanentlyDeleteNotes
 * @property {(noteId: string) => void} pushEditorHistory
 * @property {() => boolean} isListShown the single pane shows the list
 * @property {() => boolean} isSettingsOpen
 * @property {() => void} focusEditor
 * @property {() => void} closeNoteMenu
 */

/** @param {NoteListDeps} deps */
export function createNoteList(deps) {
  const { document, state, elements } = deps;
  const { list, search } = elements;
  const now = deps.now ?? Date.now;
  const requestFrame = deps.requestFrame ?? ((callback) => requestAnimationFrame(callback));

  /** note id → the row's elements and the values last written into them */
  const rows = new Map();
  let emptyElement = null;
  let loadMoreButton = null;

  const visibleNotes = () => filterNotes(state.notes, state);

  // ---- rows ---------------------------------------------------------------------------------

  function setText(node, value) {
    if (node.textContent !== value) node.textContent = value;
  }

  function setHidden(element, hidden) {
    if (element.hidden !== hidden) element.hidden = hidden;
  }

  function button(className) {
    const element = document.createElement('button');
    element.type = 'button';
    element.className = className;
    return element;
  }

  function makeRow(id) {
    const row = document.createElement('div');
    row.className = 'note-row';
    row.setAttribute('role', 'listitem');
    row.dataset.noteId = id;

    const swipeAction = button('note-swipe-action');
    swipeAction.tabIndex = -1;

    const card = button('note-card');
    card.dataset.noteId = id;
    const title = document.createElement('span');
    title.className = 'note-title';
    const pin = document.createElement('span');
    pin.className = 'pin-dot';
    pin.setAttribute('aria-label', ListText.pinned);
    const titleText = document.createTextNode('');
    title.append(pin, titleText);
    const date = document.createElement('time');
    date.className = 'note-date';
    const preview = document.createElement('span');
    preview.className = 'note-preview';
    card.append(title, date, preview);

    const quickAction = button('note-quick-action');
    const purgeAction = button('note-purge-action');
    purgeAction.textContent = ListText.purge;

    const selection = document.createElement('label');
    selection.className = 'note-select';
    const checkbox = document.createElement('input');
    checkbox.type = 'checkbox';
    selection.append(checkbox);

    row.append(swipeAction, card, quickAction, purgeAction, selection);
    const record = {
      row,
      card,
      pin,
      titleText,
      date,
      preview,
      swipeAction,
      quickAction,
      purgeAction,
      selection,
      checkbox,
      // the values last written into the row's elements, by name
      written: {},
      swallowClicksUntil: 0,
    };
    wireRow(id, record);
    return record;
  }

  function wireRow(id, record) {
    const trashOrRestore = (event) => {
      event.stopPropagation();
      if (event.button !== 0 || (deps.applePlatform && event.ctrlKey)) return;
      deps.toggleTrash(id).catch(() => deps.reportLocalSaveFailure());
    };
    record.quickAction.addEventListener('click', trashOrRestore);
    record.swipeAction.addEventListener('click', trashOrRestore);

    record.purgeAction.addEventListener('click', (event) => {
      event.stopPropagation();
      deps.permanentlyDeleteNotes([id]);
    });

    record.checkbox.addEventListener('change', () => {
      if (record.checkbox.checked) state.trashSelected.add(id);
      else state.trashSelected.delete(id);
      renderList();
    });

    record.card.addEventListener('click', () => {
      if (state.trashBusy) return;
      if (state.view === 'trash' && state.trashSelectionMode) {
        if (state.trashSelected.has(id)) state.trashSelected.delete(id);
        else state.trashSelected.add(id);
        renderList();
        return;
      }
      if (now() < record.swallowClicksUntil) return;
      if (isRevealed(record)) {
        setRevealed(id, record, false);
        return;
      }
      closeSwipes();
      selectNote(id, { history: true }).catch(() => deps.reportLocalSaveFailure());
    });

    attachSwipeGesture(record.card, record.row, {
      isRevealed: () => isRevealed(record),
      closeOthers: () => closeSwipes(id),
      setRevealed: (revealed) => setRevealed(id, record, revealed),
      swallowClicks: () => {
        record.swallowClicksUntil = now() + SWIPE.swallowClicksMs;
      },
    });
  }

  /** Whether `value` differs from what was last written under `key`; remembers it. */
  function changed(record, key, value) {
    if (record.written[key] === value) return false;
    record.written[key] = value;
    return true;
  }

  function updateRow(note, record) {
    const deleted = isDeleted(note);
    const selecting = deleted && state.trashSelectionMode;
    const selected = deleted && state.trashSelected.has(note.id);
    const { title, preview } = noteSummary(note);
    const { row } = record;
    const revealed = state.openSwipeId === note.id;

    row.classList.toggle('is-trash', deleted);
    row.classList.toggle('is-selecting', selecting);
    row.classList.toggle('is-selected', selected);
    row.classList.toggle('is-swiped', revealed);

    if (changed(record, 'selectionHidden', !selecting)) record.selection.hidden = !selecting;
    // The user ticks the box too, so it is compared with the box itself.
    if (record.checkbox.checked !== selected) record.checkbox.checked = selected;
    if (changed(record, 'busy', state.trashBusy)) {
      record.checkbox.disabled = state.trashBusy;
      record.quickAction.disabled = state.trashBusy;
      record.swipeAction.disabled = state.trashBusy;
    }
    if (changed(record, 'title', title)) {
      record.titleText.data = title;
      record.checkbox.setAttribute('aria-label', ListText.naming(ListText.select, title));
      record.purgeAction.setAttribute('aria-label', ListText.naming(ListText.purge, title));
    }

    const purgeHidden = !(deleted && !state.trashSelectionMode);
    if (changed(record, 'purgeHidden', purgeHidden)) record.purgeAction.hidden = purgeHidden;
    const purgeDisabled = state.trashBusy || state.purgeCapability !== true;
    if (changed(record, 'purgeDisabled', purgeDisabled)) record.purgeAction.disabled = purgeDisabled;

    const active = note.id === state.activeId;
    if (changed(record, 'active', active)) {
      record.card.classList.toggle('is-active', active);
      record.card.setAttribute('aria-current', active ? 'true' : 'false');
    }

    const pinHidden = !(note.pinned && state.view === 'notes');
    if (changed(record, 'pinHidden', pinHidden)) record.pin.hidden = pinHidden;

    if (changed(record, 'updatedAt', note.updatedAt))
      record.date.dateTime = isoTime(note.updatedAt);
    const time = formatRelativeTime(note.updatedAt, now());
    if (changed(record, 'time', time)) record.date.textContent = time;
    if (changed(record, 'preview', preview)) {
      record.preview.textContent = preview;
      record.preview.hidden = preview === '';
    }

    const swipeWord = deleted ? ListText.swipeRestore : ListText.swipeDelete;
    const swipeLabel = ListText.naming(swipeWord, title);
    if (changed(record, 'swipeLabel', swipeLabel)) {
      record.swipeAction.classList.toggle('restore', deleted);
      record.swipeAction.textContent = swipeWord;
      record.swipeAction.setAttribute('aria-label', swipeLabel);
    }
    const tabIndex = revealed ? 0 : -1;
    if (record.swipeAction.tabIndex !== tabIndex) record.swipeAction.tabIndex = tabIndex;

    const quickLabel = deleted ? ListText.restoreNote : ListText.trashNote;
    if (changed(record, 'quickLabel', quickLabel)) {
      record.quickAction.setAttribute('aria-label', quickLabel);
      record.quickAction.title = quickLabel;
      record.quickAction.classList.toggle('restore', deleted);
      record.quickAction.replaceChildren(noteIcon(document, deleted ? 'restore' : 'trash'));
    }
  }

  // ---- swipes -------------------------------------------------------------------------------

  function isRevealed(record) {
    return record.row.classList.contains('is-swiped');
  }

  function setRevealed(id, record, revealed) {
    if (revealed) {
      closeSwipes(id);
      record.row.classList.add('is-swiped');
      record.swipeAction.tabIndex = 0;
      state.openSwipeId = id;
      return;
    }
    record.row.classList.remove('is-swiped');
    record.swipeAction.tabIndex = -1;
    if (state.openSwipeId === id) state.openSwipeId = null;
  }

  /** Closes the revealed swipe action of every row but the one of `exceptId`. */
  function closeSwipes(exceptId = null) {
    for (const [id, record] of rows) {
      if (id !== exceptId && isRevealed(record)) setRevealed(id, record, false);
    }
    if (state.openSwipeId !== null && state.openSwipeId !== exceptId) state.openSwipeId = null;
  }

  // ---- drawing ------------------------------------------------------------------------------

  function listTitle() {
    if (state.search !== '') return ListText.searchResults;
    return state.view === 'trash' ? ListText.trashTitle : ListText.recentTitle;
  }

  function focusWithoutScroll(element) {
    element?.focus({ preventScroll: true });
  }

  function renderList() {
    const visible = visibleNotes();
    deps.renderTrashControls(visible);
    const drawn = visible.slice(0, state.listRenderLimit);
    const scrollTop = list.scrollTop;
    const focused = document.activeElement;
    const focusInside = focused !== null && focused !== list && list.contains(focused);

    const drawnIds = new Set(drawn.map((note) => note.id));
    for (const [id, record] of rows) {
      if (drawnIds.has(id)) continue;
      record.row.remove();
      rows.delete(id);
    }
    if (state.openSwipeId !== null && !drawnIds.has(state.openSwipeId)) state.openSwipeId = null;

    // While start-up still reads, the notes view counts the notes not read yet too.
    const unread = state.view === 'notes' && state.search === '' ? (state.unreadNoteCount ?? 0) : 0;
    const total = visible.length + unread;
    setText(elements.noteCount, `${total}${ListText.countSuffix}`);
    setText(elements.listTitle, listTitle());
    setHidden(elements.clearSearch, state.search === '');

    if (drawn.length === 0) {
      loadMoreButton?.remove();
      if (!emptyElement) {
        emptyElement = document.createElement('div');
        emptyElement.className = 'list-empty';
      }
      let emptyText = ListText.emptyNotes;
      if (state.search !== '') emptyText = ListText.emptySearch;
      else if (state.view === 'trash') emptyText = ListText.emptyTrash;
      setText(emptyElement, emptyText);
      if (emptyElement.parentNode !== list || list.firstChild !== emptyElement) list.prepend(emptyElement);
      if (focusInside) focusWithoutScroll(search);
      return;
    }

    emptyElement?.remove();
    drawn.forEach((note, index) => {
      let record = rows.get(note.id);
      if (!record) {
        record = makeRow(note.id);
        rows.set(note.id, record);
      }
      updateRow(note, record);
      const standing = list.children[index] ?? null;
      if (standing !== record.row) list.insertBefore(record.row, standing);
    });

    if (drawn.length < total) {
      if (!loadMoreButton) {
        loadMoreButton = button('notes-load-more');
        loadMoreButton.id = 'notes-load-more';
        loadMoreButton.addEventListener('click', () => {
          state.listRenderLimit += LIST_PAGE_ROWS;
          renderList();
        });
      }
      setText(loadMoreButton, ListText.loadMore(drawn.length, total));
      if (list.lastElementChild !== loadMoreButton) list.append(loadMoreButton);
    } else {
      loadMoreButton?.remove();
    }

    if (list.scrollTop !== scrollTop) list.scrollTop = scrollTop;
    if (focusInside && document.activeElement !== focused) {
      if (focused.isConnected) focusWithoutScroll(focused);
      else focusWithoutScroll(cardFor(state.activeId) ?? elements.newNote);
    }
  }

  /** The card of a drawn note, or null. */
  function cardFor(id) {
    return id == null ? null : (rows.get(id)?.card ?? null);
  }

  // ---- selection and views ------------------------------------------------------------------

  /**
   * Makes the note active; with `history`, the single pane opens its editor entry.
   * @param {string} id
   * @param {{history?: boolean}} [options]
   */
  async function selectNote(id, { history = false } = {}) {
    if (state.startupFailed) return;
    state.navigationGeneration += 1;
    const generation = state.navigationGeneration;
    await deps.waitForLocalSaves();
    if (generation !== state.navigationGeneration) return;
    state.activeId = id;
    renderList();
    deps.renderEditor();
    cardFor(id)?.scrollIntoView({ block: 'nearest' });
    if (history) deps.pushEditorHistory(id);
    requestFrame(() => {
      if (state.activeId === id && !deps.isSettingsOpen() && !deps.isListShown()) deps.focusEditor();
    });
  }

  function drawTabs() {
    for (const tab of elements.filterTabs) {
      const current = tab.dataset.view === state.view;
      tab.classList.toggle('is-active', current);
      tab.setAttribute('aria-pressed', current ? 'true' : 'false');
    }
  }

  /** @param {'notes' | 'trash'} view */
  async function switchView(view) {
    if (state.startupFailed) return;
    deps.closeNoteMenu();
    state.navigationGeneration += 1;
    const generation = state.navigationGeneration;
    await deps.waitForLocalSaves();
    if (generation !== state.navigationGeneration) return;
    if (view === 'trash' && !state.trashLoaded) {
      setText(elements.listTitle, ListText.loadingTrash);
      const notes = await deps.getAllNotes();
      if (generation !== state.navigationGeneration) return;
      state.notes = notes;
      state.trashLoaded = true;
      state.unreadNoteCount = 0;
    }
    state.view = view;
    state.listRenderLimit = LIST_PAGE_ROWS;
    state.trashSelectionMode = false;
    state.trashSelected.clear();
    if (view === 'trash') deps.refreshPurgeCapability();
    closeSwipes();
    drawTabs();
    const visible = visibleNotes();
    if (!visible.some((note) => note.id === state.activeId)) state.activeId = visible[0]?.id ?? null;
    renderList();
    deps.renderEditor();
  }

  /** The first note in list order of the current view and search, or null. */
  function firstNoteId(notes = state.notes) {
    return filterNotes(notes, state)[0]?.id ?? null;
  }

  // ---- search and tabs ----------------------------------------------------------------------

  function clearSearch() {
    search.value = '';
    state.search = '';
    renderList();
    search.focus();
  }

  search.addEventListener('input', () => {
    state.search = search.value;
    state.listRenderLimit = LIST_PAGE_ROWS;
    closeSwipes();
    renderList();
  });
  search.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || search.value === '' || event.isComposing) return;
    event.preventDefault();
    clearSearch();
  });
  elements.clearSearch.addEventListener('click', clearSearch);

  const chooseView = (view) => switchView(view).catch(() => deps.reportLocalSaveFailure());
  elements.filterTabs.forEach((tab, index) => {
    tab.addEventListener('click', () => chooseView(tab.dataset.view));
    tab.addEventListener('keydown', (event) => {
      if (event.altKey || event.ctrlKey || event.metaKey) return;
      const last = elements.filterTabs.length - 1;
      const target = {
        ArrowRight: index === last ? 0 : index + 1,
        ArrowLeft: index === 0 ? last : index - 1,
        Home: 0,
        End: last,
      }[event.key];
      if (target === undefined) return;
      event.preventDefault();
      const next = elements.filterTabs[target];
      next.focus();
      chooseView(next.dataset.view);
    });
  });
  drawTabs();

  list.addEventListener('pointerdown', (event) => {
    if (!event.target?.closest?.('.note-row')) closeSwipes();
  });

  return {
    renderList,
    selectNote,
    switchView,
    closeSwipes,
    clearSearch,
    visibleNotes,
    firstNoteId,
    cardFor,
  };
}
