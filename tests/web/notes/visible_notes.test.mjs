import assert from 'node:assert/strict';
import { test } from 'node:test';

import { visibleNotes } from '../../../web/src/notes/visible_notes.js';

const note = (id, fields = {}) => ({ id, body: id, updatedAt: 0, pinned: false, deletedAt: null, ...fields });

const NOTES = [
  note('old', { updatedAt: 1 }),
  note('new', { updatedAt: 5 }),
  note('pinned-old', { updatedAt: 2, pinned: true }),
  note('tie-a', { updatedAt: 3 }),
  note('tie-b', { updatedAt: 3 }),
  note('trashed-pinned', { updatedAt: 9, pinned: true, deletedAt: 9 }),
  note('trashed', { updatedAt: 4, deletedAt: 4 }),
  note('purged', { updatedAt: 8, deletedAt: 7, purgedAt: 8, body: '' }),
  note('undeleted-zero', { updatedAt: 0.5, deletedAt: 0 }),
  note('search', {
    updatedAt: 0,
    body: '---\ntag: Hello\n---\nÄrger ![x](attachment:0f8fad5b-d9cb-469f-a165-70867728950e)',
  }),
];

test('visibleNotes filters by view and search and keeps the list order', () => {
  const ids = (view, search = '') => visibleNotes(NOTES, { view, search }).map((shown) => shown.id);
  const cases = [
    [
      'pinned first, then newest; equal times keep their order',
      'notes',
      '',
      ['pinned-old', 'new', 'tie-a', 'tie-b', 'old', 'undeleted-zero', 'search'],
    ],
    ['the trash ignores the pin; purged notes never show', 'trash', '', ['trashed-pinned', 'trashed']],
    [
      'blanks only filter nothing',
      'notes',
      '   ',
      ['pinned-old', 'new', 'tie-a', 'tie-b', 'old', 'undeleted-zero', 'search'],
    ],
    ['the query is trimmed and lower-cased', 'notes', '  TIE-B ', ['tie-b']],
    ['the stored body counts, front matter included', 'notes', 'hello', ['search']],
    ['case folding beyond ASCII', 'notes', 'ärger', ['search']],
    ['image references are searchable text too', 'notes', 'attachment:0f8fad5b', ['search']],
    ['no match', 'notes', '不存在', []],
    ['search inside the trash', 'trash', 'trashed-', ['trashed-pinned']],
  ];
  for (const [label, view, search, expected] of cases) assert.deepEqual(ids(view, search), expected, label);
});

test('a changed body is searched as it is now', () => {
  const notes = [note('a', { body: 'alpha' })];
  assert.equal(visibleNotes(notes, { view: 'notes', search: 'alpha' }).length, 1);
  notes[0].body = 'beta';
  assert.equal(visibleNotes(notes, { view: 'notes', search: 'alpha' }).length, 0);
  assert.equal(visibleNotes(notes, { view: 'notes', search: 'beta' }).length, 1);
});

test('a sequence of searches and edits gives what a fresh filter gives', () => {
  const notes = ['旅行清单', '旅馆', '行程', 'Travel plan', 'travelling', ''].map((body, index) =>
    note(`n${index}`, { body }),
  );
  const fresh = (query) =>
    notes
      .filter((shown) =>
        shown.body.toLocaleLowerCase('zh-CN').includes(query.trim().toLocaleLowerCase('zh-CN')),
      )
      .map((shown) => shown.id)
      .sort();
  const steps = [
    '旅',
    '旅行',
    '旅行清',
    { edit: ['n1', '旅行社'] },
    '旅行',
    '行',
    'TRAVEL',
    'travell',
    { edit: ['n3', 'travelling too'] },
    'travell',
    'l',
    '',
  ];
  for (const step of steps) {
    if (typeof step === 'object') {
      notes.find((shown) => shown.id === step.edit[0]).body = step.edit[1];
      continue;
    }
    const shown = visibleNotes(notes, { view: 'notes', search: step })
      .map((found) => found.id)
      .sort();
    assert.deepEqual(shown, fresh(step), JSON.stringify(step));
  }
});

test('the list order follows pins, times, new and removed notes', () => {
  const notes = [note('a', { updatedAt: 1 }), note('b', { updatedAt: 2 }), note('c', { updatedAt: 3 })];
  const ids = (view = 'notes') => visibleNotes(notes, { view, search: '' }).map((shown) => shown.id);
  const steps = [
    [() => {}, ['c', 'b', 'a']],
    [() => (notes[0].updatedAt = 9), ['a', 'c', 'b']],
    [() => (notes[1].pinned = true), ['b', 'a', 'c']],
    [() => notes.unshift(note('d', { updatedAt: 5 })), ['b', 'a', 'd', 'c']],
    [() => notes.splice(1, 1), ['b', 'd', 'c']],
    [() => (notes[1].deletedAt = 4), ['d', 'c']],
    [() => (notes[2].updatedAt = 5), ['d', 'c']],
    [() => (notes[2].updatedAt = 6), ['c', 'd']],
  ];
  for (const [change, expected] of steps) {
    change();
    assert.deepEqual(ids(), expected, expected.join());
  }
  assert.deepEqual(ids('trash'), ['b']);
  notes[0].deletedAt = 1;
  assert.deepEqual(ids('trash'), ['d', 'b'], 'the pin plays no part in the trash');
});
