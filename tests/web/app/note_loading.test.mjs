import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { createAppState } from '../../../web/src/app/app_state.js';
import { loadActiveNotes } from '../../../web/src/app/note_loading.js';

const note = (id, fields = {}) => ({ id, body: `body of ${id}`, updatedAt: 1, ...fields });
const ids = (notes) => notes.map((each) => each.id);

// A load whose parts the test hands over one by one; `log` records the drawings.
function loading() {
  const state = createAppState();
  const log = [];
  let deliver;
  let finish;
  const store = {
    readActiveNotesInParts: (rows, onPart) => {
      log.push(['read', rows]);
      deliver = onPart;
      return new Promise((resolve) => (finish = resolve));
    },
  };
  const views = {
    renderList: () => log.push(['renderList', state.notes.length, state.unreadNoteCount]),
    renderEditor: () => log.push(['renderEditor', state.activeId]),
    // The list's order here: the highest updatedAt first.
    firstNoteId: (notes) => notes.toSorted((a, b) => b.updatedAt - a.updatedAt)[0]?.id ?? null,
  };
  const done = loadActiveNotes({ state, store, views, firstRows: 2 });
  return {
    state,
    log,
    part: (notes, unread) => {
      log.length = 0;
      deliver({ notes, unread });
    },
    end: async () => {
      finish();
      await done;
    },
  };
}

describe('reading the notes at start-up', () => {
  test('the first part draws the first screen; later ones are drawn as the notes double, and at the end', async () => {
    const load = loading();
    assert.deepEqual(load.log, [['read', 2]]);

    load.part([note('a', { updatedAt: 5 }), note('b', { updatedAt: 9 })], 5);
    assert.deepEqual(load.log, [['renderList', 2, 5], ['renderEditor', 'b']]);

    load.part([note('c')], null);
    assert.deepEqual(load.log, [], 'three notes are not twice two');
    assert.equal(load.state.unreadNoteCount, null);

    load.part([note('d')], null);
    assert.deepEqual(load.log, [['renderList', 4, null]]);

    load.part([note('e')], 0);
    assert.deepEqual(load.log, [['renderList', 5, 0]]);
    await load.end();
    assert.deepEqual(ids(load.state.notes), ['a', 'b', 'c', 'd', 'e']);
  });

  const interruptions = [
    ['the list stays on the note the user picked', (state) => ((state.navigationGeneration += 1), (state.activeId = 'a'))],
    ['the editor keeps the note being edited', (state) => (state.editGeneration += 1)],
  ];
  for (const [label, interrupt] of interruptions) {
    test(`the editor follows the list's first note until the user acts: ${label}`, async () => {
      const load = loading();
      load.part([note('a', { updatedAt: 5 }), note('b', { updatedAt: 6 })], null);
      load.part([note('c', { updatedAt: 7 }), note('d', { updatedAt: 8 })], null);
      assert.equal(load.state.activeId, 'd');
      assert.deepEqual(load.log, [['renderList', 4, null], ['renderEditor', 'd']]);

      interrupt(load.state);
      const held = load.state.activeId;
      load.part([note('e', { updatedAt: 9 }), note('f'), note('g'), note('h')], 0);
      assert.equal(load.state.activeId, held);
      assert.notEqual(held, 'e');
      assert.deepEqual(load.log, [['renderList', 8, 0]]);
      await load.end();
    });
  }

  test('notes the page already holds keep the page copy and are not added twice', async () => {
    const load = loading();
    load.part([note('a'), note('b')], null);
    // Made in the editor meanwhile (put in front of the same array), and edited there.
    load.state.notes.unshift(note('new', { body: 'typed' }));
    load.state.notes.find((each) => each.id === 'a').body = 'edited';
    load.part([note('new', { body: 'stored' }), note('c')], null);
    // Read again whole by another part of the page (the trash, say).
    load.state.notes = [note('a', { body: 'again' }), note('new', { body: 'typed' }), note('x')];
    load.state.trashLoaded = true;
    load.part([note('x', { body: 'old' }), note('y')], null);
    assert.equal(load.state.unreadNoteCount, 0, 'every note is in the page once the trash is read');
    await load.end();
    assert.deepEqual(
      load.state.notes.map((each) => [each.id, each.body]),
      [
        ['a', 'again'],
        ['new', 'typed'],
        ['x', 'body of x'],
        ['y', 'body of y'],
      ],
    );
  });

  test('an empty store still draws the list and the empty editor once', async () => {
    const load = loading();
    load.part([], 0);
    assert.deepEqual(load.log, [['renderList', 0, 0], ['renderEditor', null]]);
    await load.end();
  });
});
