// The browser edition's recorder in Chromium with its fake microphone: a recording of three
// seconds reaches IndexedDB piece by piece and reads back as one WebM or Ogg file, and a
// transparent PNG photo becomes a JPEG of at most 2 MiB on white.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchChromium } from './support/chromium.mjs';
import { sourceDir, startStaticServer } from './support/static_server.mjs';

const PAGE =
  '<!doctype html><html lang="zh-CN"><head><link rel="icon" href="data:,"></head><body></body></html>';

let site;
let browser;
let page;
before(async () => {
  site = await startStaticServer(sourceDir, { pages: { '/': PAGE } });
  browser = await launchChromium({
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
  });
  page = await browser.context.newPage();
  await page.goto(`${site.origin}/`);
  await page.evaluate(async () => {
    const [{ createRecorder }, { webRecordingStore }, { prepareRecordingPhoto }] =
      await Promise.all(
        ['recorder', 'web_recording_store', 'recording_photo'].map(
          (name) => import(`/recordings/${name}.js`),
        ),
      );
    window.harness = {
      recorder: createRecorder(),
      store: webRecordingStore,
      prepareRecordingPhoto,
    };
  });
});
after(async () => {
  await browser?.close();
  await site?.close();
});

test('a recording of three seconds lands in IndexedDB and reads back as one audio file', async () => {
  const started = await page.evaluate(() => window.harness.recorder.start());
  assert.equal(started.status, 'recording');
  // Recorded time, not a wall-clock wait: the fake microphone delivers pieces as it runs.
  let recorded = false;
  for (let i = 0; i < 600 && !recorded; i += 1) {
    recorded = await page.evaluate(async () => {
      const { recorder, store } = window.harness;
      const status = await recorder.status();
      const stored = await store.get(status.recordingId);
      if (status.durationMs >= 3000 && stored.byteLength > 0) return true;
      await new Promise((resolve) => setTimeout(resolve, 100));
      return false;
    });
  }
  assert.ok(recorded, 'three seconds recorded');
  const result = await page.evaluate(async () => {
    const { recorder, store } = window.harness;
    const done = await recorder.stop();
    const stored = await store.get(done.recordingId);
    const source = await store.source(stored);
    const head = [...(await source.read(0, 4))];
    return {
      done,
      stored,
      byteLength: source.byteLength,
      mime: source.mime,
      name: source.name,
      head,
    };
  });
  assert.equal(result.done.status, 'completed', JSON.stringify(result.done));
  assert.deepEqual(result.stored, result.done);
  assert.ok(result.done.durationMs >= 3000, JSON.stringify(result.done));
  assert.equal(result.byteLength, result.done.byteLength);
  assert.match(result.name, /^录音-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.(webm|ogg)$/);
  const webm = [0x1a, 0x45, 0xdf, 0xa3];
  const ogg = [...'OggS'].map((c) => c.charCodeAt(0));
  assert.ok(
    [webm, ogg].some((signature) => signature.every((byte, i) => result.head[i] === byte)),
    `a WebM or Ogg file, not ${result.head}`,
  );
  // The draft takes a photo from the library: a transparent PNG becomes a JPEG on white.
  const photo = await page.evaluate(async (recordingId) => {
    const { store, prepareRecordingPhoto } = window.harness;
    const canvas = new OffscreenCanvas(3000, 2000);
    const context = canvas.getContext('2d');
    context.fillStyle = 'rgba(0, 0, 255, 1)';
    context.fillRect(0, 0, 100, 100);
    const png = await canvas.convertToBlob({ type: 'image/png' });
    const prepared = await prepareRecordingPhoto(
      new File([png], 'clear.png', { type: 'image/png' }),
      {
        recordingId,
        offsetMs: 1500,
        paused: false,
      },
    );
    await store.addPhoto(prepared, { allowDraft: true });
    const [kept] = await store.photos(recordingId);
    const bitmap = await createImageBitmap(kept.blob);
    const probe = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
    probe.drawImage(bitmap, 0, 0);
    const clear = [...probe.getImageData(1500, 1000, 1, 1).data];
    const blue = [...probe.getImageData(10, 10, 1, 1).data];
    const head = [...new Uint8Array(await kept.blob.slice(0, 3).arrayBuffer())];
    return {
      size: kept.blob.size,
      byteLength: kept.byteLength,
      type: kept.blob.type,
      width: bitmap.width,
      height: bitmap.height,
      clear,
      blue,
      head,
    };
  }, result.done.recordingId);
  assert.equal(photo.type, 'image/jpeg');
  assert.deepEqual(photo.head, [0xff, 0xd8, 0xff]);
  assert.ok(photo.size <= 2_097_152 && photo.size === photo.byteLength);
  assert.deepEqual([photo.width, photo.height], [2000, 1333]);
  assert.ok(
    photo.clear.slice(0, 3).every((channel) => channel >= 250),
    `white, not ${photo.clear}`,
  );
  assert.ok(photo.blue[2] >= 200 && photo.blue[0] <= 40, `the drawn part stays, not ${photo.blue}`);
});
