// Keyboard shortcuts and the single pane's history in Chromium, over the notes fixture page.

import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';

import { noteRecord, startNotesFixture } from './fixtures/notes_page.mjs';

const BASE_TIME = 1_700_000_000_000;
const NARROW = { width: 700, height: 900 };

let fixture;
let page;
before(async () => {
  fixture = await startNotesFixture();
});
after(async () => {
  await fixture?.close();
});
afterEach(async () => {
  assert.deepEqual(page?.errors ?? [], []);
  await page?.close();
  page = null;
});

const threeNotes = () =>
  ['a', 'b', 'c'].map((id, index) => noteRecord(id, { body: `笔记 ${id}`, updatedAt: BASE_TIME + index }));
const where = () =>
  page.evaluate(() => ({
    editorOpen: document.body.classList.contains('editor-open'),
    hash: location.hash,
    historyLength: history.length,
    view: history.state?.tarnwickMobileView,
  }));
const noteCount = () => page.evaluate(() => globalThis.notesFixture.state.notes.length);
// A made note is listed before it is opened: it is made once the making has ended too.
const notesMade = (count) =>
  page.waitForFunction(
    (expected) => {
      const { state } = globalThis.notesFixture;
      return state.notes.length === expected && !state.creatingNote;
    },
    count,
  );

describe('the single pane at 700 px', () => {
  test('opening a note adds one editor entry; one Back returns to the list with an empty hash', async () => {
    page = await fixture.openPage({ ...NARROW, notes: threeNotes() });
    const start = await where();
    assert.deepEqual(
      { ...start, historyLength: undefined },
      { editorOpen: false, hash: '', historyLength: undefined, view: 'list' },
    );
    assert.equal(await page.evaluate(() => document.querySelector('.editor-panel').inert), true);
    assert.equal(await page.evaluate(() => document.getElementById('editor').readOnly), true);

    await page.click('.note-card[data-note-id="a"]');
    // The entry is added once the saves have settled, after the click has returned.
    await page.waitForFunction(() => location.hash === '#note=a');
    assert.equal((await where()).historyLength, start.historyLength + 1);
    // The list is covered now; further notes open the way other parts of the page open them.
    for (const id of ['b', 'c']) {
      await page.evaluate(
        (noteId) => globalThis.notesFixture.lists.list.selectNote(noteId, { history: true }),
        id,
      );
    }
    const opened = await where();
    assert.deepEqual(opened, {
      editorOpen: true,
      hash: '#note=c',
      historyLength: start.historyLength + 1,
      view: 'editor',
    });
    assert.equal(await page.evaluate(() => document.querySelector('.editor-panel').inert), false);
    await page.waitForFunction(() => document.activeElement?.id === 'editor');

    await page.goBack();
    await page.waitForFunction(() => !document.body.classList.contains('editor-open'));
    assert.deepEqual(await where(), {
      editorOpen: false,
      hash: '',
      historyLength: start.historyLength + 1,
      view: 'list',
    });
    // The card takes the focus on the frame after the pane closed, however long a busy machine takes.
    await page.waitForFunction(() => document.activeElement?.dataset.noteId === 'c');
  });

  test('two Ctrl+N replace each other; one Back returns to the list', async () => {
    page = await fixture.openPage({ ...NARROW, notes: threeNotes() });
    const start = await where();
    await page.keyboard.press('Control+n');
    // A second Ctrl+N counts only once the first note has been made.
    await notesMade(4);
    await page.keyboard.press('Control+n');
    await notesMade(5);
    const opened = await where();
    assert.equal(opened.editorOpen, true);
    assert.match(opened.hash, /^#note=[0-9a-f-]{36}$/);
    assert.equal(opened.historyLength, start.historyLength + 1);

    await page.evaluate(() => history.back());
    await page.waitForFunction(() => !document.body.classList.contains('editor-open'));
    assert.deepEqual(await where(), {
      editorOpen: false,
      hash: '',
      historyLength: start.historyLength + 1,
      view: 'list',
    });
  });

  test('the back button and Ctrl+K leave the editor; Ctrl+K focuses the search, not the card', async () => {
    page = await fixture.openPage({ ...NARROW, notes: threeNotes() });
    await page.click('.note-card[data-note-id="b"]');
    await page.click('#back-button');
    await page.waitForFunction(
      () => location.hash === '' && !document.body.classList.contains('editor-open'),
    );

    await page.click('.note-card[data-note-id="a"]');
    await page.waitForFunction(() => document.activeElement?.id === 'editor');
    await page.keyboard.press('Control+k');
    await page.waitForFunction(() => location.hash === '');
    assert.equal((await where()).editorOpen, false);
    await page.waitForFunction(() => document.activeElement?.id === 'search');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('note-card')), false);
  });

  test('trashing the open note leaves the pane', async () => {
    page = await fixture.openPage({ ...NARROW, notes: threeNotes() });
    await page.click('.note-card[data-note-id="b"]');
    await page.click('#delete-note');
    await page.waitForFunction(
      () => location.hash === '' && !document.body.classList.contains('editor-open'),
    );
    assert.equal(await page.evaluate(() => globalThis.notesFixture.state.activeId), 'c');
  });

  test('an address with "#note=" starts on the list and loses its hash', async () => {
    page = await fixture.openPage({ ...NARROW, notes: threeNotes(), path: '/#note=a' });
    assert.deepEqual(
      { ...(await where()), historyLength: undefined },
      { editorOpen: false, hash: '', historyLength: undefined, view: 'list' },
    );
  });
});

