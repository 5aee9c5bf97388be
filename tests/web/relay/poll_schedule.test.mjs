// The scope guard and the relay poll schedule over injected clocks, the work level and the list
// signature.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  classifyTransferWork,
  createScopeGuard,
  createTransferPollSchedule,
  remoteListSignature,
  transferListSignature,
  transferPollIntervals,
} from '../../../web/src/relay/poll_schedule.js';

function clock(start = 1_000_000) {
  const c = { t: start };
  c.now = () => c.t;
  return c;
}

describe('scope guard', () => {
  test('an import of an older generation is stopped', () => {
    const guard = createScopeGuard({ now: () => 5, monotonicNow: () => 0 });
    const captured = guard.capture();
    guard.assert(captured);
    guard.invalidate();
    assert.throws(() => guard.assert(captured), {
      name: 'TransferError',
      code: 'transfer_scope_changed',
      message: '同步空间已切换，请在当前空间重新选择或拖入文件',
    });
    guard.assert(guard.capture());
  });

  test('ticket boundaries, also after the wall clock was set back', () => {
    const wall = clock(100_000);
    const mono = clock(50);
    const guard = createScopeGuard({ now: wall.now, monotonicNow: mono.now });
    wall.t = 200_000;
    const cases = [
      [100_000, false],
      [100_001, true],
      [200_000, true],
      [200_001, false],
      [150_000.5, false],
      ['150000', false],
      [undefined, false],
    ];
    for (const [createdAt, expected] of cases) {
      assert.equal(guard.acceptsTicket({ createdAt }), expected, String(createdAt));
    }
    // The clock goes back an hour; 30 s of monotonic time have passed since creation.
    mono.t = 30_050;
    wall.t = 200_000 - 3_600_000;
    guard.invalidate();
    wall.t = 125_000;
    assert.equal(guard.acceptsTicket({ createdAt: 120_000 }), false, 'below creation + elapsed');
    assert.equal(guard.acceptsTicket({ createdAt: 124_000 }), false);
    wall.t = 140_000;
    assert.equal(guard.acceptsTicket({ createdAt: 130_001 }), true);
  });
});

describe('poll schedule', () => {
  const minutes = (n) => n * 60_000;

  test('intervals by quiet time, work and the open dialog', () => {
    const cases = [
      // [quiet ms, open, work, interval]
      [0, false, 'idle', 900_000],
      [30_000, true, 'idle', 4000],
      [minutes(2), true, 'idle', 15_000],
      [minutes(5), true, 'idle', 60_000],
      [minutes(11), true, 'idle', 300_000],
      [minutes(2), false, 'waiting', 15_000],
      [minutes(5), true, 'waiting', 60_000],
      [minutes(20), false, 'working', 15_000],
      [minutes(20), false, 'waiting', 60_000],
      [minutes(20), true, 'working', 15_000],
    ];
    for (const [quiet, open, work, expected] of cases) {
      const c = clock();
      const schedule = createTransferPollSchedule({ now: c.now });
      c.t += quiet;
      assert.equal(schedule.interval({ open, work }), expected, `${quiet} ${open} ${work}`);
    }
    assert.equal(transferPollIntervals.budget, 900_000);
    assert.ok(Object.isFrozen(transferPollIntervals));
  });

  test('failure back-off doubles from 4 s to 15 min; wake clears it', () => {
    const c = clock();
    const schedule = createTransferPollSchedule({ now: c.now });
    const seen = [];
    for (let failures = 1; failures <= 20; failures += 1) {
      schedule.settle(schedule.begin(), { failed: true });
      seen.push(schedule.interval({ open: false, work: 'idle' }));
    }
    assert.deepEqual(
      seen.slice(0, 10),
      [4000, 8000, 16_000, 32_000, 64_000, 128_000, 256_000, 512_000, 900_000, 900_000],
    );
    assert.equal(seen[19], 900_000);
    schedule.wake();
    assert.equal(schedule.interval({ open: true, work: 'idle' }), 4000);
  });

  test('due: visible and online, at most one start a second, forced after wake', () => {
    const c = clock();
    const schedule = createTransferPollSchedule({ now: c.now });
    assert.equal(schedule.due({ visible: false }), false);
    assert.equal(schedule.due({ online: false }), false);
    assert.equal(schedule.due({ open: true }), true);
    const ticket = schedule.begin();
    schedule.wake();
    c.t += 999;
    assert.equal(schedule.due({ open: true }), false, 'forced, but a refresh began under 1 s ago');
    c.t += 1;
    assert.equal(schedule.due({ open: true }), true);
    assert.equal(schedule.settle(ticket), true);
    assert.equal(schedule.due({ open: true }), true, 'still forced: only a begin takes that back');
    assert.equal(schedule.settle(schedule.begin(), { changed: true }), true);
    c.t += 1000;
    assert.equal(schedule.due({ open: true }), false, 'settled 1 s ago; the next is 4 s away');
    c.t += 3000;
    assert.equal(schedule.due({ open: true }), true);
  });

  test('stale tickets: a reset, a newer begin and a clock set back', () => {
    const c = clock();
    const schedule = createTransferPollSchedule({ now: c.now });
    const old = schedule.begin();
    schedule.reset();
    assert.equal(schedule.settle(old), false);
    const first = schedule.begin();
    c.t += 2000;
    const second = schedule.begin();
    assert.equal(schedule.settle(first), false);
    assert.equal(schedule.settle(second, { failed: true }), true);
    assert.equal(schedule.interval({ open: true }), 4000);
    schedule.settle(schedule.begin(), { failed: true });
    assert.equal(schedule.interval({ open: true }), 8000);
    const pending = schedule.begin();
    c.t -= 60_000;
    assert.equal(schedule.due({ open: true }), true, 'a clock set back makes a check due at once');
    assert.equal(schedule.interval({ open: true }), 4000, 'and clears the back-off');
    assert.equal(schedule.settle(pending), false);
  });
});

