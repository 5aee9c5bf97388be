import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { createAppState } from '../../../web/src/app/app_state.js';
import { createSyncStatus, createToast } from '../../../web/src/app/feedback.js';
import { installCloseFlush, registerPageHandlers } from '../../../web/src/app/page_handlers.js';

function harness({ wake = true, activity = true, updatePhase = 'unsupported' } = {}) {
  const log = [];
  const record = (name) => (...args) => {
    log.push([name, ...args]);
  };
  const window = new EventTarget();
  const document = new EventTarget();
  document.visibilityState = 'visible';
  const notice = { contains: (target) => target?.insideNotice === true };
  document.getElementById = (id) => (id === 'update-notice' ? notice : null);
  const intervals = [];
  const state = createAppState({ now: () => 0 });
  const dispose = registerPageHandlers({
    window,
    document,
    state,
    runner: {
      scheduleSync: record('scheduleSync'),
      wakeSync: record('wakeSync'),
      syncTick: record('syncTick'),
      requestSync: record('requestSync'),
      waitForLocalSaves: async () => log.push(['waitForLocalSaves']),
      reportLocalSaveFailure: record('reportLocalSaveFailure'),
    },
    scheduler: {
      wake: (options) => (log.push(['wake', options]), wake),
      activity: () => (log.push(['activity']), activity),
    },
    trash: {
      refreshPurgeCapability: async (options) => log.push(['refreshPurgeCapability', options]),
      resetPurgeCapability: record('resetPurgeCapability'),
    },
    update: { check: async () => log.push(['update.check']), getState: () => ({ phase: updatePhase }) },
    markdownMirror: { refresh: async () => log.push(['markdown.refresh']) },
    attachmentViewer: { close: record('viewer.close'), releaseAttachmentImages: record('releaseImages') },
    setSyncStatus: record('status'),
    showToast: record('toast'),
    databaseBlockedEvent: 'tarnwick:database-blocked',
    now: () => 4242,
    timers: {
      setInterval: (callback, delay) => intervals.push({ callback, delay }) - 1,
      clearInterval: (id) => (intervals[id] = null),
    },
  });
  return { window, document, state, log, intervals, dispose };
}

const names = (log) => log.map(([name]) => name);

describe('page-wide handlers', () => {
  test('coming back online shows it and schedules a sync 200 ms later when the scheduler agrees', () => {
    const { window, log } = harness();
    window.dispatchEvent(new Event('online'));
    assert.deepEqual(log.slice(0, 3), [
      ['status', 'local', '网络已恢复'],
      ['wake', { resetTransient: true }],
      ['scheduleSync', 200],
    ]);
    assert.ok(names(log).includes('update.check'));
  });

  test('coming back online schedules nothing while a sync runs or the scheduler refuses', () => {
    const running = harness();
    running.state.syncPromise = Promise.resolve();
    running.window.dispatchEvent(new Event('online'));
    assert.ok(!names(running.log).includes('scheduleSync'));

    const refused = harness({ wake: false });
    refused.window.dispatchEvent(new Event('online'));
    assert.ok(!names(refused.log).includes('scheduleSync'));
  });

  test('going offline shows it and resets the purge capability', () => {
    const { window, log } = harness();
    window.dispatchEvent(new Event('offline'));
    assert.deepEqual(log, [
      ['status', 'offline', '离线，已保存本机'],
      ['resetPurgeCapability'],
      ['refreshPurgeCapability', { force: true }],
    ]);
  });

  test('after a failed start-up network and visibility changes do nothing', () => {
    const { window, document, state, log } = harness();
    state.startupFailed = true;
    window.dispatchEvent(new Event('online'));
    window.dispatchEvent(new Event('offline'));
    document.dispatchEvent(new Event('visibilitychange'));
    const key = new Event('keydown');
    document.dispatchEvent(key);
    assert.deepEqual(log, []);
    assert.equal(state.lastInteractionAt, 4242);
  });

  test('activity counts, and wakes the sync after a quiet spell, except inside the update notice', () => {
    const { document, state, log } = harness();
    document.dispatchEvent(new Event('pointerdown'));
    assert.equal(state.lastInteractionAt, 4242);
    assert.deepEqual(log, [['activity'], ['wakeSync']]);

    log.length = 0;
    state.lastInteractionAt = 1;
    const inside = new Event('keydown');
    Object.defineProperty(inside, 'target', { value: { insideNotice: true } });
    document.dispatchEvent(inside);
    assert.equal(state.lastInteractionAt, 1);
    assert.deepEqual(log, []);

    state.updateLocked = true;
    document.dispatchEvent(new Event('wheel'));
    assert.equal(state.lastInteractionAt, 1);
  });

  test('the page turning visible wakes the sync; the Markdown refresh waits while an update counts down', () => {
    const calm = harness();
    calm.document.dispatchEvent(new Event('visibilitychange'));
    assert.deepEqual(names(calm.log), ['wakeSync', 'refreshPurgeCapability', 'markdown.refresh', 'update.check']);

    const countdown = harness({ updatePhase: 'countdown' });
    countdown.document.dispatchEvent(new Event('visibilitychange'));
    assert.ok(!names(countdown.log).includes('markdown.refresh'));
    countdown.intervals.find(({ delay }) => delay === 2000).callback();
    assert.ok(!names(countdown.log).includes('markdown.refresh'));
  });

  test('runs the sync tick every second and the Markdown refresh every two, until disposed', () => {
    const { intervals, log, dispose } = harness();
    assert.deepEqual(intervals.map(({ delay }) => delay).sort(), [1000, 2000]);
    for (const { callback } of intervals) callback();
    assert.deepEqual(names(log).sort(), ['markdown.refresh', 'syncTick']);
    dispose();
    assert.deepEqual(intervals, [null, null]);
  });

  test('leaving the page waits for saves and releases images unless the page is kept', () => {
    const { window, log } = harness();
    const kept = new Event('pagehide');
    kept.persisted = true;
    window.dispatchEvent(kept);
    assert.deepEqual(log, [['viewer.close']]);
    window.dispatchEvent(new Event('pagehide'));
    assert.deepEqual(log.slice(1), [['viewer.close'], ['releaseImages']]);
    window.dispatchEvent(new Event('beforeunload'));
    assert.deepEqual(log.at(-1), ['waitForLocalSaves']);
  });

  test('a blocked database upgrade asks to close other tabs', () => {
    const { window, log } = harness();
    window.dispatchEvent(new Event('tarnwick:database-blocked'));
    assert.deepEqual(log, [['toast', '请关闭其他Tarnwick标签页，再重新打开，完成本地存储升级。']]);
  });
});

