// A user of the browser edition records from the built page in Chromium with its fake
// microphone, against the loopback relay: "开始录音" asks for the microphone and runs the dock and
// the timer; pause and resume; stop seals and uploads the recording, which the list then shows.
// A recording with photos travels as one recording bundle. A reload during a recording leaves it
// interrupted, and "导出本机录音" gives the stored audio byte-exact.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, afterEach, before, beforeEach, test } from 'node:test';

import { downloadTransfer } from '../../../web/src/relay/browser_download.js';
import { startTestServer } from '../../server/test_server.mjs';
import { launchChromium } from './support/chromium.mjs';
import { openAppWithMeta } from './support/page_database.mjs';
import { startStaticServer } from './support/static_server.mjs';
import { watchStatus } from './support/status_history.mjs';

const TOKEN = 'relay-token';
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const BLANK = '<!doctype html><link rel="icon" href="data:,"><title>blank</title>';

let site;
let server;
let profile;
let page;
before(async () => {
  site = await startStaticServer(undefined, { pages: { '/blank': BLANK } });
});
after(() => site?.close());
beforeEach(async () => {
  server = await startTestServer({ tokens: [TOKEN] });
  profile = await launchChromium({
    acceptDownloads: true,
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
  });
  page = await profile.context.newPage();
  const meta = { deviceId: 'device-a', serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY };
  await openAppWithMeta(page, site.origin, meta);
  await page.locator('#open-recordings:not([disabled])').waitFor();
});
afterEach(async () => {
  await profile?.close();
  await server?.close();
});

const card = (id) => page.locator(`article[data-transfer-id="${id}"]`);
const consoleIn = (state) => page.locator(`#recording-console[data-recording-state="${state}"]`);

/** Polls the page (an async check) until it answers a truthy value. */
async function pageUntil(check, argument) {
  for (;;) {
    const value = await page.evaluate(check, argument);
    if (value) return value;
  }
}

