import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  LocalStoreError,
  attachmentPresenceSlices,
  buildOutboxOperation,
  commitNormalForm,
  markdownBaseNoteId,
  toWellFormedText,
} from '../../../web/src/store/records.js';

const note = (fields = {}) => ({
  id: 'n1',
  body: 'text',
  createdAt: 10,
  updatedAt: 20,
  pinned: false,
  ...fields,
});
const pending = (fields = {}) => ({
  opId: 'old',
  noteId: 'n1',
  baseRevision: 3,
  baseBody: 'pending base',
  body: 'x',
  createdAt: 10,
  updatedAt: 15,
  pinned: false,
  ...fields,
});

describe('buildOutboxOperation', () => {
  test('chooses the base: the pending one while it is not older than the note', () => {
    const cases = [
      ['no revision, no synced body, nothing pending', note(), undefined, [0, null]],
      ['the note alone', note({ serverRevision: 5, syncedBody: 'synced' }), null, [5, 'synced']],
      [
        'a pending base at the note revision',
        note({ serverRevision: 3, syncedBody: 'synced' }),
        pending(),
        [3, 'pending base'],
      ],
      [
        'a pending base above the note revision',
        note({ serverRevision: 2 }),
        pending(),
        [3, 'pending base'],
      ],
      [
        'a pending base with no body falls back to the synced body',
        note({ serverRevision: 3, syncedBody: 'synced' }),
        pending({ baseBody: null }),
        [3, 'synced'],
      ],
      ['and to null', note({ serverRevision: 3 }), pending({ baseBody: undefined }), [3, null]],
      [
        'an older pending base is dropped',
        note({ serverRevision: 4, syncedBody: 'synced' }),
        pending(),
        [4, 'synced'],
      ],
    ];
    for (const [label, current, previous, [baseRevision, baseBody]] of cases) {
      const operation = buildOutboxOperation(current, previous);
      assert.deepEqual(
        [operation.baseRevision, operation.baseBody],
        [baseRevision, baseBody],
        label,
      );
    }
  });

  test('copies the note state in the fixed key order, with a new operation id each time', () => {
    const trashed = buildOutboxOperation(note({ deletedAt: 30, pinned: 0 }), pending());
    assert.deepEqual(Object.keys(trashed), [
      'opId',
      'noteId',
      'baseRevision',
      'baseBody',
      'body',
      'createdAt',
      'updatedAt',
      'deletedAt',
      'pinned',
    ]);
    assert.deepEqual(
      { ...trashed, opId: '' },
      {
        opId: '',
        noteId: 'n1',
        baseRevision: 3,
        baseBody: 'pending base',
        body: 'text',
        createdAt: 10,
        updatedAt: 20,
        deletedAt: 30,
        pinned: false,
      },
    );
    const live = buildOutboxOperation(note({ pinned: true }));
    assert.equal('deletedAt' in live, false);
    assert.equal(live.pinned, true);
    const again = buildOutboxOperation(note({ pinned: true }));
    assert.notEqual(JSON.stringify(live), JSON.stringify(again));
  });

  test('refuses a purged note', () => {
    assert.throws(
      () => buildOutboxOperation(note({ body: '', deletedAt: 1, purgedAt: 2 })),
      (error) =>
        error instanceof LocalStoreError &&
        error.code === 'note_purged' &&
        error.message === '这篇笔记已彻底删除，不能恢复或再次同步',
    );
  });
});

test('the commit normal form fixes the order and fills in the defaults', () => {
  const normal = commitNormalForm({
    extra: 1,
    pinned: 1,
    syncedBody: undefined,
    updatedAt: 2,
    createdAt: 1,
    body: 'b',
    id: 'n1',
  });
  assert.equal(
    JSON.stringify(normal),
    '{"id":"n1","body":"b","createdAt":1,"updatedAt":2,"deletedAt":null,"pinned":true,"serverRevision":0,"syncedBody":null}',
  );
  assert.deepEqual(
    Object.keys(commitNormalForm(note({ purgedAt: null }))).includes('purgedAt'),
    false,
  );
  assert.equal(commitNormalForm(note({ purgedAt: 5 })).purgedAt, 5);
});

test('lone surrogates become U+FFFD; pairs and other values stay', () => {
  const cases = [
    ['\uD83D', '\uFFFD'],
    ['\uDE00x', '\uFFFDx'],
    ['a\uD83D\uDE00b', 'a\uD83D\uDE00b'],
    ['\uDE00\uD83D', '\uFFFD\uFFFD'],
    ['\uD83D\uD83D\uDE00', '\uFFFD\uD83D\uDE00'],
    ['plain', 'plain'],
  ];
  for (const [text, expected] of cases) assert.equal(toWellFormedText(text), expected);
  assert.equal(toWellFormedText(null), null);
  assert.equal(toWellFormedText(7), 7);
});

test('a Markdown base key names its note after the first colon past the prefix', () => {
  const cases = [
    ['markdownFileBase:root:note', 'note'],
    ['markdownFileBase:root:a:b', 'a:b'],
    ['markdownFileBase::note', 'note'],
    ['markdownFileBase:root:', null],
    ['markdownFileBase:root', null],
    ['markdownFileIndex:root', null],
    ['MarkdownFileBase:root:note', null],
  ];
  for (const [key, noteId] of cases) assert.equal(markdownBaseNoteId(key), noteId, key);
});

test('presence ids go in slices of 100, duplicates once, text only', () => {
  const ids = Array.from({ length: 201 }, (_, index) => `id${index}`);
  assert.deepEqual(
    attachmentPresenceSlices([...ids, 'id0', 'id5']).map((slice) => slice.length),
    [100, 100, 1],
  );
  assert.deepEqual(attachmentPresenceSlices([]), []);
  assert.throws(() => attachmentPresenceSlices(['a', null]), {
    name: 'TypeError',
    message: 'Attachment IDs must be strings',
  });
});
