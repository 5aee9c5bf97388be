// Which notes the list shows, and in which order. Searching reads every body on each keystroke
// and on each redraw while a search stands, so each note keeps, beside its record and while its
// body is unchanged, the lower-cased body and the last query tested against it. A body without
// the query lacks every longer query that contains it, so typing on narrows without reading
// those bodies again.

import { isDeleted, isPurged } from './note_state.js';

const SEARCH_LOCALE = 'zh-CN';

/** note → {body, lower, query, found} */
const searchMemo = new WeakMap();

function matches(note, query) {
  let memo = searchMemo.get(note);
  if (!memo || memo.body !== note.body) {
    memo = {
      body: note.body,
      lower: String(note.body ?? '').toLocaleLowerCase(SEARCH_LOCALE),
      query: null,
      found: false,
    };
    searchMemo.set(note, memo);
  }
  if (memo.query === query) return memo.found;
  const found =
    memo.query !== null && !memo.found && query.includes(memo.query) ? false : memo.lower.includes(query);
  memo.query = query;
  memo.found = found;
  return found;
}

/** The search text as the filter uses it. @param {string} search */
export function searchQuery(search) {
  return String(search ?? '')
    .trim()
    .toLocaleLowerCase(SEARCH_LOCALE);
}

const byUpdatedAt = (a, b) => (b.updatedAt ?? 0) - (a.updatedAt ?? 0);
const byPinThenUpdatedAt = (a, b) =>
  Number(Boolean(b.pinned)) - Number(Boolean(a.pinned)) || byUpdatedAt(a, b);

// Each notes list in list order, per view, kept while no note of it moved, changed its time or
// its pin. Checking that is one pass over the list; sorting ten thousand notes on every keystroke
// is not. Filtering the ordered list gives the order a stable sort of the filtered notes gives.
const orders = new WeakMap();

function ordered(notes, trash) {
  let perView = orders.get(notes);
  if (!perView) {
    perView = {};
    orders.set(notes, perView);
  }
  const view = trash ? 'trash' : 'notes';
  const kept = perView[view];
  if (kept && kept.items.length === notes.length) {
    let same = true;
    for (let index = 0; index < notes.length && same; index += 1) {
      const note = notes[index];
      same =
        note === kept.items[index] &&
        note.updatedAt === kept.times[index] &&
        (trash || Boolean(note.pinned) === kept.pins[index]);
    }
    if (same) return kept.order;
  }
  const order = notes.slice().sort(trash ? byUpdatedAt : byPinThenUpdatedAt);
  perView[view] = {
    items: notes.slice(),
    times: notes.map((note) => note.updatedAt),
    pins: notes.map((note) => Boolean(note.pinned)),
    order,
  };
  return order;
}

/**
 * The notes of the view that match the search: in the notes view pinned first, then by
 * `updatedAt` descending; in the trash by `updatedAt` alone. Equal keys keep their order.
 * @template {{body: string, updatedAt: number, pinned?: boolean, deletedAt?: number | null, purgedAt?: number}} N
 * @param {N[]} notes
 * @param {{view: string, search: string}} filter
 * @returns {N[]}
 */
export function visibleNotes(notes, { view, search }) {
  const query = searchQuery(search);
  const trash = view === 'trash';
  const shown = [];
  for (const note of ordered(notes, trash)) {
    if (isPurged(note) || isDeleted(note) !== trash) continue;
    if (query !== '' && !matches(note, query)) continue;
    shown.push(note);
  }
  return shown;
}
