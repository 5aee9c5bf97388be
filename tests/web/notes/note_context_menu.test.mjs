// The note menu's entries, its placement inside the window, what counts as touch, and the
// note-action dispatcher's toasts and refusals.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  createNoteContextMenu,
  isTouchContextMenu,
  noteMenuEntries,
  placeMenu,
} from '../../../web/src/notes/note_context_menu.js';

const live = { id: 'a', body: 'x', deletedAt: null, purgedAt: null, pinned: false };
const deleted = { ...live, id: 'd', deletedAt: 5 };
const labels = (entries) => entries.map((entry) => entry.label);

describe('note menu: entries', () => {
  test('entries by note state and capabilities', () => {
    const head = ['打开笔记', '置顶笔记', '复制正文', '导出 Markdown…'];
    const deletedHead = ['打开笔记', '复制正文', '导出 Markdown…', '恢复笔记'];
    const cases = [
      ['live', live, {}, [...head, '移到最近删除']],
      ['pinned', { ...live, pinned: true }, {}, ['打开笔记', '取消置顶', ...head.slice(2), '移到最近删除']],
      ['deleted offline', deleted, { canPurge: false }, deletedHead],
      ['deleted with purge', deleted, { canPurge: true }, [...deletedHead, '彻底删除…']],
      ['reveal unsupported', live, { reveal: { supported: false, enabled: true } }, [...head, '移到最近删除']],
      ['reveal enabled', live, { reveal: { supported: true, enabled: true } }, [...head, '在 Finder 中显示', '移到最近删除']],
      ['folder needed', live, { reveal: { supported: true, settingsRequired: true } }, [...head, '设置笔记文件夹…', '移到最近删除']],
      ['deleted never reveals', deleted, { reveal: { supported: true, enabled: true } }, deletedHead],
      ['purged', { ...live, purgedAt: 9 }, {}, []],
      ['missing', null, {}, []],
    ];
    for (const [name, note, capabilities, expected] of cases)
      assert.deepEqual(labels(noteMenuEntries(note, capabilities)), expected, name);
  });

  test('groups, danger and the busy state', () => {
    const entries = noteMenuEntries(deleted, { canPurge: true });
    assert.deepEqual(
      entries.map((entry) => [entry.id, entry.group, entry.dangerous === true]),
      [
        ['open', 'open', false],
        ['copy', 'export', false],
        ['export', 'export', false],
        ['restore', 'delete', false],
        ['purge', 'delete', true],
      ],
    );
    assert.ok(noteMenuEntries(live, { busy: true }).every((entry) => entry.disabled));
    assert.ok(noteMenuEntries(live, {}).every((entry) => !entry.disabled));
  });
});

describe('note menu: placement and touch', () => {
  test('held inside the window by the margin', () => {
    const view = { width: 100, height: 50, viewportWidth: 800, viewportHeight: 600 };
    const cases = [
      [{ x: 200, y: 100 }, { left: 200, top: 100 }],
      [{ x: 2, y: 3 }, { left: 8, top: 8 }],
      [{ x: 790, y: 590 }, { left: 692, top: 542 }],
      [{ x: -5, y: Number.NaN }, { left: 8, top: 8 }],
      [{ x: 790, y: 10, margin: 40 }, { left: 676, top: 24 }],
      [{ x: 790, y: 10, margin: -3 }, { left: 700, top: 10 }],
      [{ x: 300, y: 300, viewportWidth: 50, viewportHeight: 40 }, { left: 8, top: 8 }],
    ];
    for (const [input, expected] of cases)
      assert.deepEqual(placeMenu({ ...view, ...input }), expected, JSON.stringify(input));
  });

  test('what counts as touch', () => {
    const coarse = () => ({ matches: true });
    const fine = () => ({ matches: false });
    const cases = [
      [{ pointerType: 'touch' }, fine, true],
      [{ pointerType: 'mouse', sourceCapabilities: { firesTouchEvents: true } }, fine, true],
      [{ pointerType: 'mouse' }, coarse, false],
      [{ pointerType: '' }, coarse, true],
      [{ pointerType: '' }, fine, false],
    ];
    for (const [event, matchMedia, expected] of cases)
      assert.equal(isTouchContextMenu(event, matchMedia), expected, JSON.stringify(event));
  });
});