test('work level', () => {
  const recording = (fields) => ({
    kind: 'recording',
    status: 'ready',
    processingStatus: 'pending',
    ...fields,
  });
  const cases = [
    [[], {}, 'idle'],
    [[], { localBusy: true }, 'working'],
    [[{ status: 'uploading' }], {}, 'working'],
    [[{ status: 'uploading', userPaused: true }], {}, 'idle'],
    [[{ status: 'uploading', localDeleteRequested: true }], {}, 'idle'],
    [[recording({})], {}, 'waiting'],
    [[recording({ processingStatus: 'processing', phase: 'transcribing' })], {}, 'working'],
    [
      [recording({ processingStatus: 'processing', processorPresence: { state: 'offline' } })],
      {},
      'waiting',
    ],
    [[recording({ processingStatus: 'processing', phase: 'waiting_retry' })], {}, 'waiting'],
    [
      [recording({ processingStatus: 'processing', controlState: 'cancel_requested' })],
      {},
      'waiting',
    ],
    [[recording({ processingStatus: 'completed' })], {}, 'idle'],
    [[recording({ controlState: 'cancelled' })], {}, 'idle'],
    [[recording({ status: 'expired' })], {}, 'idle'],
    [[{ status: 'uploading', userPaused: true }, recording({})], {}, 'waiting'],
  ];
  for (const [records, options, expected] of cases) {
    assert.equal(classifyTransferWork(records, options), expected, JSON.stringify(records));
  }
});

test('list signature: order-free, blind to observation times, sees the listed fields', () => {
  const a = { id: 'b-2', kind: 'transfer', status: 'ready', progress: 10, observedAt: 1 };
  const b = {
    id: 'a-1',
    kind: 'recording',
    status: 'ready',
    processorPresence: { state: 'online' },
  };
  const base = transferListSignature([a, b]);
  assert.equal(transferListSignature([b, a]), base);
  assert.equal(transferListSignature([{ ...a, observedAt: 99 }, b]), base);
  assert.notEqual(transferListSignature([{ ...a, progress: 11 }, b]), base);
  assert.notEqual(
    transferListSignature([a, { ...b, processorPresence: { state: 'offline' } }]),
    base,
  );
  assert.notEqual(transferListSignature([a]), base);
  const rows = JSON.parse(base);
  assert.equal(rows.length, 2);
  assert.equal(rows[0][0], 'a-1');
  assert.equal(rows[0].length, 23);
  assert.equal(rows[0][22], 'online');
  assert.equal(remoteListSignature, transferListSignature);
});
