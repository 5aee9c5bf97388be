import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  createRecordingShortcutBridge,
  createRecordingShortcutHandler,
  createShortcutBridge,
  isValidShortcutRequest,
} from '../../../web/src/recordings/recording_shortcuts.js';
import { until, uuid } from './recorder_support.mjs';

const NOW = 1_800_000_000_000;
const request = (n, extra = {}) => ({
  requestId: uuid(n),
  action: 'start',
  recordingId: uuid(900),
  createdAt: NOW - 1_000,
  ...extra,
});

/** A bridge over a fake native side: `pending` is what peek answers. */
function bridgeFixture({ supported = true, handle = () => true, canHandle = () => true } = {}) {
  const f = {
    pending: null,
    calls: [],
    handled: [],
    timers: [],
    cleared: [],
    ackFailures: 0,
    peekHangs: false,
  };
  f.bridge = createRecordingShortcutBridge({
    supported,
    now: () => NOW,
    canHandle: () => canHandle(),
    bridgeTimeoutMs: 20,
    setIntervalImpl: (fn, ms) => {
      f.timers.push(ms);
      return f.timers.length;
    },
    clearIntervalImpl: (id) => f.cleared.push(id),
    call: async (command, body) => {
      f.calls.push(body === undefined ? [command] : [command, body]);
      if (command === 'native_recording_shortcut_peek') {
        if (f.peekHangs) return new Promise(() => {});
        return f.pending;
      }
      if (f.ackFailures > 0) {
        f.ackFailures -= 1;
        throw new Error('native_recording_unsupported');
      }
      return null;
    },
    handle: async (req) => {
      f.handled.push(req.requestId);
      return handle(req);
    },
  });
  f.acks = () =>
    f.calls.filter(([c]) => c === 'native_recording_shortcut_ack').map(([, b]) => b.requestId);
  return f;
}

test('the request rules at a given time', () => {
  const cases = [
    ['fresh', request(1), true],
    ['30 s old', request(1, { createdAt: NOW - 30_000 }), true],
    ['31 s old', request(1, { createdAt: NOW - 31_000 }), false],
    ['5 s ahead', request(1, { createdAt: NOW + 5_000 }), true],
    ['6 s ahead', request(1, { createdAt: NOW + 6_000 }), false],
    ['stop', request(1, { action: 'stop' }), true],
    ['pause', request(1, { action: 'pause' }), false],
    ['upper-case id', request(1, { requestId: uuid(1).replace('4000', '4ABC') }), false],
    ['fractional time', request(1, { createdAt: NOW - 0.5 }), false],
    ['zero time', request(1, { createdAt: 0 }), false],
    ['null', null, false],
  ];
  for (const [name, value, valid] of cases)
    assert.equal(isValidShortcutRequest(value, NOW), valid, name);
});

test('unsupported, as in our shell: no timer, no command', async () => {
  const f = bridgeFixture({ supported: false });
  f.pending = request(1);
  f.bridge.start();
  await f.bridge.tick();
  assert.deepEqual([f.timers, f.calls], [[], []]);
  assert.equal(createShortcutBridge, createRecordingShortcutBridge);
});

test('a fresh request is handled once and acknowledged; stale ones only acknowledged', async () => {
  const f = bridgeFixture();
  f.pending = request(1);
  f.bridge.start();
  f.bridge.start();
  assert.deepEqual(f.timers, [500], 'one timer of 500 ms');
  await until(() => f.acks().length === 1, 'the first tick, run at once');
  await f.bridge.tick();
  assert.deepEqual(f.handled, [uuid(1)]);
  assert.deepEqual(f.acks(), [uuid(1), uuid(1)]);
  for (const stale of [
    request(2, { createdAt: NOW - 31_000 }),
    request(3, { createdAt: NOW + 6_000 }),
  ]) {
    f.pending = stale;
    await f.bridge.tick();
  }
  assert.deepEqual(f.handled, [uuid(1)], 'nothing started for a stale request');
  assert.deepEqual(f.acks().slice(2), [uuid(2), uuid(3)]);
  f.pending = { ...request(4), requestId: 'not-an-id', createdAt: 0 };
  await f.bridge.tick();
  assert.equal(f.acks().length, 4, 'a request without a usable id cannot be acknowledged');
});

test('a request left pending comes back; a lost ack is acknowledged again without a second handling', async () => {
  let answer = false;
  const f = bridgeFixture({ handle: () => answer });
  f.pending = request(1);
  await f.bridge.tick();
  assert.deepEqual([f.handled.length, f.acks().length], [1, 0]);
  answer = true;
  f.ackFailures = 1;
  await f.bridge.tick();
  assert.deepEqual([f.handled.length, f.acks().length], [2, 1]);
  await f.bridge.tick();
  assert.deepEqual([f.handled.length, f.acks().length], [2, 2]);
});

test('the 33rd handled id pushes the oldest out of the remembered set', async () => {
  const f = bridgeFixture();
  for (let n = 1; n <= 33; n += 1) {
    f.pending = request(n);
    await f.bridge.tick();
  }
  assert.equal(f.handled.length, 33);
  f.pending = request(2);
  await f.bridge.tick();
  assert.equal(f.handled.length, 33, 'the 2nd is still remembered');
  f.pending = request(1);
  await f.bridge.tick();
  assert.equal(f.handled.length, 34, 'the 1st was forgotten');
});

