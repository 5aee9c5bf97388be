import assert from 'node:assert/strict';
import { test } from 'node:test';

import { TransferError } from '../../../web/src/native/transfer_error.js';
import { createRecorder } from '../../../web/src/recordings/recorder.js';
import {
  FakeMediaRecorder,
  deferred,
  fakeMicrophone,
  freshStore,
  until,
  uuid,
} from './recorder_support.mjs';

const START = Date.UTC(2025, 2, 4, 5, 6, 7, 890);

/** A browser-path recorder over a fresh store, with clocks the test moves. */
function browserFixture({ store: given, factory } = {}) {
  const { store } = given ? { store: given } : freshStore({ factory });
  const mic = fakeMicrophone();
  const clock = { wall: START, mono: 1_000 };
  const published = [];
  FakeMediaRecorder.made.length = 0;
  const recorder = createRecorder({
    native: false,
    store,
    mediaDevices: mic,
    MediaRecorder: FakeMediaRecorder,
    now: () => clock.wall,
    monotonicNow: () => clock.mono,
    randomUUID: () => uuid(1),
  });
  recorder.subscribe((record) => published.push(record?.status));
  const media = () => FakeMediaRecorder.made.at(-1);
  return { store, mic, clock, published, recorder, media };
}

test('a recording: one-second pieces stored in order, paused time excluded, completed on stop', async () => {
  const f = browserFixture();
  f.recorder.subscribe(() => {
    throw new Error('a faulty subscriber');
  });
  const started = await f.recorder.start();
  assert.deepEqual(f.mic.requests, [
    { audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true }, video: false },
  ]);
  assert.deepEqual(f.media().options, {
    mimeType: 'audio/webm;codecs=opus',
    audioBitsPerSecond: 32_000,
  });
  assert.equal(f.media().slice, 1000);
  assert.deepEqual(started, {
    recordingId: uuid(1),
    status: 'recording',
    startedAt: START,
    endedAt: null,
    durationMs: 0,
    byteLength: 0,
    mime: 'audio/webm;codecs=opus',
    name: '录音-2025-03-04T05-06-07.webm',
  });
  assert.equal((await f.store.get(uuid(1))).status, 'recording');
  f.media().piece(3, 1);
  f.clock.mono += 1_000;
  f.media().piece(2, 2);
  await until(async () => (await f.store.get(uuid(1))).byteLength === 5, 'both pieces stored');

  assert.equal((await f.recorder.pause()).status, 'paused');
  f.clock.mono += 60_000;
  assert.equal((await f.recorder.pause()).status, 'paused', 'pause while paused changes nothing');
  assert.equal((await f.recorder.resume()).status, 'recording');
  assert.equal(
    (await f.recorder.resume()).status,
    'recording',
    'resume while recording changes nothing',
  );
  f.clock.mono += 500;
  assert.equal((await f.recorder.status()).durationMs, 1_500);
  f.clock.wall += 2_000;
  const done = await f.recorder.stop();
  assert.deepEqual(
    [done.status, done.byteLength, done.durationMs, done.endedAt],
    ['completed', 5, 1_500, START + 2_000],
  );
  assert.deepEqual(await f.store.get(uuid(1)), done);
  assert.deepEqual(f.published, [
    'starting',
    'recording',
    'paused',
    'paused',
    'recording',
    'recording',
    'completed',
  ]);
  assert.ok(f.mic.tracks.every((track) => track.stopped));
  const source = await f.store.source(done);
  assert.deepEqual([...(await source.read(0, 5))], [1, 1, 1, 2, 2]);
});

test('the chosen type decides the file extension', async () => {
  for (const [supported, mime, name] of [
    [['audio/ogg;codecs=opus'], 'audio/ogg;codecs=opus', '.ogg'],
    [['audio/mp4'], 'audio/mp4', '.m4a'],
    [[], 'audio/webm', '.webm'],
  ]) {
    FakeMediaRecorder.supported = new Set(supported);
    const f = browserFixture();
    const record = await f.recorder.start();
    assert.equal(record.mime, mime);
    assert.ok(record.name.endsWith(name), record.name);
    await f.recorder.cancel();
  }
  FakeMediaRecorder.supported = new Set(['audio/webm;codecs=opus']);
});

test('one recording at a time', async () => {
  const f = browserFixture();
  await f.recorder.start();
  await assert.rejects(f.recorder.start({ recordingId: uuid(2) }), {
    code: 'recording_active',
    message: '已有录音正在进行',
  });
  assert.equal((await f.recorder.status()).recordingId, uuid(1));
  assert.equal(FakeMediaRecorder.made.length, 1);
  assert.equal(f.media().state, 'recording');
  const held = deferred();
  const g = browserFixture();
  g.mic.held = held.promise;
  const first = g.recorder.start();
  await assert.rejects(
    g.recorder.start(),
    { code: 'recording_active' },
    'also while the first still starts',
  );
  held.resolve();
  assert.equal((await first).status, 'recording');
});

