// A note's context menu and its Markdown export in the desktop app, as a user reaches them: a real
// right-click and the menu keys through the X server, then the export through the save dialog
// (scripted): byte-exact files, a cancel, and a staged file whose discard fails until the retry.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { cancel, choose } from '../../support/dialog_script.mjs';
import { launchAppWithDialogs, userFileModes } from './support/app_with_dialogs.mjs';
import { pointerClick } from './support/page_input.mjs';
import { newNote, reloadPage, saveNotes } from './support/sync_device.mjs';
import { waitFor } from './support/webdriver.mjs';
import { focusAppWindow } from './support/window_closer.mjs';

const run = promisify(execFile);
const SMALL = newNote('note-small', '# 周末:计划\n去爬山 😀\r\n第二行', 3000);
// 2.5 MiB of UTF-8, with multi-byte characters across the 1 MiB piece boundaries.
const LARGE = newNote('note-large', `大文件\n${'字节ab'.repeat(327_680)}`, 2000);
const MENU_SHAPE = ['打开笔记', '置顶笔记', '|', '复制正文', '导出 Markdown…', '|', '移到最近删除'];

let native;
let dialogs;
let app;
let staged;
let window;
before(async () => {
  native = await launchAppWithDialogs();
  ({ app, dialogs, staged } = native);
  await saveNotes(app.session, [SMALL, LARGE]);
  await reloadPage(app.session);
  // With no server address stored, the settings open at start; they would cover the list.
  await waitFor(() => script("return !document.getElementById('settings-overlay').hidden"), { what: 'the settings' });
  await pointerClick(app.session, '#close-settings');
  await waitFor(() => script(`return document.querySelectorAll('.note-card').length === 2`), { what: 'the two cards' });
  window = await focusAppWindow();
});
after(() => native?.close());

const script = (body, args = []) => app.session.executeScript(body, args);
const cardSelector = (note) => `.note-card[data-note-id="${note.id}"]`;
const box = (selector) =>
  script(
    `const node = document.querySelector(arguments[0]);
     if (!node) return null;
     const { x, y, width, height } = node.getBoundingClientRect();
     return { x, y, width, height };`,
    [selector],
  );
const menuShape = () =>
  script(`const menu = document.querySelector('.note-context-menu');
    if (!menu || menu.hidden) return null;
    return Array.from(menu.children, (node) => node.getAttribute('role') === 'separator' ? '|' : node.textContent);`);
const menuClosed = () => waitFor(async () => (await menuShape()) === null, { what: 'the menu to close' });
const press = (keys) => run('xdotool', ['key', '--clearmodifiers', keys]);
// The web view fills the window, so page coordinates are window coordinates.
const clickAt = (x, y, button) =>
  run('xdotool', ['mousemove', '--window', window, '--sync', String(Math.round(x)), String(Math.round(y)), 'click', String(button)]);
const toastShows = (text) =>
  waitFor(() => script("return document.getElementById('toast').textContent === arguments[0]", [text]), {
    timeoutMs: 30_000,
    what: `the toast "${text}"`,
  });

async function openMenuAt(note) {
  const card = await box(cardSelector(note));
  await clickAt(card.x + 30, card.y + 10, 3);
  await waitFor(async () => (await menuShape()) !== null, { what: 'the menu' });
  return { x: card.x + 30, y: card.y + 10 };
}

describe('note context menu with real X input', () => {
  test('a right-click opens the menu at the pointer; Escape closes it', async () => {
    const pointer = await openMenuAt(SMALL);
    assert.deepEqual(await menuShape(), MENU_SHAPE);
    const menu = await box('.note-context-menu');
    assert.deepEqual([Math.round(menu.x), Math.round(menu.y)], [Math.round(pointer.x), Math.round(pointer.y)]);
    await press('Escape');
    await menuClosed();
  });

  const keyOpenings = [
    ['Shift+F10', 'shift+F10'],
    ['the context-menu key', 'Menu'],
  ];
  for (const [label, keys] of keyOpenings) {
    test(`${label} opens it on the focused card, and Escape gives the card its focus back`, async () => {
      await script('document.querySelector(arguments[0]).focus()', [cardSelector(LARGE)]);
      await press(keys);
      await waitFor(async () => (await menuShape()) !== null, { what: 'the menu' });
      assert.deepEqual(await menuShape(), MENU_SHAPE);
      const card = await box(cardSelector(LARGE));
      const menu = await box('.note-context-menu');
      assert.equal(Math.round(menu.x), Math.round(card.x + 20));
      assert.equal(Math.round(menu.y), Math.round(card.y + Math.min(28, card.height / 2)));
      await press('Escape');
      await menuClosed();
      assert.equal(await script('return document.activeElement?.dataset.noteId ?? null'), LARGE.id);
    });
  }
});

describe('Markdown export through the save dialog', () => {
  async function exportThroughMenu(note) {
    // The toast keeps its text after it fades; each export must show its own.
    await script("document.getElementById('toast').textContent = ''");
    await openMenuAt(note);
    const item = await box('.note-context-menu [data-action="export"]');
    await clickAt(item.x + item.width / 2, item.y + item.height / 2, 1);
  }

  const saves = [
    ['a short note with characters outside the first plane', SMALL, '周末_计划.md'],
    ['a 2.5 MiB note, written in 1 MiB pieces', LARGE, '大文件.md'],
  ];
  for (const [label, note, proposedName] of saves) {
    test(`${label} is saved byte-exact and its staged file is gone`, async () => {
      const target = join(app.data.home, `${note.id}.md`);
      dialogs.queue(choose(target));
      await exportThroughMenu(note);
      await toastShows('Markdown 已导出，图片仍在Tarnwick内查看。');
      assert.equal(dialogs.log.at(-1).proposedName, proposedName);
      assert.ok(Buffer.from(note.body, 'utf8').equals(await readFile(target)));
      const [mode, userMode] = await userFileModes(target);
      assert.equal(mode, userMode, 'the Markdown file has the modes of a file the user made');
      assert.deepEqual(await staged(), []);
    });
  }

  test('a cancelled dialog says so and leaves nothing staged', async () => {
    dialogs.queue(cancel());
    await exportThroughMenu(SMALL);
    await toastShows('已取消导出。');
    assert.deepEqual(await staged(), []);
  });

  test('a staged file that cannot be discarded shows the clean-up control, whose retry cleans it', async () => {
    // The dialog is held open while the staged file gets a relay pin, so its discard fails.
    await exportThroughMenu(SMALL);
    const unpin = await native.pinHeldFile();
    const target = join(app.data.home, 'held.md');
    await dialogs.release(choose(target));
    await toastShows('导出操作已结束，临时缓存待清理，可在同步设置中重试。');
    assert.ok(Buffer.from(SMALL.body, 'utf8').equals(await readFile(target)));
    assert.equal(await script("return document.getElementById('note-export-cleanup').hidden"), false);

    await unpin();
    await pointerClick(app.session, '#settings-button');
    await waitFor(() => script("return !document.getElementById('settings-overlay').hidden"), { what: 'the settings' });
    await script("document.getElementById('retry-note-export-cleanup').scrollIntoView({ block: 'center' })");
    await pointerClick(app.session, '#retry-note-export-cleanup');
    await toastShows('本机导出临时缓存已清理。');
    assert.equal(await script("return document.getElementById('note-export-cleanup').hidden"), true);
    assert.deepEqual(await staged(), []);
  });
});