/** The stored audio of a recording, read straight from the page's IndexedDB. */
function storedAudio(recordingId) {
  return page.evaluate(async (id) => {
    const db = await new Promise((resolve, reject) => {
      const request = indexedDB.open('tarnwick-transfers');
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    const pieces = await new Promise((resolve, reject) => {
      const request = db
        .transaction('audio')
        .objectStore('audio')
        .index('recordingId')
        .getAll(IDBKeyRange.only(id));
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    db.close();
    pieces.sort((a, b) => a.index - b.index);
    const bytes = new Uint8Array(await new Blob(pieces.map((piece) => piece.blob)).arrayBuffer());
    return Array.from(bytes);
  }, recordingId);
}

/** The recording's id once the recorder stored some audio of it. */
function recordingWithAudio(minimumMs) {
  return pageUntil(async (ms) => {
    const db = await new Promise((resolve) => {
      const request = indexedDB.open('tarnwick-transfers');
      request.onsuccess = () => resolve(request.result);
    });
    const all = await new Promise((resolve) => {
      const request = db.transaction('recordings').objectStore('recordings').getAll();
      request.onsuccess = () => resolve(request.result);
    });
    db.close();
    const running = all.find(
      (record) => record.status === 'recording' && record.byteLength > 0 && record.durationMs >= ms,
    );
    if (running) return running.recordingId;
    await new Promise((resolve) => setTimeout(resolve, 100));
    return null;
  }, minimumMs);
}

async function relayBytes(id) {
  const config = { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY };
  const parts = [];
  await downloadTransfer({ id, config, writeChunk: async (plain) => parts.push(plain) });
  return Buffer.concat(parts.map((part) => Buffer.from(part)));
}

test('"开始录音" records with the dock and the timer; stop uploads the recording', async () => {
  await page.locator('#open-recordings').click();
  await page.locator('#utility-dialog[open]').waitFor();
  await consoleIn('recording').waitFor();
  // The dock stays hidden behind the open dialog and shows once it closes.
  assert.equal(await page.locator('#recording-dock').isHidden(), true);
  const id = await recordingWithAudio(1500);
  await page.locator('#recording-timer', { hasText: /^00:0[1-9]$/ }).waitFor();
  await page.locator('#close-utility').click();
  await page.locator('#recording-dock:not([hidden])').waitFor();
  await page.locator('#recording-dock-status', { hasText: '正在录音' }).waitFor();

  await page.locator('#recording-dock-toggle').click();
  await page.locator('#recording-dock[data-recording-state="paused"]').waitFor();
  await page.locator('#record-entry-label', { hasText: '继续' }).waitFor();
  await page.locator('#open-recordings').click();
  await page.locator('#recording-dock[data-recording-state="recording"]').waitFor();

  await page.locator('#record-entry-stop').click();
  await page.locator('#utility-dialog[open]').waitFor();
  await consoleIn('idle').waitFor();
  // Sealed, uploaded and listed with its processing status.
  await card(id).locator('.transfer-card-meta', { hasText: '等待 Mac 处理' }).waitFor();
  assert.equal(await page.locator('#recording-dock').isHidden(), true);

  const uploaded = await relayBytes(id);
  assert.ok(uploaded.equals(Buffer.from(await storedAudio(id))), 'the uploaded audio is stored');
});

/** An image the page draws, as a file the user would pick. */
async function drawnImage(type, width, color) {
  const bytes = await page.evaluate(
    async ([kind, size, fill]) => {
      const canvas = new OffscreenCanvas(size, 30);
      const context = canvas.getContext('2d');
      context.fillStyle = fill;
      context.fillRect(0, 0, size, 30);
      const blob = await canvas.convertToBlob({ type: kind });
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    },
    [type, width, color],
  );
  return Buffer.from(bytes);
}

/** Takes one photo through the console button and the browser's file chooser. */
async function takePhoto(button, file) {
  const chooser = page.waitForEvent('filechooser');
  await page.locator(button).click();
  await (await chooser).setFiles(file);
}

/** The recording's stored record and photos, in photo-id order. */
function storedRecording(recordingId) {
  return page.evaluate(async (id) => {
    const db = await new Promise((resolve) => {
      const request = indexedDB.open('tarnwick-transfers');
      request.onsuccess = () => resolve(request.result);
    });
    const ask = (store, query, index) =>
      new Promise((resolve) => {
        const source = db.transaction(store).objectStore(store);
        const request = index
          ? source.index(index).getAll(IDBKeyRange.only(query))
          : source.get(query);
        request.onsuccess = () => resolve(request.result);
      });
    const record = await ask('recordings', id);
    const photos = await ask('photos', id, 'recordingId');
    db.close();
    const withBytes = [];
    for (const photo of photos) {
      const { blob, ...fields } = photo;
      withBytes.push({ ...fields, bytes: Array.from(new Uint8Array(await blob.arrayBuffer())) });
    }
    return { record, photos: withBytes };
  }, recordingId);
}

test('a recording with two photos is uploaded as one recording bundle', async () => {
  await page.locator('#open-recordings').click();
  const id = await recordingWithAudio(500);
  // The camera asks for the rear camera; both inputs take JPEG, PNG and WebP.
  assert.equal(await page.locator('#recording-photo-input').getAttribute('capture'), 'environment');
  for (const input of ['#recording-photo-input', '#recording-album-input']) {
    assert.equal(
      await page.locator(input).getAttribute('accept'),
      'image/jpeg,image/png,image/webp',
    );
  }
  const png = await drawnImage('image/png', 40, '#c00');
  await takePhoto('#recording-photo', { name: 'board.png', mimeType: 'image/png', buffer: png });
  await page.locator('#recording-photos .recording-photo-card').first().waitFor();
  await page.locator('#recording-pause').click();
  await consoleIn('paused').waitFor();
  const webp = await drawnImage('image/webp', 50, '#00c');
  await takePhoto('#recording-album', { name: 'page.webp', mimeType: 'image/webp', buffer: webp });
  await page.locator('#recording-photos .recording-photo-card:nth-child(2)').waitFor();
  // A third photo, deleted from the strip, does not travel.
  const photoIds = () =>
    page
      .locator('#recording-photos .recording-photo-card')
      .evaluateAll((cards) => cards.map((card) => card.dataset.photoId));
  const kept = await photoIds();
  const jpeg = await drawnImage('image/jpeg', 60, '#0c0');
  await takePhoto('#recording-album', { name: 'extra.jpg', mimeType: 'image/jpeg', buffer: jpeg });
  await page.locator('#recording-photos .recording-photo-card:nth-child(3)').waitFor();
  const extra = (await photoIds()).find((photoId) => !kept.includes(photoId));
  await page.locator(`[data-photo-id="${extra}"] button`, { hasText: '删除' }).click();
  await page.locator(`[data-photo-id="${extra}"]`).waitFor({ state: 'detached' });
  assert.deepEqual((await photoIds()).sort(), [...kept].sort());
  await page.locator('#recording-pause:not([disabled])').click();
  await consoleIn('recording').waitFor();
  await page.locator('#recording-stop:not([disabled])').click();
  await card(id).locator('.transfer-card-meta', { hasText: '等待 Mac 处理' }).waitFor();

  const bundle = await relayBytes(id);
  const audio = Buffer.from(await storedAudio(id));
  assert.equal(bundle.subarray(0, 4).toString('latin1'), 'TWR1');
  const headerLength = bundle.readUInt32BE(4);
  const header = JSON.parse(bundle.subarray(8, 8 + headerLength).toString('utf8'));
  const { record: stored, photos } = await storedRecording(id);
  assert.equal(photos.length, 2);
  // The camera photo was taken while recording, the library photo while paused; both JPEG now.
  assert.deepEqual(
    [...photos].sort((a, b) => a.offsetMs - b.offsetMs).map((photo) => photo.paused),
    [false, true],
  );
  assert.ok(photos.every((photo) => photo.mime === 'image/jpeg' && photo.bytes[0] === 0xff));
  assert.deepEqual(header, {
    version: 1,
    audio: {
      name: stored.name,
      mime: stored.mime,
      byteLength: audio.length,
      durationMs: stored.durationMs,
    },
    photos: photos.map((photo) => ({
      name: '材料照片.jpg',
      mime: 'image/jpeg',
      byteLength: photo.bytes.length,
      id: photo.photoId,
      offsetMs: photo.offsetMs,
      paused: photo.paused,
    })),
  });
  // Keys in the fixed order, written without whitespace.
  assert.equal(bundle.subarray(8, 8 + headerLength).toString('utf8'), JSON.stringify(header));
  let offset = 8 + headerLength;
  assert.ok(bundle.subarray(offset, offset + audio.length).equals(audio), 'the audio follows');
  offset += audio.length;
  for (const photo of photos) {
    const bytes = Buffer.from(photo.bytes);
    assert.ok(bundle.subarray(offset, offset + bytes.length).equals(bytes), 'each photo in order');
    offset += bytes.length;
  }
  assert.equal(offset, bundle.length);
  const name = await card(id).locator('h4').textContent();
  assert.match(name, /^录音-.*\.twr$/);
});

test('a reload during a recording leaves it interrupted, and its audio exports byte-exact', async () => {
  await page.locator('#open-recordings').click();
  const id = await recordingWithAudio(1500);
  await page.reload();
  await page.locator('#open-transfers:not([disabled])').waitFor();
  await page.locator('#open-transfers').click();
  await page.locator('[data-utility-view="recording"]').click();
  await card(id)
    .locator('.transfer-card-meta', { hasText: '录音曾中断，原文件已保留，请先核对' })
    .waitFor();
  const downloading = page.waitForEvent('download', { timeout: 0 });
  await card(id).locator('button', { hasText: '导出本机录音' }).click();
  const file = await downloading;
  const exported = await readFile(await file.path());
  assert.ok(exported.length > 0);
  assert.ok(exported.equals(Buffer.from(await storedAudio(id))), 'byte-exact');
  assert.match(file.suggestedFilename(), /^录音-.*\.(webm|ogg)$/);
  // Still a local recording: it can be submitted.
  await card(id).locator('button', { hasText: '上传并整理' }).click();
  await card(id).locator('.transfer-card-meta', { hasText: '等待 Mac 处理' }).waitFor();
  assert.ok((await relayBytes(id)).equals(exported), 'the submitted audio is the exported one');
});

/** Stores a copy of a recording's audio and photos under a new recording id, as a draft. */
function copyAsDraft(fromId, toId) {
  return page.evaluate(
    async ([from, to]) => {
      const db = await new Promise((resolve) => {
        const request = indexedDB.open('tarnwick-transfers');
        request.onsuccess = () => resolve(request.result);
      });
      const ask = (store, query, index) =>
        new Promise((resolve) => {
          const source = db.transaction(store).objectStore(store);
          const request = index
            ? source.index(index).getAll(IDBKeyRange.only(query))
            : source.get(query);
          request.onsuccess = () => resolve(request.result);
        });
      const recording = await ask('recordings', from);
      const pieces = await ask('audio', from, 'recordingId');
      const photos = await ask('photos', from, 'recordingId');
      const uploaded = await ask('records', from);
      const stores = ['recordings', 'audio', 'photos', 'records'];
      const write = db.transaction(stores, 'readwrite');
      write.objectStore('recordings').put({ ...recording, recordingId: to });
      for (const piece of pieces) write.objectStore('audio').put({ ...piece, id: to });
      for (const photo of photos) {
        write
          .objectStore('photos')
          .put({ ...photo, photoId: crypto.randomUUID(), recordingId: to });
      }
      write.objectStore('records').put({
        id: to,
        kind: 'recording',
        localState: 'draft',
        autoSubmitOnStop: false,
        sourceRecordingId: to,
        vaultId: uploaded.vaultId,
        destination: uploaded.destination,
        createdAt: Date.now(),
        byteLength: recording.byteLength,
        metadata: { name: recording.name, mime: recording.mime, durationMs: recording.durationMs },
      });
      await new Promise((resolve, reject) => {
        write.oncomplete = resolve;
        write.onerror = () => reject(write.error);
      });
      db.close();
    },
    [fromId, toId],
  );
}

test('a draft shows its photos; sent as a duplicate, its unmerged photos stay until deleted', async () => {
  await page.locator('#open-recordings').click();
  const first = await recordingWithAudio(500);
  const png = await drawnImage('image/png', 40, '#c00');
  await takePhoto('#recording-photo', { name: 'board.png', mimeType: 'image/png', buffer: png });
  await page.locator('#recording-photos .recording-photo-card').first().waitFor();
  await page.locator('#recording-stop:not([disabled])').click();
  await card(first).locator('.transfer-card-meta', { hasText: '等待 Mac 处理' }).waitFor();
  // The same audio with a photo again, as a draft of its own.
  const copy = '61111111-2222-4333-8444-555555555555';
  await copyAsDraft(first, copy);
  await page.reload();
  await page.locator('#open-transfers:not([disabled])').waitFor();
  await page.locator('#open-transfers').click();
  await page.locator('[data-utility-view="recording"]').click();
  const strip = page.locator('#recording-photos .recording-photo-card');
  const button = (text) => card(copy).locator('button', { hasText: text });

  await button('查看材料照片').click();
  await strip.first().waitFor();
  assert.equal(await strip.count(), 1);
  assert.equal(await strip.locator('button', { hasText: '删除' }).count(), 1);

  const status = await watchStatus(page);
  await button('整理成笔记').click();
  await status.shown(
    '发现相同录音，已复用原任务，不会再次调用 AI 或生成另一篇笔记。' +
      '本次照片没有自动合并到原任务，本机副本暂时保留。',
  );
  await button('删除未合并素材').waitFor();
  assert.equal(await button('删除本次副本').count(), 0);
  await button('查看未合并照片').click();
  await strip.first().waitFor();
  assert.equal(await strip.locator('button').count(), 0, 'sent photos are only shown');

  await button('删除未合并素材').click();
  await page.locator('dialog.confirm-dialog[open] .confirm-dialog-accept').click();
  await card(copy).waitFor({ state: 'detached' });
  const { record, photos } = await storedRecording(copy);
  assert.equal(record?.status ?? 'cancelled', 'cancelled');
  assert.deepEqual(photos, []);
  assert.deepEqual(await storedAudio(copy), []);
});