test('stop while the microphone is being asked for cancels the start; nothing is stored', async () => {
  const f = browserFixture();
  const held = deferred();
  f.mic.held = held.promise;
  const starting = f.recorder.start();
  await until(() => f.mic.requests.length === 1, 'the prompt');
  assert.equal((await f.recorder.stop()).status, 'starting');
  held.resolve();
  await assert.rejects(starting, { code: 'recording_cancelled', message: '录音启动已取消' });
  assert.equal((await f.recorder.status()).status, 'cancelled');
  assert.deepEqual(await f.store.list(), []);
  assert.ok(f.mic.tracks[0].stopped, 'the microphone is released');
  assert.equal(FakeMediaRecorder.made.length, 0);
});

test('start refusals: no recorder in the browser, the microphone refused', async () => {
  const f = browserFixture();
  const bare = createRecorder({
    native: false,
    store: f.store,
    mediaDevices: undefined,
    MediaRecorder: undefined,
  });
  await assert.rejects(bare.start(), {
    code: 'recording_unsupported',
    message: '此浏览器不支持录音，请使用安卓客户端或导入录音文件',
  });
  assert.equal((await bare.status()).status, 'interrupted');
  f.mic.answer = 'deny';
  await assert.rejects(f.recorder.start(), {
    code: 'recording_permission_denied',
    message: '未获得麦克风权限，请在系统设置中允许后重试',
  });
  assert.equal((await f.recorder.status()).status, 'interrupted');
  f.mic.answer = 'grant';
  assert.equal(
    (await f.recorder.start()).status,
    'recording',
    'a failed start leaves no capture behind',
  );
});

test('stopped before the first piece: interrupted, not completed', async () => {
  const f = browserFixture();
  await f.recorder.start();
  const stopped = await f.recorder.stop();
  assert.equal(stopped.status, 'interrupted');
  assert.equal((await f.store.get(uuid(1))).status, 'interrupted');
});

test('a stop during the first write ends the start with the finalised record', async () => {
  const { store } = freshStore();
  const gate = deferred();
  let puts = 0;
  const slow = {
    ...store,
    put: async (record) => {
      puts += 1;
      if (puts === 1) await gate.promise;
      return store.put(record);
    },
  };
  const f = browserFixture({ store: slow });
  const starting = f.recorder.start();
  await until(() => puts === 1, 'the first write');
  const stopping = f.recorder.stop();
  gate.resolve();
  const [started, stopped] = await Promise.all([starting, stopping]);
  assert.equal(started.status, 'interrupted');
  assert.deepEqual(stopped, started);
  assert.equal(f.media().state, 'inactive', 'the recorder never started');
});

test('16 MiB waiting for storage goes on; one byte more stops the recording', async () => {
  const { store } = freshStore();
  const gate = deferred();
  const slow = {
    ...store,
    append: async (...args) => {
      await gate.promise;
      return store.append(...args);
    },
  };
  const f = browserFixture({ store: slow });
  await f.recorder.start();
  f.media().piece(16_777_215, 1);
  f.media().piece(1, 2);
  assert.equal(f.media().state, 'recording');
  assert.equal((await f.recorder.status()).status, 'recording');
  f.media().piece(1, 3);
  assert.equal(f.media().state, 'inactive');
  assert.deepEqual(f.published.slice(-1), ['interrupted']);
  const current = await f.recorder.status();
  assert.deepEqual(
    [current.status, current.errorCode],
    ['interrupted', 'recording_storage_backpressure'],
  );
  gate.resolve();
  await until(async () => (await f.store.get(uuid(1)))?.endedAt !== null, 'the end stored');
  const stored = await f.store.get(uuid(1));
  assert.deepEqual(
    [stored.status, stored.errorCode, stored.byteLength],
    ['interrupted', 'recording_storage_backpressure', 16_777_217],
  );
});