describe('the close flush the shell calls', () => {
  test('answers true once the saves landed, false (and reports) when one failed; it never rejects', async () => {
    const target = {};
    const reported = [];
    let saves = async () => {};
    installCloseFlush({
      target,
      name: 'flush',
      waitForLocalSaves: () => saves(),
      reportLocalSaveFailure: () => reported.push(true),
    });
    assert.equal(await target.flush(), true);
    saves = async () => Promise.reject(new Error('local_save_conflict'));
    assert.equal(await target.flush(), false);
    assert.deepEqual(reported, [true]);
  });
});

describe('feedback', () => {
  const element = () => {
    const classes = new Set();
    return {
      textContent: '',
      dataset: {},
      classList: { add: (name) => classes.add(name), remove: (name) => classes.delete(name), has: (name) => classes.has(name) },
    };
  };

  test('the status line writes both places and counts its changes', () => {
    const state = createAppState();
    const [syncButton, syncLabel, editorStatus] = [element(), element(), element()];
    let online = true;
    const { setSyncStatus, showLocalSaved } = createSyncStatus({
      state,
      syncButton,
      syncLabel,
      editorStatus,
      isOnline: () => online,
    });
    setSyncStatus('synced', '文字已安全同步');
    assert.deepEqual(
      [syncButton.dataset.state, syncLabel.textContent, editorStatus.dataset.state, editorStatus.textContent],
      ['synced', '文字已安全同步', 'synced', '文字已安全同步'],
    );
    showLocalSaved();
    assert.deepEqual([syncButton.dataset.state, syncLabel.textContent], ['local', '本机已保存']);
    online = false;
    showLocalSaved('正在编辑，本机自动保存');
    assert.deepEqual([syncButton.dataset.state, syncLabel.textContent], ['offline', '离线，已保存本机']);
    assert.equal(state.syncStatusRevision, 3);
  });

  test('a new toast replaces the shown one and restarts its 2800 ms', () => {
    const state = createAppState();
    const toast = element();
    const timers = new Map();
    let next = 1;
    const showToast = createToast({
      state,
      element: toast,
      timers: {
        setTimeout: (callback, delay) => (timers.set(next, { callback, delay }), next++),
        clearTimeout: (id) => timers.delete(id),
      },
    });
    showToast('一');
    showToast('二');
    assert.equal(toast.textContent, '二');
    assert.equal(toast.classList.has('is-visible'), true);
    assert.deepEqual([...timers.values()].map(({ delay }) => delay), [2800]);
    [...timers.values()][0].callback();
    assert.equal(toast.classList.has('is-visible'), false);
    assert.equal(state.toastTimer, null);
  });
});
