import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildRecordingBundle } from '../../../web/src/recordings/recording_bundle.js';
import { memorySource } from './support.mjs';

const JPEG = Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4, 5, 6]);
const PNG = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 9, 9]);
const WEBP = new TextEncoder().encode('RIFF\0\0\0\0WEBPVP8 ');
const id = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const audio = (extra = {}) =>
  Object.assign(
    memorySource(Uint8Array.from([1, 2, 3]), { name: 'a.m4a', mime: 'audio/mp4' }),
    extra,
  );
const photo = (n, bytes = JPEG, mime = 'image/jpeg', extra = {}) =>
  Object.assign(memorySource(bytes, { name: `p${n}.jpg`, mime }), {
    id: id(n),
    offsetMs: 0,
    paused: false,
    ...extra,
  });

test('a bundle without photos is the prefix, the header and the recording', async () => {
  const bundle = await buildRecordingBundle({ audio: audio() });
  const header =
    '{"version":1,"audio":{"name":"a.m4a","mime":"audio/mp4","byteLength":3,"durationMs":null},"photos":[]}';
  assert.equal(header.length, 102);
  assert.equal(bundle.name, 'a.twr');
  assert.equal(bundle.mime, 'application/vnd.tarnwick.recording-bundle');
  assert.equal(bundle.byteLength, 8 + 102 + 3);
  const bytes = await bundle.read(0, bundle.byteLength);
  assert.equal(Buffer.from(bytes.subarray(0, 8)).toString('hex'), '5457523100000066');
  assert.equal(new TextDecoder().decode(bytes.subarray(8, 110)), header);
  assert.deepEqual([...bytes.subarray(110)], [1, 2, 3]);
});

test('one read spanning header, recording and a photo answers their bytes in order', async () => {
  const photos = [photo(1, JPEG), photo(2, PNG, 'image/png', { offsetMs: 400, paused: true })];
  const bundle = await buildRecordingBundle({ audio: audio({ durationMs: 500 }), photos });
  const headerLength = new DataView((await bundle.read(0, 8)).buffer).getUint32(4);
  const header = JSON.parse(new TextDecoder().decode(await bundle.read(8, 8 + headerLength)));
  assert.deepEqual(header.photos[1], {
    name: 'p2.jpg',
    mime: 'image/png',
    byteLength: 10,
    id: id(2),
    offsetMs: 400,
    paused: true,
  });
  assert.equal(header.audio.durationMs, 500);
  const audioAt = 8 + headerLength;
  for (const p of photos) p.reads.length = 0;
  const span = await bundle.read(audioAt - 2, audioAt + 3 + 4);
  assert.deepEqual([...span.subarray(2, 5)], [1, 2, 3]);
  assert.deepEqual([...span.subarray(5)], [...JPEG.subarray(0, 4)]);
  assert.equal(new TextDecoder().decode(span.subarray(0, 2)), ']}');
  assert.deepEqual(photos[1].reads, [], 'parts past the end of a read are not read');
  assert.equal(bundle.byteLength, audioAt + 3 + JPEG.length + PNG.length);
});

test('names: the last extension becomes twr', async () => {
  for (const [name, expected] of [
    ['会议.m4a', '会议.twr'],
    ['no-extension', 'no-extension.twr'],
    ['dir/a.b.ogg', 'a.b.twr'],
  ]) {
    assert.equal((await buildRecordingBundle({ audio: audio({ name }) })).name, expected);
  }
});

test('the audio type allows one parameter group', async () => {
  for (const [mime, accepted] of [
    ['audio/ogg;codecs=opus', true],
    ['AUDIO/WEBM; codecs="opus"', true],
    ['audio/WebM; codecs="opus"', true],
    ['application/octet-stream', true],
    ['audio/ogg; codecs=opus; rate=48000', false],
    ['video/webm', false],
    [`audio/${'x'.repeat(195)}`, false],
  ]) {
    const built = buildRecordingBundle({ audio: audio({ mime }) });
    if (accepted) await built;
    else await assert.rejects(built, { code: 'invalid_recording_bundle' }, mime);
  }
});

test('each refusal names its fault', async () => {
  const big = new Uint8Array(2_097_153);
  big.set(JPEG);
  const many = Array.from({ length: 21 }, (_, n) => photo(n));
  const cases = [
    ['21 photos', { photos: many }, 'recording_photo_limit', '每次录音最多附带 20 张照片'],
    ['a photo of 2,097,153 bytes', { photos: [photo(1, big)] }, 'invalid_recording_bundle'],
    [
      'a PNG declared as JPEG',
      { photos: [photo(1, PNG, 'image/jpeg')] },
      'invalid_recording_photo',
      '照片内容与格式不匹配',
    ],
    [
      'a WebP of 11 bytes',
      { photos: [photo(1, WEBP.slice(0, 11), 'image/webp')] },
      'invalid_recording_photo',
    ],
    ['a GIF', { photos: [photo(1, JPEG, 'image/gif')] }, 'invalid_recording_bundle'],
    ['two photos with one id', { photos: [photo(1), photo(1)] }, 'invalid_recording_bundle'],
    [
      'an id in capitals',
      {
        photos: [
          photo(1, JPEG, 'image/jpeg', { id: id(1).toUpperCase().replace('0000-4', 'ABCD-4') }),
        ],
      },
      'invalid_transfer_id',
      '文件编号无效',
    ],
    [
      'an offset after the duration',
      {
        audio: audio({ durationMs: 500 }),
        photos: [photo(1, JPEG, 'image/jpeg', { offsetMs: 501 })],
      },
      'invalid_recording_bundle',
    ],
    [
      'an offset past a day',
      { photos: [photo(1, JPEG, 'image/jpeg', { offsetMs: 86_400_001 })] },
      'invalid_recording_bundle',
    ],
    [
      'paused not a boolean',
      { photos: [photo(1, JPEG, 'image/jpeg', { paused: 1 })] },
      'invalid_recording_bundle',
    ],
    ['a fractional duration', { audio: audio({ durationMs: 1.5 }) }, 'invalid_recording_bundle'],
    ['an empty recording', { audio: memorySource(new Uint8Array()) }, 'invalid_recording_bundle'],
    [
      'a sum of 2,000,000,000',
      { audio: { ...audio(), byteLength: 1_999_999_990 } },
      'transfer_size_limit',
      '录音与照片合计需小于 2 GB',
    ],
  ];
  for (const [name, options, code, message] of cases) {
    await assert.rejects(
      buildRecordingBundle({ audio: audio(), ...options }),
      message ? { code, message } : { code },
      name,
    );
  }
  // With no known duration any offset within a day is taken; a WebP of 12 bytes is enough.
  await buildRecordingBundle({
    audio: audio(),
    photos: [
      photo(1, JPEG, 'image/jpeg', { offsetMs: 86_400_000 }),
      photo(2, WEBP.slice(0, 12), 'image/webp'),
    ],
  });
});

test('reads of the bundle are checked like any source read', async () => {
  const bundle = await buildRecordingBundle({ audio: audio() });
  for (const [start, end] of [
    [-1, 4],
    [4, 4],
    [0, bundle.byteLength + 1],
    [0.5, 2],
  ]) {
    await assert.rejects(bundle.read(start, end), {
      code: 'invalid_recording_range',
      message: '录音素材读取范围无效',
    });
  }
  const shrinking = await buildRecordingBundle({
    audio: audio({ read: async () => new Uint8Array(1) }),
  });
  await assert.rejects(shrinking.read(0, shrinking.byteLength), {
    code: 'recording_source_changed',
  });
});