test('cancel: final in the store, a late piece dropped, the stop promise cancelled', async () => {
  const f = browserFixture();
  await f.recorder.start();
  f.media().piece(4);
  await until(async () => (await f.store.get(uuid(1))).byteLength === 4);
  const media = f.media();
  const cancelling = f.recorder.cancel();
  media.piece(7);
  const cancelled = await cancelling;
  assert.deepEqual(
    [cancelled.status, cancelled.byteLength, cancelled.cancelledAt],
    ['cancelled', 0, START],
  );
  const stored = await f.store.get(uuid(1));
  assert.equal(stored.status, 'cancelled');
  assert.equal((await f.store.source(stored)).byteLength, 0);
  assert.equal(
    await f.recorder.cancel(uuid(7)).then((r) => r.status),
    'cancelled',
    'an unknown id is stored cancelled',
  );
  assert.equal(
    (await f.recorder.status()).recordingId,
    uuid(1),
    'the current record stays its own',
  );
  const fresh = browserFixture();
  assert.equal(await fresh.recorder.cancel(), null, 'nothing known: null');
});

test('a failed pause stops the recording and keeps what was stored', async () => {
  const { store } = freshStore();
  let failPuts = false;
  const flaky = {
    ...store,
    put: async (record) => {
      if (failPuts && record.status === 'paused') throw new Error('quota');
      return store.put(record);
    },
  };
  const f = browserFixture({ store: flaky });
  await f.recorder.start();
  f.media().piece(3);
  await until(async () => (await store.get(uuid(1))).byteLength === 3);
  failPuts = true;
  await assert.rejects(f.recorder.pause(), {
    code: 'recording_storage_failed',
    message: '录音状态未能保存，已停止并保留本地片段',
  });
  const stored = await store.get(uuid(1));
  assert.deepEqual([stored.status, stored.byteLength], ['interrupted', 3]);
});

test('after a reload the first list turns a running recording into interrupted; its pieces remain', async () => {
  const first = browserFixture();
  await first.recorder.start();
  first.media().piece(6);
  await until(async () => (await first.store.get(uuid(1))).byteLength === 6);
  // The page goes away mid-recording: a new recorder over the same database.
  const again = browserFixture({ store: first.store });
  const listed = await again.recorder.list();
  assert.deepEqual(
    listed.map((r) => r.status),
    ['interrupted'],
  );
  assert.equal((await again.store.get(uuid(1))).status, 'interrupted');
  assert.equal((await again.store.source(listed[0])).byteLength, 6);
  // The recorder's own running capture is left alone.
  const own = browserFixture();
  await own.recorder.start();
  assert.deepEqual(
    (await own.recorder.list()).map((r) => r.status),
    ['recording'],
  );
});

test('native path: one command per action; unsupported status and list leave no record', async () => {
  const calls = [];
  const answers = {
    native_recording_start: {
      recordingId: uuid(1),
      status: 'recording',
      startedAt: '2025-03-04T05:06:07.000Z',
      endedAt: '',
      handle: 'h',
    },
    native_recording_pause: { recordingId: uuid(1), status: 'paused', startedAt: 5, endedAt: null },
    native_recording_cancel: {
      recordingId: uuid(1),
      status: 'cancelled',
      startedAt: 5,
      endedAt: 9,
    },
  };
  const unsupported = new TransferError('本设备暂不支持应用内录音', 'native_recording_unsupported');
  const recorder = createRecorder({
    native: true,
    callNative: async (command, request) => {
      calls.push(request === undefined ? [command] : [command, request]);
      if (command in answers) return answers[command];
      throw unsupported;
    },
    randomUUID: () => uuid(1),
  });
  await assert.rejects(recorder.status(), unsupported);
  await assert.rejects(recorder.list(), unsupported);
  assert.equal(await recorder.cancel(), null);
  const started = await recorder.start({ shortcutRequestId: uuid(5) });
  assert.deepEqual(
    [started.startedAt, started.endedAt, started.handle],
    [Date.parse('2025-03-04T05:06:07.000Z'), null, 'h'],
  );
  assert.equal((await recorder.pause()).status, 'paused');
  assert.equal((await recorder.cancel()).status, 'cancelled');
  await assert.rejects(recorder.stop(), unsupported);
  assert.equal((await recorder.cancel(uuid(1))).status, 'cancelled');
  assert.deepEqual(calls, [
    ['native_recording_status'],
    ['native_recording_list'],
    ['native_recording_start', { recordingId: uuid(1), shortcutRequestId: uuid(5) }],
    ['native_recording_pause'],
    ['native_recording_cancel', { recordingId: uuid(1) }],
    ['native_recording_stop'],
    ['native_recording_cancel', { recordingId: uuid(1) }],
  ]);

  const failing = createRecorder({
    native: true,
    callNative: async () => {
      throw unsupported;
    },
  });
  const seen = [];
  failing.subscribe((r) => seen.push(r?.status));
  await assert.rejects(failing.start({ recordingId: uuid(3) }), unsupported);
  assert.deepEqual(seen, ['starting', 'interrupted']);
});
