// Start-up's reading of the notes: the list draws its first screen from the first part the store
// answers and grows as the rest comes in, so a large database does not hold back the first rows.
// Notes the page already holds (made, edited or read again meanwhile) keep the page's copy.

export const FIRST_SCREEN_MARK = 'tarnwick:first-screen';

/**
 * @param {{state: import('./app_state.js').AppState,
 *   store: {readActiveNotesInParts: (firstRows: number, onPart: (part: {notes: object[], unread: number | null}) => void) => Promise<void>},
 *   views: {renderList: () => void, renderEditor: () => void, firstNoteId: (notes: object[]) => string | null},
 *   firstRows: number}} deps
 */
export async function loadActiveNotes({ state, store, views, firstRows }) {
  const startNavigation = state.navigationGeneration;
  const startEdits = state.editGeneration;
  let chosen = state.activeId;
  let known = new Set(state.notes.map((note) => note.id));
  let held = state.notes;
  let heldLength = held.length;
  let drawn = -1;

  await store.readActiveNotesInParts(firstRows, ({ notes, unread }) => {
    if (state.notes !== held || state.notes.length !== heldLength) {
      known = new Set(state.notes.map((note) => note.id));
    }
    const fresh = notes.filter((note) => !known.has(note.id));
    for (const note of fresh) known.add(note.id);
    state.notes = state.notes.concat(fresh);
    held = state.notes;
    heldLength = held.length;
    // Every note is in the page once the trash has been read.
    state.unreadNoteCount = state.trashLoaded ? 0 : unread;

    // Drawn again each time the notes at least double, and at the end: each drawing sorts them.
    const first = drawn < 0;
    if (!first && unread !== 0 && state.notes.length < 2 * drawn) return;
    drawn = state.notes.length;
    // Until the user picks or edits a note, the editor follows the list's first note.
    const untouched =
      state.navigationGeneration === startNavigation &&
      state.editGeneration === startEdits &&
      state.activeId === chosen;
    const leading = untouched ? (views.firstNoteId(state.notes) ?? null) : state.activeId;
    const moved = leading !== state.activeId;
    state.activeId = leading;
    chosen = leading;
    views.renderList();
    if (first || moved) views.renderEditor();
    // For the start-up benchmarks, which read it from outside the page.
    if (first) globalThis.performance?.mark?.(FIRST_SCREEN_MARK);
  });
}
