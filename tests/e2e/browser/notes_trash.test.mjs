// Trashing, restoring and the trash view's controls in Chromium, over the notes fixture page.

import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';

import { noteRecord, startNotesFixture } from './fixtures/notes_page.mjs';

const BASE_TIME = 1_700_000_000_000;
const OFFLINE_TEXT = '当前离线；移到最近删除仍可本机保存。联网后会重新连接，再确认彻底删除。';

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
  await page?.context().setOffline(false);
  await page?.close();
  page = null;
});

const storedNote = (id) =>
  page.evaluate(async (noteId) => {
    await globalThis.notesFixture.waitForLocalSaves();
    return globalThis.notesFixture.store.getNote(noteId);
  }, id);
// The toast follows the save, which ends after the click has returned.
const toastShows = (text) => page.locator('#toast', { hasText: text }).waitFor();
const rowIds = () => page.locator('.note-row').evaluateAll((rows) => rows.map((row) => row.dataset.noteId));
const openTrash = async () => {
  await page.click('.filter-tab[data-view="trash"]');
  await page.locator('#list-title', { hasText: '可恢复' }).waitFor();
};
// A capability check shows its answer, then draws the controls again in a step after it.
const checkEnded = () =>
  page.waitForFunction(() => globalThis.notesFixture.state.purgeCapabilityRequest === null);

