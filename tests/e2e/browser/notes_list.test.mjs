// The note list in Chromium: paging, search and the swipe gesture, over the notes fixture page.

import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';

import { noteRecord, startNotesFixture } from './fixtures/notes_page.mjs';

const BASE_TIME = 1_700_000_000_000;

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

const manyNotes = (count) =>
  Array.from({ length: count }, (_, index) =>
    noteRecord(`n${index}`, { body: `标题 ${index}\n正文`, updatedAt: BASE_TIME + index }),
  );

describe('the note list', () => {
  test('81 notes draw 80 rows and the load-more button; pressing it draws all 81 on the same rows', async () => {
    page = await fixture.openPage({ notes: manyNotes(81) });
    assert.equal(await page.locator('.note-row').count(), 80);
    assert.equal(await page.textContent('#note-count'), '81 篇');
    assert.equal(await page.textContent('#notes-load-more'), '继续显示 · 已显示 80 / 81 篇');
    assert.equal(await page.textContent('.note-row:first-child .note-title'), '标题 80');
    assert.equal(
      await page.evaluate(() => document.querySelector('#notes-list').lastElementChild.id),
      'notes-load-more',
    );

    await page.evaluate(() => {
      for (const row of document.querySelectorAll('.note-row')) row.drawnBefore = true;
    });
    await page.click('#notes-load-more');
    assert.equal(await page.locator('.note-row').count(), 81);
    assert.equal(await page.locator('#notes-load-more').count(), 0);
    const reused = await page.evaluate(() =>
      Array.from(document.querySelectorAll('.note-row'), (row) => row.drawnBefore === true),
    );
    assert.deepEqual(
      reused,
      [...Array(80).fill(true), false],
      'the 80 drawn rows stay, the 81st is new and last',
    );
  });

  test('a large store shows its first screen before every note is read, then the whole list', async () => {
    const notes = manyNotes(400);
    page = await fixture.openPage({
      beforeStart: (opened) =>
        opened.evaluate((seeded) => globalThis.notesFixture.seedMany(seeded), notes),
    });
    const first = await page.evaluate(() => globalThis.notesFixture.firstScreen);
    assert.equal(first.rows, 80);
    assert.ok(first.read < 400, `the first screen waited for ${first.read} notes`);

    assert.equal(await page.textContent('#note-count'), '400 篇');
    assert.equal(await page.textContent('.note-row:first-child .note-title'), '标题 399');
    assert.equal(await page.textContent('.note-row:nth-child(80) .note-title'), '标题 320');
    assert.equal(await page.inputValue('#editor'), '标题 399\n正文');
    await page.fill('#search', '标题 7');
    assert.equal(await page.locator('.note-row').count(), 11, 'search reaches every note');
  });

  test('search: blanks filter nothing, no match shows the empty text, Escape clears back to "最近"', async () => {
    page = await fixture.openPage({
      notes: [
        noteRecord('a', { body: '苹果 Apple', updatedAt: BASE_TIME + 2 }),
        noteRecord('b', { body: '香蕉', updatedAt: BASE_TIME + 1 }),
        noteRecord('c', { body: '---\ntag: fruit\n---\n樱桃', updatedAt: BASE_TIME }),
      ],
    });
    await page.fill('#search', '   ');
    assert.equal(await page.textContent('#list-title'), '搜索结果');
    assert.equal(await page.isVisible('#clear-search'), true);
    assert.equal(await page.locator('.note-row').count(), 3);

    await page.fill('#search', 'APPLE');
    assert.deepEqual(
      await page.locator('.note-row').evaluateAll((rows) => rows.map((row) => row.dataset.noteId)),
      ['a'],
    );
    await page.fill('#search', 'fruit');
    assert.deepEqual(
      await page.locator('.note-row').evaluateAll((rows) => rows.map((row) => row.dataset.noteId)),
      ['c'],
    );

    // The focus inside the list when the list empties moves to the search field.
    await page.evaluate(() => {
      document.querySelector('.note-card').focus();
      const search = document.getElementById('search');
      search.value = '不存在的字';
      search.dispatchEvent(new Event('input', { bubbles: true }));
    });
    assert.equal(await page.textContent('.list-empty'), '没有找到包含这些文字的笔记。');
    assert.equal(await page.locator('.note-row').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
    assert.equal(await page.textContent('#note-count'), '0 篇');

    await page.press('#search', 'Escape');
    assert.equal(await page.inputValue('#search'), '');
    assert.equal(await page.textContent('#list-title'), '最近');
    assert.equal(await page.isVisible('#clear-search'), false);
    assert.equal(await page.locator('.note-row').count(), 3);
    assert.equal(await page.locator('.list-empty').count(), 0);
  });

  test('an empty list says so', async () => {
    page = await fixture.openPage();
    assert.equal(await page.textContent('.list-empty'), '还没有笔记。点右上角开始写第一篇。');
    assert.equal(await page.isVisible('#editor-empty'), true);
  });

  test('swipe: 30 px springs back, 50 px reveals the action, and the drag is no click', async () => {
    page = await fixture.openPage({ notes: manyNotes(2) });
    const activeBefore = await page.evaluate(() => globalThis.notesFixture.state.activeId);
    const card = page.locator('.note-row:nth-child(2) .note-card');
    const box = await card.boundingBox();
    const drag = async (distance) => {
      const y = box.y + box.height / 2;
      // From the middle: the hover action covers the card's right edge.
      const x = box.x + box.width / 2;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x - distance / 2, y, { steps: 3 });
      await page.mouse.move(x - distance, y, { steps: 3 });
      await page.mouse.up();
    };
    const row = page.locator('.note-row:nth-child(2)');

    await drag(30);
    assert.equal(await row.evaluate((element) => element.classList.contains('is-swiped')), false);
    await drag(50);
    assert.equal(await row.evaluate((element) => element.classList.contains('is-swiped')), true);
    assert.equal(await row.locator('.note-swipe-action').textContent(), '删除');
    assert.equal(await row.locator('.note-swipe-action').getAttribute('tabindex'), '0');
    assert.equal(await page.evaluate(() => globalThis.notesFixture.state.activeId), activeBefore);
    assert.equal(await row.evaluate((element) => element.style.getPropertyValue('--swipe-offset')), '');

    // A pointer press on the list outside the rows closes it.
    await page.evaluate(() => {
      const list = document.getElementById('notes-list');
      list.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, isPrimary: true }));
    });
    assert.equal(await row.evaluate((element) => element.classList.contains('is-swiped')), false);
  });
});
