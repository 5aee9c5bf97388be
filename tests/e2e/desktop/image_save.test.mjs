// Saving a note's image from the viewer in the desktop app, as a user does it: the save dialog
// (scripted) chooses where, the file holds the image's exact bytes, and the staged cache file
// is gone afterwards; a dismissed dialog and a staged file that cannot be discarded at once
// show their own texts.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { cancel, choose } from '../../support/dialog_script.mjs';
import { launchAppWithDialogs, userFileModes } from './support/app_with_dialogs.mjs';
import { execute, newNote, reloadPage, saveNotes } from './support/sync_device.mjs';
import { waitFor } from './support/webdriver.mjs';

const IMAGE_ID = '00000000-0000-4000-8000-000000000042';

let native;
let dialogs;
let app;
let staged;
let pngBytes;
before(async () => {
  native = await launchAppWithDialogs();
  ({ app, dialogs, staged } = native);
  const png = await app.session.executeAsyncScript(`const [done] = arguments;
    const canvas = document.createElement('canvas');
    canvas.width = 4;
    canvas.height = 3;
    canvas.getContext('2d').fillRect(0, 0, 4, 3);
    done(canvas.toDataURL('image/png').split(',')[1]);`);
  pngBytes = Buffer.from(png, 'base64');
  const record = {
    id: IMAGE_ID,
    name: '假期.png',
    mime: 'image/png',
    byteLength: pngBytes.length,
    dataBase64: png,
    createdAt: 1000,
    encryptedEnvelope: null,
    encryptedFor: null,
    uploadedFor: null,
  };
  await execute(app.session, 'INSERT INTO attachments (id, record_json) VALUES ($1, $2)', [IMAGE_ID, JSON.stringify(record)]);
  await saveNotes(app.session, [newNote('note-with-image', `旅行\n![假期.png](attachment:${IMAGE_ID})`, 2000)]);
  await reloadPage(app.session);
});
after(() => native?.close());

const click = (selector) =>
  app.session.executeScript('const node = document.querySelector(arguments[0]); if (!node) return false; node.click(); return true;', [selector]);
const text = (selector) => app.session.executeScript('return document.querySelector(arguments[0])?.textContent ?? null;', [selector]);
const waitForText = (selector, expected) =>
  waitFor(async () => (await text(selector)) === expected, { timeoutMs: 30_000, what: `"${expected}"` });

test('the viewer saves the exact bytes, reports a cancel and cleans a pinned staged file', async () => {
  await waitFor(() => click('.note-row'), { what: 'the note in the list' });
  await waitFor(() => click(`.attachment-card[data-attachment-id="${IMAGE_ID}"][data-state="ready"] .attachment-thumbnail`), {
    timeoutMs: 30_000,
    what: 'the ready image card',
  });
  await waitFor(() => app.session.executeScript("return document.getElementById('image-viewer').open;"), { what: 'the viewer' });

  const target = join(app.data.home, '假期.png');
  dialogs.queue(choose(target));
  assert.ok(await click('.image-viewer-save'));
  await waitForText('.image-viewer-status', '原图已保存到你选择的位置。');
  assert.deepEqual(await readFile(target), pngBytes);
  const [mode, userMode] = await userFileModes(target);
  assert.equal(mode, userMode, 'the saved image has the modes of a file the user made');
  assert.equal(dialogs.log.at(-1).title, '保存图片（请选择新文件名）');
  assert.equal(dialogs.log.at(-1).proposedName, '假期.png');
  assert.deepEqual(await staged(), []);

  dialogs.queue(cancel());
  assert.ok(await click('.image-viewer-save'));
  await waitForText('.image-viewer-status', '已取消保存，原图仍保留。');
  assert.deepEqual(await staged(), []);

  // The dialog is held open while the staged file gets a relay pin, so its discard fails.
  assert.ok(await click('.image-viewer-save'));
  const unpin = await native.pinHeldFile();
  await dialogs.release(cancel());
  await waitForText('.image-viewer-save', '清理临时缓存');
  await unpin();
  assert.ok(await click('.image-viewer-save'));
  await waitForText('.image-viewer-status', '本机临时缓存已清理，可以重新保存图片。');
  assert.deepEqual(await staged(), []);
});
