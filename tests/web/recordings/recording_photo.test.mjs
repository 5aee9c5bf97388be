import assert from 'node:assert/strict';
import { test } from 'node:test';

import { prepareRecordingPhoto } from '../../../web/src/recordings/recording_photo.js';

/** A decoder and canvas that record what was drawn and answer JPEGs of chosen sizes. */
function fakeImaging({ width, height, jpegSizes = [1000] }) {
  const log = { canvases: [], qualities: [], closed: 0, fills: [] };
  const bitmap = {
    width,
    height,
    close: () => {
      log.closed += 1;
    },
  };
  let encodes = 0;
  const environment = {
    decode: async () => bitmap,
    makeCanvas: (w, h) => {
      log.canvases.push([w, h]);
      return {
        getContext: () => ({
          set fillStyle(value) {
            log.fills.push(value);
          },
          fillRect: (...args) => log.fills.push(args),
          drawImage: (image, ...args) => log.fills.push(['draw', image === bitmap, ...args]),
        }),
        convertToBlob: async ({ type, quality }) => {
          assert.equal(type, 'image/jpeg');
          log.qualities.push(Number(quality.toFixed(2)));
          const size = jpegSizes[Math.min(encodes, jpegSizes.length - 1)];
          encodes += 1;
          return new Blob([new Uint8Array(size)], { type });
        },
      };
    },
    now: () => 77,
    randomUUID: () => '00000000-0000-4000-8000-000000000001',
  };
  return { log, environment };
}

const file = (size, type = 'image/png') => ({ size, type });
const details = {
  recordingId: '00000000-0000-4000-8000-00000000000a',
  offsetMs: 1234.6,
  paused: 1,
};

test('inputs: types, empty and 24 MiB; pixels up to 80 million', async () => {
  const cases = [
    ['25,165,824 bytes', file(25_165_824), { width: 8000, height: 10_000 }, null],
    [
      '25,165,825 bytes',
      file(25_165_825),
      { width: 10, height: 10 },
      '请选择小于 24 MB 的 JPEG、PNG 或 WebP 照片',
    ],
    ['empty', file(0), { width: 10, height: 10 }, '请选择小于 24 MB 的 JPEG、PNG 或 WebP 照片'],
    [
      'a GIF',
      file(10, 'image/gif'),
      { width: 10, height: 10 },
      '请选择小于 24 MB 的 JPEG、PNG 或 WebP 照片',
    ],
    ['no file', null, { width: 10, height: 10 }, '请选择小于 24 MB 的 JPEG、PNG 或 WebP 照片'],
    [
      '80,000,001 pixels',
      file(10),
      { width: 80_000_001, height: 1 },
      '照片尺寸过大，请降低相机分辨率',
    ],
    ['zero width', file(10), { width: 0, height: 10 }, '照片尺寸过大，请降低相机分辨率'],
  ];
  for (const [name, input, size, refusal] of cases) {
    const { log, environment } = fakeImaging(size);
    const prepared = prepareRecordingPhoto(input, details, environment);
    if (refusal === null) await prepared;
    else
      await assert.rejects(prepared, { code: 'recording_photo_invalid', message: refusal }, name);
    if (input?.size > 0 && input.size <= 25_165_824 && input.type !== 'image/gif')
      assert.equal(log.closed, 1, `${name}: bitmap released`);
  }
});

test('scaling: 2,000 px or less kept, larger brought to 2,000, each miss 0.8 smaller at lower quality', async () => {
  const kept = fakeImaging({ width: 2000, height: 1000 });
  const photo = await prepareRecordingPhoto(file(10), details, kept.environment);
  assert.deepEqual(kept.log.canvases, [[2000, 1000]]);
  assert.deepEqual(
    kept.log.fills.slice(0, 3),
    ['#ffffff', [0, 0, 2000, 1000], ['draw', true, 0, 0, 2000, 1000]],
    'white under the image',
  );
  assert.deepEqual(photo, {
    photoId: '00000000-0000-4000-8000-000000000001',
    recordingId: details.recordingId,
    name: '材料照片.jpg',
    mime: 'image/jpeg',
    byteLength: 1000,
    offsetMs: 1235,
    paused: true,
    capturedAt: 77,
    blob: photo.blob,
  });

  const large = fakeImaging({
    width: 4000,
    height: 3000,
    jpegSizes: [2_097_153, 2_097_153, 2_097_152],
  });
  assert.equal(
    (await prepareRecordingPhoto(file(10), { ...details, offsetMs: -5 }, large.environment))
      .offsetMs,
    0,
  );
  assert.deepEqual(large.log.canvases, [
    [2000, 1500],
    [1600, 1200],
    [1280, 960],
  ]);
  assert.deepEqual(large.log.qualities, [0.88, 0.82, 0.76]);

  const hopeless = fakeImaging({ width: 100, height: 100, jpegSizes: [3_000_000] });
  await assert.rejects(prepareRecordingPhoto(file(10), details, hopeless.environment), {
    code: 'recording_photo_too_large',
    message: '照片压缩失败，请重拍',
  });
  assert.deepEqual(hopeless.log.qualities, [0.88, 0.82, 0.76, 0.7, 0.64]);
  assert.equal(hopeless.log.closed, 1);
  const empty = fakeImaging({ width: 1, height: 1, jpegSizes: [0] });
  await assert.rejects(prepareRecordingPhoto(file(10), details, empty.environment), {
    code: 'recording_photo_too_large',
  });
});