describe('the trash', () => {
  test('trashing a pinned note unpins it; restoring does not pin it again', async () => {
    page = await fixture.openPage({
      notes: [
        noteRecord('pinned', { body: '置顶的笔记', pinned: true }),
        noteRecord('other', { updatedAt: BASE_TIME + 5 }),
      ],
    });
    assert.equal(await page.evaluate(() => globalThis.notesFixture.state.activeId), 'pinned');
    assert.equal(await page.isVisible('.note-row[data-note-id="pinned"] .pin-dot'), true);

    await page.click('#delete-note');
    await toastShows('已移到最近删除。');
    assert.deepEqual(await rowIds(), ['other']);
    const trashed = await storedNote('pinned');
    assert.equal(trashed.pinned, false);
    assert.ok(trashed.deletedAt > 0);

    await openTrash();
    assert.deepEqual(await rowIds(), ['pinned']);
    assert.equal(await page.isVisible('.note-row[data-note-id="pinned"] .pin-dot'), false);
    assert.equal(
      await page.getAttribute('.note-row[data-note-id="pinned"] .note-quick-action', 'aria-label'),
      '恢复笔记',
    );
    assert.equal(await page.textContent('.note-row[data-note-id="pinned"] .note-swipe-action'), '恢复');

    await page.click('.note-row[data-note-id="pinned"] .note-card');
    await page.locator('.editor-panel[data-note-state="trash"]').waitFor();
    assert.equal(await page.isVisible('#pin-note'), false);
    assert.equal(await page.getAttribute('#delete-note', 'aria-label'), '恢复笔记');
    assert.deepEqual(
      await page
        .locator('button[data-format]')
        .evaluateAll((buttons) => buttons.map((button) => button.disabled)),
      [true, true, true, true],
      'the toolbar refuses a trashed note',
    );

    await page.click('#delete-note');
    await toastShows('笔记已恢复。');
    const restored = await storedNote('pinned');
    assert.deepEqual([restored.pinned, restored.deletedAt], [false, null]);
  });

  test('select all under a search selects only the matches; batch restore reports the count', async () => {
    page = await fixture.openPage({
      notes: [
        noteRecord('t1', { body: '旅行 计划', deletedAt: BASE_TIME + 1, updatedAt: BASE_TIME + 1 }),
        noteRecord('t2', { body: '旅行 清单', deletedAt: BASE_TIME + 2, updatedAt: BASE_TIME + 2 }),
        noteRecord('t3', { body: '工作', deletedAt: BASE_TIME + 3, updatedAt: BASE_TIME + 3 }),
        noteRecord('live', { body: '还在' }),
      ],
    });
    await openTrash();
    assert.deepEqual(await rowIds(), ['t3', 't2', 't1']);
    await page.click('#trash-select-mode');
    assert.equal(await page.textContent('#trash-select-mode'), '取消选择');
    assert.equal(await page.textContent('#trash-selection-count'), '已选择 0 篇');
    assert.equal(await page.isDisabled('#trash-restore-selected'), true);

    await page.fill('#search', '旅行');
    await page.click('#trash-select-all');
    await page.fill('#search', '');
    assert.equal(
      await page.textContent('#trash-selection-count'),
      '已选择 2 篇',
      'clearing the search keeps the selection',
    );
    assert.deepEqual(
      await page
        .locator('.note-row.is-selected')
        .evaluateAll((rows) => rows.map((row) => row.dataset.noteId)),
      ['t2', 't1'],
    );

    await page.click('#trash-restore-selected');
    await page.locator('#toast', { hasText: '已恢复 2 篇笔记，等待同步。' }).waitFor();
    assert.deepEqual(await rowIds(), ['t3']);
    assert.equal(await page.textContent('#trash-selection-count'), '已选择 0 篇');
    await page.click('.filter-tab[data-view="notes"]');
    // The view switches once the saves have settled, after the click has returned.
    await page.locator('#list-title', { hasText: /^最近$/ }).waitFor();
    assert.deepEqual((await rowIds()).sort(), ['live', 't1', 't2']);
  });

  test('offline the permanent-delete controls are disabled with the offline text; online asks again at once', async () => {
    page = await fixture.openPage({ notes: [noteRecord('t', { body: '旧', deletedAt: BASE_TIME })] });
    await page.evaluate(() => {
      const { steer } = globalThis.notesFixture;
      steer.asked = 0;
      steer.capabilities = async () => {
        steer.asked += 1;
        return { permanentDelete: true, maxNotes: 8 };
      };
    });
    await page.context().setOffline(true);
    await openTrash();
    assert.equal(await page.textContent('#trash-message'), OFFLINE_TEXT);
    assert.deepEqual(
      [await page.isVisible('#trash-retry-connection'), await page.isDisabled('#trash-retry-connection')],
      [true, true],
    );
    assert.equal(await page.isDisabled('.note-purge-action'), true);
    await page.click('.note-card');
    assert.equal(await page.isVisible('#purge-note'), true);
    assert.equal(await page.isDisabled('#purge-note'), true);
    await page.click('#trash-select-mode');
    await page.click('#trash-select-all');
    assert.equal(await page.isDisabled('#trash-purge-selected'), true);
    assert.equal(await page.evaluate(() => globalThis.notesFixture.steer.asked), 0);

    await page.context().setOffline(false);
    await page.locator('#trash-message', { hasText: '彻底删除无法恢复' }).waitFor();
    await checkEnded();
    assert.equal(await page.evaluate(() => globalThis.notesFixture.steer.asked), 1);
    assert.equal(await page.isDisabled('#trash-purge-selected'), false);
    assert.equal(await page.isDisabled('#purge-note'), false);
    assert.equal(await page.isVisible('#trash-retry-connection'), false);
  });

  test('a server without permanent delete: the controls stay disabled and the retry asks again', async () => {
    page = await fixture.openPage({
      notes: [noteRecord('t', { deletedAt: BASE_TIME })],
      beforeStart: (opened) =>
        opened.evaluate(() => {
          const { steer } = globalThis.notesFixture;
          steer.asked = 0;
          steer.capabilities = async () => {
            steer.asked += 1;
            return { permanentDelete: false, maxNotes: 8 };
          };
        }),
    });
    await openTrash();
    await page
      .locator('#trash-message', { hasText: '同步服务尚不支持彻底删除；仍可恢复笔记，请升级服务后再删除。' })
      .waitFor();
    await checkEnded();
    assert.equal(await page.isDisabled('.note-purge-action'), true);
    assert.equal(await page.isEnabled('#trash-retry-connection'), true);
    await page.click('#trash-retry-connection');
    await page.waitForFunction(() => globalThis.notesFixture.steer.asked === 2);
    await page.click('.note-purge-action', { force: true });
    assert.deepEqual(await page.evaluate(() => globalThis.notesFixture.steer.purgeCalls), []);
  });
});
