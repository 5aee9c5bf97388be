import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  editorAddress,
  editorEntryState,
  entryNoteId,
  isEditorEntry,
  listAddress,
  listEntryState,
} from '../../../web/src/navigation/history_entries.js';

test('history entries keep the page state they find and add their two fields', () => {
  const page = { tarnwickUtility: true };
  assert.deepEqual(editorEntryState(page, 'n1'), {
    tarnwickUtility: true,
    tarnwickMobileView: 'editor',
    tarnwickNoteId: 'n1',
  });
  assert.deepEqual(listEntryState(editorEntryState(page, 'n1')), {
    tarnwickUtility: true,
    tarnwickMobileView: 'list',
    tarnwickNoteId: null,
  });
  for (const foreign of [null, undefined, 'text', 7]) {
    assert.deepEqual(listEntryState(foreign), { tarnwickMobileView: 'list', tarnwickNoteId: null });
    assert.equal(isEditorEntry(foreign), false);
    assert.equal(entryNoteId(foreign), null);
  }
  assert.equal(isEditorEntry(editorEntryState(null, 'x')), true);
  assert.equal(entryNoteId(editorEntryState(null, 'x')), 'x');
  assert.equal(page.tarnwickMobileView, undefined, 'the page state is not changed');
});

test('an editor address is the list address with the encoded note id', () => {
  const location = { pathname: '/index.html', search: '?a=1', hash: '#note=old' };
  assert.equal(listAddress(location), '/index.html?a=1');
  assert.equal(editorAddress(location, 'a b/#?'), '/index.html?a=1#note=a%20b%2F%23%3F');
});
