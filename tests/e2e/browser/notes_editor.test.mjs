// The editor in Chromium: the formatting toolbar through the editing history, the reading view,
// and typing through the save chain, over the notes fixture page.

import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';

import { noteRecord, startNotesFixture } from './fixtures/notes_page.mjs';

const REFUSAL = '这段内容含图片引用、代码或文件标记，已保留原样。请在普通文字段落使用格式工具。';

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

const placeCaret = (position) =>
  page.evaluate((at) => {
    const editor = document.getElementById('editor');
    editor.focus();
    editor.setSelectionRange(at, at);
  }, position);
const storedBody = (id) =>
  page.evaluate(async (noteId) => {
    await globalThis.notesFixture.waitForLocalSaves();
    return (await globalThis.notesFixture.store.getNote(noteId)).body;
  }, id);

describe('the formatting toolbar', () => {
  test('its change is undone by one Ctrl+Z, and both are saved', async () => {
    page = await fixture.openPage({ notes: [noteRecord('n', { body: '清单\n- 牛奶' })] });
    await placeCaret('清单\n- 牛奶'.length);
    await page.click('#format-bullet');
    assert.equal(await page.inputValue('#editor'), '清单\n牛奶');
    assert.deepEqual(
      await page.evaluate(() => [
        document.activeElement.id,
        document.getElementById('editor').selectionStart,
      ]),
      ['editor', 5],
    );
    assert.equal(await storedBody('n'), '清单\n牛奶');

    await page.keyboard.press('Control+z');
    assert.equal(await page.inputValue('#editor'), '清单\n- 牛奶');
    assert.equal(await storedBody('n'), '清单\n- 牛奶');
  });

  test('a fence line is refused with the toast and left unchanged', async () => {
    const body = '```\ncode\n```';
    page = await fixture.openPage({ notes: [noteRecord('n', { body })] });
    await placeCaret(6);
    await page.click('#format-heading');
    assert.equal((await page.textContent('#toast')).trim(), REFUSAL);
    assert.equal(await page.inputValue('#editor'), body);
    assert.equal(await storedBody('n'), body);
  });

  test('in the reading view a button switches to editing and formats the last line', async () => {
    page = await fixture.openPage({ notes: [noteRecord('n', { body: '# 标题\n最后一行' })] });
    assert.equal(await page.isVisible('#editor-preview'), true);
    await page.click('#format-quote');
    assert.equal(await page.isVisible('#editor'), true);
    assert.equal(await page.inputValue('#editor'), '# 标题\n> 最后一行');
  });
});

describe('the reading view', () => {
  test('a structured note opens in it, as text only', async () => {
    const body = '# 标题\n<img src=x onerror="globalThis.pwned = true">\n- [x] a\n- [ ] b\n```\n<b>粗</b>';
    page = await fixture.openPage({ notes: [noteRecord('n', { body })] });
    assert.equal(await page.isVisible('#editor-preview'), true);
    assert.equal(await page.isVisible('#editor'), false);
    assert.equal(await page.getAttribute('#preview-mode', 'aria-pressed'), 'true');
    const article = await page.evaluate(() => {
      const root = document.querySelector('#editor-preview > article.reading-article');
      return {
        children: Array.from(root.children, (child) => [child.tagName.toLowerCase(), child.textContent]),
        markup: root.querySelectorAll('img, b, script').length,
        pwned: globalThis.pwned ?? false,
      };
    });
    assert.deepEqual(article, {
      children: [
        ['h2', '标题'],
        ['p', '<img src=x onerror="globalThis.pwned = true">'],
        ['ul', '☑ a☐ b'],
        ['pre', '<b>粗</b>'],
      ],
      markup: 0,
      pwned: false,
    });

    await page.click('#edit-mode');
    assert.equal(await page.isVisible('#editor'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'editor');
    await page.evaluate(() => globalThis.notesFixture.lists.editor.renderEditor());
    assert.equal(await page.isVisible('#editor'), true, 'drawing the same note again keeps the chosen mode');
  });
});

describe('typing', () => {
  test('an edit is stored only after the save delay, survives a reload and reopens in the reading view', async () => {
    page = await fixture.openPage();
    await page.click('#empty-new-note');
    await page.locator('.note-row').waitFor();
    const id = await page.evaluate(() => globalThis.notesFixture.state.activeId);
    // The new note takes the focus on the frame after its row is drawn.
    await page.waitForFunction(() => document.activeElement?.id === 'editor');

    // What the edit left is read in its own input event, after the page's handler: a read once
    // the key has returned could come past the save delay on a busy machine. The store's read
    // starts there, so the save's later write cannot overtake it.
    await page.evaluate((noteId) => {
      const editor = document.getElementById('editor');
      globalThis.atInput = new Promise((resolve) => {
        editor.addEventListener(
          'input',
          () => {
            const status = document.getElementById('editor-status').textContent;
            const edited = document.getElementById('edited-time').textContent;
            const read = globalThis.notesFixture.store.getNote(noteId);
            resolve(read.then((stored) => ({ stored: stored.body, status, edited })));
          },
          { once: true },
        );
      });
    }, id);
    // One input event: keystrokes slowed by a busy machine must not each outlast the save delay.
    await page.keyboard.insertText('# 读书');
    const right = await page.evaluate(() => globalThis.atInput);
    assert.deepEqual(right, { stored: '', status: '正在编辑，本机自动保存', edited: '正在编辑' });
    await page.evaluate(async (noteId) => {
      const { store } = globalThis.notesFixture;
      while ((await store.getNote(noteId)).body !== '# 读书') {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    }, id);
    await page.locator('#editor-status', { hasText: '本机已保存' }).waitFor();
    assert.equal(await page.textContent('#word-count'), '4 字');
    assert.equal(await page.textContent('.note-row .note-title'), '读书');

    await page.reload();
    await page.waitForFunction(() => globalThis.notesFixture !== undefined);
    await page.evaluate(() => globalThis.notesFixture.start());
    assert.equal(await page.evaluate(() => globalThis.notesFixture.state.activeId), id);
    assert.equal(await page.isVisible('#editor-preview'), true);
    assert.equal(await page.textContent('#editor-preview h2'), '读书');
  });
});
