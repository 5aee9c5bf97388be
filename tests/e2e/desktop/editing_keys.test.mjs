// The platform's undo and redo keys in the editor, pressed as real keys through the X server:
// WebDriver's key actions reach only the page, never the window's own key handling.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { describe, test } from 'node:test';
import { promisify } from 'node:util';

import { launchApp } from './support/app.mjs';
import { openNewNote, pointerClick } from './support/page_input.mjs';
import { waitFor } from './support/webdriver.mjs';
import { focusAppWindow } from './support/window_closer.mjs';

const run = promisify(execFile);

describe('undo and redo keys', { timeout: 360_000 }, () => {
  test('Ctrl+Z, Ctrl+Shift+Z and Ctrl+Y undo and redo typing and the toolbar', async (t) => {
    const app = await launchApp();
    t.after(() => app.close());
    const { session } = app;
    await openNewNote(session);
    await focusAppWindow();

    const editorText = () =>
      session.executeScript("return document.getElementById('editor').value");
    const expectText = (text, what) =>
      waitFor(async () => (await editorText()) === text, {
        what: `${what}: ${JSON.stringify(text)}`,
      });
    const press = (keys) => run('xdotool', ['key', '--clearmodifiers', keys]);

    await run('xdotool', ['type', '--delay', '20', 'undo me']);
    await expectText('undo me', 'the typed text');

    await press('ctrl+z');
    await expectText('', 'the typing undone');
    await press('ctrl+shift+z');
    await expectText('undo me', 'the typing redone with Ctrl+Shift+Z');
    await press('ctrl+z');
    await expectText('', 'the typing undone again');
    await press('ctrl+y');
    await expectText('undo me', 'the typing redone with Ctrl+Y');

    // One undo takes back the toolbar's change, and only that.
    await pointerClick(session, '#format-quote');
    await expectText('> undo me', 'the quote from the toolbar');
    await press('ctrl+z');
    await expectText('undo me', "the toolbar's change undone");
    await press('ctrl+y');
    await expectText('> undo me', "the toolbar's change redone");
    assert.equal(await session.executeScript('return document.activeElement?.id'), 'editor');
  });
});