test('timeouts, canHandle and stop end a tick without an acknowledgement', async () => {
  const f = bridgeFixture();
  f.peekHangs = true;
  await f.bridge.tick();
  f.peekHangs = false;
  f.pending = request(1);
  await f.bridge.tick();
  assert.deepEqual(f.acks(), [uuid(1)], 'the next tick runs after a timeout');

  let can = false;
  const g = bridgeFixture({ canHandle: () => can });
  g.pending = request(1);
  await g.bridge.tick();
  assert.equal(g.calls.length, 0);

  let stopDuring;
  const h = bridgeFixture({
    handle: () => {
      stopDuring();
      return true;
    },
  });
  stopDuring = () => h.bridge.stop();
  h.pending = request(1);
  await h.bridge.tick();
  assert.deepEqual(h.handled, [uuid(1)]);
  assert.deepEqual(h.acks(), [], 'a tick started before stop never acknowledges');
  h.bridge.start();
  await h.bridge.tick();
  assert.deepEqual([h.timers, h.handled.length], [[], 1], 'stopped for good');

  const timed = bridgeFixture();
  timed.bridge.start();
  timed.bridge.stop();
  assert.deepEqual(timed.cleared, [1]);
});

/** A handler over stubs: `recording` is the recorder's status, `entries` what lookup finds. */
function handlerFixture({
  recording = null,
  entries = {},
  startAnswer = true,
  stopAnswer = true,
} = {}) {
  const f = { log: [], busy: false };
  f.handler = createRecordingShortcutHandler({
    isBusy: () => f.busy,
    current: async () => recording,
    lookup: async (id) => entries[id] ?? null,
    start: async (id, requestId) => {
      f.log.push(['start', id, requestId]);
      return startAnswer;
    },
    stop: async (id) => {
      f.log.push(['stop', id]);
      return stopAnswer;
    },
    complete: async (entry) => f.log.push(['complete', entry.recordingId]),
    open: async () => f.log.push(['open']),
    now: () => NOW,
  });
  return f;
}

test('the handler: what each request means for the recorder', async () => {
  const REC = uuid(900);
  const other = { recordingId: uuid(901), status: 'recording' };
  const cases = [
    ['an extra key', {}, { ...request(1), extra: 1 }, true, []],
    ['a class instance', {}, Object.assign(Object.create({ x: 1 }), request(1)), true, []],
    ['31 s old', {}, request(1, { createdAt: NOW - 31_000 }), true, []],
    ['another recording is active', { recording: other }, request(1), true, []],
    [
      'stop while another is active',
      { recording: other },
      request(1, { action: 'stop' }),
      true,
      [],
    ],
    [
      'the same one is starting',
      { recording: { recordingId: REC, status: 'starting' } },
      request(1),
      false,
      [],
    ],
    [
      'the same one is stopping',
      { recording: { recordingId: REC, status: 'stopping' } },
      request(1, { action: 'stop' }),
      false,
      [],
    ],
    [
      'start while it records',
      { recording: { recordingId: REC, status: 'recording' } },
      request(1),
      true,
      [],
    ],
    [
      'stop while it records',
      { recording: { recordingId: REC, status: 'paused' } },
      request(1, { action: 'stop' }),
      true,
      [['open'], ['stop', REC]],
    ],
    [
      'stop refused',
      { recording: { recordingId: REC, status: 'recording' }, stopAnswer: false },
      request(1, { action: 'stop' }),
      false,
      [['open'], ['stop', REC]],
    ],
    [
      'start of a completed one',
      { entries: { [REC]: { recordingId: REC, status: 'completed' } } },
      request(1),
      true,
      [['open'], ['complete', REC]],
    ],
    [
      'start of an interrupted one',
      { entries: { [REC]: { recordingId: REC, status: 'interrupted' } } },
      request(1),
      true,
      [],
    ],
    ['stop with nothing to stop', {}, request(1, { action: 'stop' }), true, []],
    ['start', {}, request(1), true, [['open'], ['start', REC, uuid(1)]]],
    [
      'start refused',
      { startAnswer: false },
      request(1),
      false,
      [['open'], ['start', REC, uuid(1)]],
    ],
    [
      'a finished recording is not active',
      { recording: { recordingId: REC, status: 'completed' } },
      request(1),
      true,
      [['open'], ['start', REC, uuid(1)]],
    ],
  ];
  for (const [name, setup, req, expected, log] of cases) {
    const f = handlerFixture(setup);
    assert.equal(await f.handler.handle(req), expected, name);
    assert.deepEqual(f.log, log, name);
  }
});

test('the handler takes one request at a time and waits while busy', async () => {
  const f = handlerFixture();
  f.busy = true;
  assert.equal(await f.handler.handle(request(1)), false);
  f.busy = false;
  const first = f.handler.handle(request(1));
  assert.equal(await f.handler.handle(request(2)), false, 'a second while the first is handled');
  assert.equal(await first, true);
  assert.equal(await f.handler.handle(request(2)), true, 'the flag is cleared');
});
