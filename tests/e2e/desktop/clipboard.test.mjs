// Copies to the system clipboard as a user makes them in the desktop app: real clicks and keys
// through the X server, and the X clipboard read back with xclip. Both copies write only after
// waiting for storage (the saved configuration read again, the pending save of the note), which
// is when the web view refuses a page's own clipboard write.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { EditorText } from '../../../web/src/editor/editor_texts.js';
import { NoteExportText } from '../../../web/src/note_export/note_exporter.js';
import { AiAccessText } from '../../../web/src/settings/ai_access_card.js';
import { startTestServer } from '../../server/test_server.mjs';
import { launchApp } from './support/app.mjs';
import { closeFirstStartSettings } from './support/page_input.mjs';
import { configureSync, loadDatabase } from './support/sync_device.mjs';
import { waitFor } from './support/webdriver.mjs';
import { focusAppWindow } from './support/window_closer.mjs';

const run = promisify(execFile);
const TOKEN = 'clipboard-token-0123456789abcdefghijklmnop';
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';

/** The X clipboard's text, or null while nobody holds it. */
async function clipboardText() {
  try {
    return (await run('xclip', ['-selection', 'clipboard', '-o'])).stdout;
  } catch {
    return null;
  }
}

let server;
let app;
let window;
before(async () => {
  server = await startTestServer({ tokens: [TOKEN] });
  app = await launchApp();
  await closeFirstStartSettings(app.session);
  await loadDatabase(app.session);
  await configureSync(app.session, { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY });
  window = await focusAppWindow();
});
after(async () => {
  await app?.close();
  await server?.close();
});

const script = (body, args = []) => app.session.executeScript(body, args);
const press = (...keys) => run('xdotool', ['key', '--clearmodifiers', ...keys]);
/** The middle of `selector`'s box, scrolled into view; the web view fills the window. */
async function centreOf(selector) {
  return script(
    `const node = document.querySelector(arguments[0]);
     node.scrollIntoView({ block: 'center' });
     const box = node.getBoundingClientRect();
     return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];`,
    [selector],
  );
}
// X handles requests in order, so each click lands where the pointer was moved.
const clickArgs = ([x, y]) => ['mousemove', '--window', window, String(x), String(y), 'click', '1'];
const click = async (selector) => run('xdotool', clickArgs(await centreOf(selector)));

describe('copying the access configuration', () => {
  test('after the warning the clipboard holds exactly the saved configuration', async () => {
    await click('#settings-button');
    await waitFor(
      () => script("return document.getElementById('server-token').value === arguments[0]", [TOKEN]),
      { what: 'the settings with the saved configuration' },
    );
    await click('#copy-ai-config');
    const warning = await waitFor(
      () => app.session.command('GET', '/alert/text').catch(() => null),
      { what: 'the warning' },
    );
    assert.equal(warning, AiAccessText.warning);
    await press('Return');
    const status = () => script("return document.getElementById('ai-access-status').textContent");
    await waitFor(async () => (await status()) !== '', { timeoutMs: 30_000, what: 'the status line' });
    assert.equal(await status(), AiAccessText.copied);
    assert.equal(
      await clipboardText(),
      `{"serverUrl":${JSON.stringify(server.url)},"serverToken":"${TOKEN}","vaultKey":"${KEY}"}`,
    );
  });
});

describe('复制正文 of the share sheet', () => {
  test('right after typing it copies the body as typed', async () => {
    await click('#close-settings');
    await waitFor(() => script("return document.getElementById('settings-overlay').hidden"), {
      what: 'the settings to close',
    });
    await click('#new-note');
    await waitFor(() => script("return document.activeElement?.id === 'editor'"), {
      what: 'the editor',
    });
    const editorText = () => script("return document.getElementById('editor').value");
    await run('xdotool', ['type', '--delay', '20', 'Copied right after typing']);
    await waitFor(async () => (await editorText()) === 'Copied right after typing', {
      what: 'the typed text',
    });

    // Where the sheet's copy button sits, seen once with the sheet open.
    const sheetOpen = () => script("return document.getElementById('note-share-dialog').open");
    await click('#share-note');
    await waitFor(sheetOpen, { what: 'the share sheet' });
    const copyAt = await centreOf('#share-copy');
    await press('Escape');
    await waitFor(async () => !(await sheetOpen()), { what: 'the share sheet to close' });
    await script(`const editor = document.getElementById('editor');
      editor.focus();
      editor.setSelectionRange(editor.value.length, editor.value.length);`);
    const shareAt = await centreOf('#share-note');
    await script("document.getElementById('toast').textContent = ''");

    // The last key and both clicks in one go: the note's save is still due when the copy starts.
    const keyAndClicks = ['key', '--clearmodifiers', 'exclam', ...clickArgs(shareAt), ...clickArgs(copyAt)];
    await run('xdotool', keyAndClicks);
    const toast = () => script("return document.getElementById('toast').textContent");
    // Other toasts (of the sync) may come first; the copy ends with one of these two.
    await waitFor(async () => [NoteExportText.copied, EditorText.shareFailed].includes(await toast()), {
      timeoutMs: 30_000,
      what: 'the toast of the copy',
    });
    assert.equal(await toast(), NoteExportText.copied);
    assert.equal(await clipboardText(), 'Copied right after typing!');
  });
});