describe('keys in a wide window', () => {
  test('Ctrl+N makes a note without a history entry; Ctrl+K focuses the search', async () => {
    page = await fixture.openPage({ notes: threeNotes() });
    const start = await where();
    await page.keyboard.press('Control+n');
    // That it adds no entry holds only once the note has been made.
    await notesMade(4);
    assert.deepEqual(await where(), start);
    await page.waitForFunction(() => document.activeElement?.id === 'editor');
    await page.keyboard.press('Control+k');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
    assert.equal(await page.textContent('.search-field kbd'), 'Ctrl K');
    assert.equal(await page.getAttribute('#new-note', 'title'), '新建笔记（Ctrl N）');
  });

  test('inside the settings or the share sheet Ctrl+N makes nothing', async () => {
    page = await fixture.openPage({ notes: threeNotes() });
    await page.evaluate(() => {
      document.getElementById('settings-overlay').hidden = false;
    });
    await page.keyboard.press('Control+n');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#settings-overlay'), false);

    await page.click('#share-note');
    assert.equal(await page.evaluate(() => document.getElementById('note-share-dialog').open), true);
    assert.equal(await page.textContent('#share-preview-title'), '笔记 c');
    assert.equal(await page.textContent('#share-preview-body'), '随手记录，安心留存。');
    await page.keyboard.press('Control+n');
    // A new note marks itself as being made at once, before any wait: neither that nor a fourth note.
    assert.deepEqual(
      await page.evaluate(() => [globalThis.notesFixture.state.creatingNote, globalThis.notesFixture.state.notes.length]),
      [false, 3],
    );
    assert.equal(await noteCount(), 3);

    await page.click('#share-copy');
    assert.equal(await page.evaluate(() => document.getElementById('note-share-dialog').open), false);
    assert.deepEqual(await page.evaluate(() => globalThis.notesFixture.steer.actionCalls), [['copy', 'c']]);

    // Opened again before the close event arrives, the sheet still acts on its note.
    await page.click('#share-note');
    await page.evaluate(async () => {
      const dialog = document.getElementById('note-share-dialog');
      await new Promise((resolve) => {
        dialog.addEventListener('close', resolve, { once: true });
        document.getElementById('close-note-share').click();
        document.getElementById('share-note').click();
      });
    });
    await page.click('#share-export');
    assert.deepEqual(await page.evaluate(() => globalThis.notesFixture.steer.actionCalls), [
      ['copy', 'c'],
      ['export', 'c'],
    ]);
  });
});