// Enough of a page for the controller to be built; the dispatcher needs no rendering.
function menuFor({ notes = [live], exportResult = { requested: true }, exportFails = null, state: extra = {} } = {}) {
  const node = () => ({
    style: {},
    dataset: {},
    setAttribute() {},
    addEventListener() {},
    removeEventListener() {},
    append() {},
    remove() {},
  });
  const toasts = [];
  const calls = [];
  const state = { notes, startupFailed: false, updateLocked: false, ...extra };
  const record = (name) => async (...args) => calls.push([name, ...args]);
  const menu = createNoteContextMenu({
    window: node(),
    document: { ...node(), body: node(), createElement: node },
    state,
    list: node(),
    cardFor: () => null,
    capabilities: () => ({ busy: false, canPurge: true, reveal: {} }),
    selectNote: record('select'),
    togglePin: record('pin'),
    toggleTrash: record('trash'),
    permanentlyDeleteNotes: record('purge'),
    openSettings: record('settings'),
    revealNote: async () => {
      throw { code: 'gone' };
    },
    revealErrorMessage: (error) => `mirror ${error.code}`,
    waitForLocalSaves: record('wait'),
    exporter: {
      isBusy: () => false,
      export: async (note) => {
        calls.push(['export', note]);
        if (exportFails) throw exportFails;
        return exportResult;
      },
    },
    refreshCleanupCard: record('card'),
    clipboard: { writeText: record('clipboard') },
    showToast: (text) => toasts.push(text),
  });
  return { menu, toasts, calls, state };
}

describe('note actions', () => {
  test('each action reaches its handler', async () => {
    const cases = [
      ['open', ['select', 'a']],
      ['pin', ['pin', 'a']],
      ['trash', ['trash', 'a']],
      ['restore', ['trash', 'a']],
      ['purge', ['purge', ['a']]],
      ['folderSettings', ['settings']],
    ];
    for (const [action, expected] of cases) {
      const { menu, calls } = menuFor();
      await menu.runNoteAction(action, 'a');
      assert.deepEqual(calls, [expected], action);
    }
    const { menu, toasts } = menuFor();
    await menu.runNoteAction('reveal', 'a');
    assert.deepEqual(toasts, ['mirror gone']);
  });

  test('copy and export toast by their result and refresh the clean-up card', async () => {
    const cases = [
      [{ requested: true }, '已交给浏览器下载 Markdown，图片仍在Tarnwick内查看。'],
      [{ saved: true }, 'Markdown 已导出，图片仍在Tarnwick内查看。'],
      [{ saved: false }, '已取消导出。'],
      [{ saved: true, cleanupPending: true }, '导出操作已结束，临时缓存待清理，可在同步设置中重试。'],
    ];
    for (const [exportResult, toast] of cases) {
      const { menu, toasts, calls } = menuFor({ exportResult });
      await menu.runNoteAction('export', 'a');
      assert.deepEqual(toasts, [toast]);
      assert.deepEqual(calls.map((call) => call[0]), ['wait', 'export', 'card']);
      assert.notEqual(calls[1][1], live, 'the exporter gets a copy');
      assert.deepEqual(calls[1][1], live);
    }
    const failing = menuFor({ exportFails: 'native_file_write_failed' });
    await assert.rejects(failing.menu.runNoteAction('export', 'a'));
    assert.equal(failing.calls.at(-1)[0], 'card');

    const copying = menuFor();
    await copying.menu.runNoteAction('copy', 'a');
    assert.deepEqual(copying.calls, [['wait'], ['clipboard', 'x']]);
    assert.deepEqual(copying.toasts, ['笔记正文已复制。']);
  });

  test('nothing runs after a failed start, under the update lock, or for a purged note', async () => {
    for (const extra of [{ startupFailed: true }, { updateLocked: true }]) {
      const { menu, calls } = menuFor({ state: extra });
      for (const action of ['open', 'export', 'copy']) await menu.runNoteAction(action, 'a');
      assert.deepEqual(calls, [], JSON.stringify(extra));
    }
    const { menu, calls } = menuFor({ notes: [{ ...live, purgedAt: 3 }] });
    await menu.runNoteAction('export', 'a');
    assert.deepEqual(calls, [['wait']]);
  });
});
