// Conflict copies: the title mark and the id every device derives alike.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  conflictCopyId,
  conflictCopyTitle,
  substituteOperationId,
} from '../../../web/src/sync/conflict_copy.js';

describe('conflictCopyTitle', () => {
  const cases = [
    ['a title line', '购物清单\n牛奶', '购物清单 （冲突副本）\n牛奶'],
    ['two blank lines before the title', '\n  \n标题\n正文', '\n  \n标题 （冲突副本）\n正文'],
    ['a title that carries the mark', '标题 （冲突副本）\n正文', '标题 （冲突副本）\n正文'],
    [
      'the mark twice without blanks, spaces after',
      '标题（冲突副本）（冲突副本）  \n正文',
      '标题 （冲突副本）\n正文',
    ],
    ['the mark with several blanks before it', 'Title   （冲突副本）', 'Title （冲突副本）'],
    ['the empty text', '', '未命名笔记（冲突副本）'],
    ['blank lines only', '\n \n\t\n', '未命名笔记（冲突副本）'],
    ['a line that holds only the mark', '（冲突副本）\nbody', ' （冲突副本）\nbody'],
  ];
  for (const [name, text, expected] of cases) {
    test(name, () => assert.equal(conflictCopyTitle(text), expected));
  }
});

describe('conflictCopyId', () => {
  test('is fixed across versions: the digest of the copy domain, the note and the sorted ids', async () => {
    // Computed independently; a change here would make devices of two versions copy twice.
    assert.equal(
      await conflictCopyId('note-1', 'op-a', 'op-b'),
      'conflict.mKb52eylsXeOLoPuuWz5rHaq',
    );
    assert.equal(await conflictCopyId('note-1', 'op-a', null), 'conflict.5Z3-ckQvEGGS22FK-dQFqYAy');
  });

  test('is the same whichever side is local', async () => {
    const here = await conflictCopyId('note-1', 'op-a', 'op-b');
    assert.equal(await conflictCopyId('note-1', 'op-b', 'op-a'), here);
    assert.equal(here.length, 33);
    assert.match(here, /^conflict\.[A-Za-z0-9_-]{24}$/);
    assert.notEqual(await conflictCopyId('note-2', 'op-a', 'op-b'), here);
  });

  test('hashes "unknown" for a missing id', async () => {
    assert.equal(
      await conflictCopyId('note-1', undefined, 'op-b'),
      await conflictCopyId('note-1', 'unknown', 'op-b'),
    );
  });
});

describe('substituteOperationId', () => {
  const note = {
    id: 'note-1',
    body: 'edited',
    createdAt: 1,
    updatedAt: 2,
    pinned: false,
    serverRevision: 3,
    syncedBody: 'old',
  };

  test('follows the note state in its normal form', async () => {
    const id = await substituteOperationId(note);
    assert.equal(
      await substituteOperationId({ ...note, deletedAt: null, sourceOpId: 'in memory only' }),
      id,
    );
    assert.notEqual(await substituteOperationId({ ...note, body: 'edited again' }), id);
    assert.match(id, /^conflict\./);
  });
});
