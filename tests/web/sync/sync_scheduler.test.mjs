// The scheduler under a clock the test moves.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  SYNC_INTERVALS,
  canSyncAutomatically,
  createSyncScheduler,
} from '../../../web/src/sync/sync_scheduler.js';
import { createFakeClock } from './support/fake_clock.mjs';

const SECOND = 1000;
const MINUTE = 60 * SECOND;

function scheduler() {
  const clock = createFakeClock();
  return { clock, scheduler: createSyncScheduler({ now: clock.now }) };
}

/** The smallest wait, in whole seconds, after which `due` says yes. */
function secondsUntilDue(clock, scheduler, visible = true) {
  for (let seconds = 0; seconds <= 1000; seconds += 1) {
    if (scheduler.due({ visible })) return seconds;
    clock.advance(SECOND);
  }
  return Infinity;
}

describe('canSyncAutomatically', () => {
  const open = {
    online: true,
    ready: true,
    busy: false,
    visible: true,
    settingsOpen: false,
    imageOpen: false,
    nativeMarkdownEnabled: false,
  };
  const cases = [
    [{}, true],
    [{ online: false }, false],
    [{ ready: false }, false],
    [{ busy: true }, false],
    [{ visible: false }, false],
    [{ visible: false, nativeMarkdownEnabled: true }, true],
    [{ settingsOpen: true }, false],
    [{ imageOpen: true }, false],
  ];
  for (const [change, expected] of cases) {
    test(JSON.stringify(change), () =>
      assert.equal(canSyncAutomatically({ ...open, ...change }), expected),
    );
  }
});

describe('intervals', () => {
  test('a fresh scheduler is due at once', () => {
    assert.equal(scheduler().scheduler.due({ visible: true }), true);
  });

  // Each case: the last change at 0, the attempt at `attempt`; due exactly `interval` later.
  const bands = [
    ['under 60 s since the last change', 10, 4, true],
    ['60 s to 120 s', 80, 15, true],
    ['120 s to 300 s', 200, 60, true],
    ['300 s to 600 s', 100, 300, true],
    ['10 minutes and more', 300, 900, true],
    ['a hidden page with nothing pending, 30 s after a change', -30, 60, false],
  ];
  for (const [name, attempt, interval, visible] of bands) {
    test(`${name}: ${interval} s`, () => {
      const { clock, scheduler: s } = scheduler();
      const lastChange = Math.min(0, attempt);
      clock.advance((attempt - lastChange) * SECOND);
      s.begin();
      if (attempt < 0) {
        clock.advance(-attempt * SECOND);
        s.changed();
      }
      clock.advance((interval - Math.max(0, -attempt)) * SECOND - 1);
      assert.equal(s.due({ visible }), false);
      clock.advance(1);
      assert.equal(s.due({ visible }), true);
    });
  }

  test('a hidden page after a run that reported more keeps 4 s', () => {
    const { clock, scheduler: s } = scheduler();
    clock.advance(11 * MINUTE);
    s.begin();
    s.succeeded({ pulled: 3, hasMore: true });
    assert.equal(secondsUntilDue(clock, s, false), 4);
  });

  test('activity after 10 idle minutes counts as a return; a wake then allows a sync', () => {
    const { clock, scheduler: s } = scheduler();
    s.begin();
    clock.advance(10 * MINUTE);
    assert.equal(s.activity(), true);
    assert.equal(s.activity(), false);
    assert.equal(s.wake(), true);
  });

  test('wake-ups within 1 s of an attempt do not ask for a sync', () => {
    const { clock, scheduler: s } = scheduler();
    s.begin();
    clock.advance(500);
    assert.equal(s.wake(), false);
    assert.equal(s.wake(), false);
    clock.advance(500);
    assert.equal(s.wake(), true);
  });
});

describe('failures', () => {
  test('back off 5, 10, 20 ... 640 s, then 900 s', () => {
    const { clock, scheduler: s } = scheduler();
    const offsets = [];
    for (let failure = 1; failure <= 10; failure += 1) {
      s.failed();
      offsets.push((s.state.retryAt - clock.now()) / SECOND);
    }
    assert.deepEqual(offsets, [5, 10, 20, 40, 80, 160, 320, 640, 900, 900]);
  });

  test('three failures: due only 20 s after the third, whatever the interval', () => {
    const { clock, scheduler: s } = scheduler();
    s.begin();
    s.failed();
    s.failed();
    s.failed();
    assert.equal(s.automaticDelay(), 20 * SECOND);
    assert.equal(secondsUntilDue(clock, s), 20);
  });

  test('a run that left work behind and moved nothing is a failure, unless it was paused', () => {
    const { scheduler: s } = scheduler();
    s.succeeded({ pending: 3, blockedCount: 0 });
    assert.equal(s.state.failures, 1);
    s.succeeded({ pending: 3, paused: true });
    assert.equal(s.state.failures, 0);
    s.succeeded({ pending: 2, blockedCount: 2 });
    assert.equal(s.state.failures, 0, 'blocked notes alone are not work left');
  });

  test('a permanent failure blocks automatic sync until resume', () => {
    const { clock, scheduler: s } = scheduler();
    s.failed({ permanent: true });
    clock.advance(60 * MINUTE);
    assert.equal(s.automaticDelay(), Infinity);
    assert.equal(s.due({ visible: true }), false);
    assert.equal(s.wake({ resetTransient: true }), false);
    s.succeeded({ pushed: 1 });
    assert.equal(s.automaticDelay(), 0, 'a manual run that succeeds frees it too');
    s.failed({ permanent: true });
    s.resume();
    assert.equal(s.automaticDelay(), 0);
    assert.equal(s.due({ visible: true }), true);
  });

  test('coming back online resets a transient back-off', () => {
    const { scheduler: s } = scheduler();
    s.failed();
    s.failed();
    s.wake({ resetTransient: true });
    assert.equal(s.automaticDelay(), 0);
  });
});

test('a clock set back by an hour keeps the remaining waits', () => {
  const { clock, scheduler: s } = scheduler();
  s.begin();
  s.failed();
  clock.advance(2 * SECOND);
  s.automaticDelay(); // the runner's tick reads the clock every second
  clock.set(clock.now() - 60 * MINUTE);
  assert.equal(s.automaticDelay(), 3 * SECOND);
  assert.equal(secondsUntilDue(clock, s), 3);
  s.succeeded({ pushed: 1 });
  s.begin();
  clock.set(clock.now() - 60 * MINUTE);
  assert.equal(secondsUntilDue(clock, s), SYNC_INTERVALS.active / SECOND);
});
