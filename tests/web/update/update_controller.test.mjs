// The update policy against a fake transport and a clock the test moves.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  CHECK_INTERVAL_MS,
  RETRY_DELAY_MS,
  createUpdateController,
  updateBlockReason,
} from '../../../web/src/update/update_controller.js';
import { createUpdateTransport } from '../../../web/src/update/update_transport.js';
import { compareVersions } from '../../../web/src/update/versions.js';

describe('compareVersions', () => {
  const cases = [
    ['v1.2', '1.2.0', 0],
    ['1.10.0', '1.9.9', 1],
    ['2.0.0-beta', '2.0.0', 0],
    ['V0.9.15', '0.9.14', 1],
    ['0.9.14', '0.9.14.1', -1],
    ['1.x.3', '1.0.3', 0],
    ['1.2rc.0', '1.2', 0],
    ['', '0', 0],
    ['10', '9.99.99', 1],
  ];
  for (const [a, b, expected] of cases) {
    test(`${a} against ${b}`, () => {
      assert.equal(compareVersions(a, b), expected);
      assert.equal(compareVersions(b, a), -expected || 0);
    });
  }
});

function fakeClock() {
  let time = 1_000_000;
  return { now: () => time, advance: (ms) => (time += ms) };
}

/** A transport whose answers the test sets; it records every call. */
function fakeTransport() {
  const calls = [];
  const transport = {
    calls,
    checkAnswer: { available: false, currentVersion: '0.9.14' },
    failChecks: 0,
    check: async () => {
      calls.push('check');
      if (transport.failChecks > 0) {
        transport.failChecks -= 1;
        throw new Error('offline');
      }
      return transport.checkAnswer;
    },
    download: async () => {
      calls.push('download');
      return { downloadReady: true };
    },
    install: async ({ version }) => calls.push(`install ${version}`),
    setIntent: async ({ version, intent }) => calls.push(`setIntent ${version} ${intent}`),
    relaunch: async () => calls.push('relaunch'),
  };
  return transport;
}

const SAFE = { ready: true };

function macController({ safety = () => SAFE, autoUpdate = true, prepareRestart } = {}) {
  const clock = fakeClock();
  const transport = fakeTransport();
  const states = [];
  const released = [];
  const controller = createUpdateController({
    supported: true,
    platform: 'macos',
    transport,
    getSafetyState: (options) => safety(options),
    prepareRestart:
      prepareRestart ??
      (async () => () => {
        released.push(true);
      }),
    autoUpdate,
    onState: (state) => states.push(state),
    now: clock.now,
    timers: { setTimeout() {}, setInterval() {} },
  });
  return { controller, clock, transport, states, released };
}

describe('the unsupported controller of this edition', () => {
  test('stays unsupported, calls nothing and starts no timers', async () => {
    const transport = fakeTransport();
    const timers = { setTimeout: () => assert.fail('timer'), setInterval: () => assert.fail('timer') };
    const states = [];
    const controller = createUpdateController({
      supported: false,
      platform: 'windows',
      transport,
      timers,
      onState: (state) => states.push(state),
    });
    controller.start();
    for (const manual of [true, false]) {
      assert.equal((await controller.check({ manual })).phase, 'unsupported');
    }
    assert.equal((await controller.requestInstall()).phase, 'unsupported');
    assert.equal((await controller.cancelPendingInstall()).phase, 'unsupported');
    await controller.tick();
    assert.deepEqual(transport.calls, []);
    assert.deepEqual(states, []);
    assert.equal(controller.getState().platform, 'windows');
  });

  test('the automatic choice is still kept', () => {
    const controller = createUpdateController({ supported: false, platform: 'windows' });
    controller.setAutomaticUpdates(false);
    assert.equal(controller.getState().autoUpdate, false);
  });
});

describe('checks and their retries', () => {
  test('three failed automatic checks stop retries; a manual check resets them', async () => {
    const { controller, clock, transport } = macController();
    transport.failChecks = 5;
    for (let attempt = 1; attempt <= 3; attempt += 1) {
      const state = await controller.check();
      assert.equal(state.phase, 'error');
      assert.equal(state.errorCode, 'check_failed');
      assert.equal(state.retryAttempts, attempt);
      assert.equal(state.retryExhausted, attempt >= 3);
      // Not due before the back-off has passed.
      await controller.check();
      assert.equal(transport.calls.length, attempt);
      clock.advance(RETRY_DELAY_MS);
    }
    await controller.check();
    await controller.tick();
    assert.equal(transport.calls.length, 3, 'no automatic retry after three failures');

    const manual = await controller.check({ manual: true });
    assert.equal(transport.calls.length, 4);
    assert.equal(manual.retryAttempts, 1);
    assert.equal(manual.retryExhausted, false);
  });

  test('the tick retries a failed check once the back-off has passed', async () => {
    const { controller, clock, transport } = macController();
    transport.failChecks = 1;
    await controller.check();
    await controller.tick();
    assert.deepEqual(transport.calls, ['check']);
    clock.advance(RETRY_DELAY_MS);
    await controller.tick();
    assert.equal(controller.getState().phase, 'current');
  });

  test('after a successful check the next automatic one waits six hours', async () => {
    const { controller, clock, transport } = macController();
    assert.equal((await controller.check()).phase, 'current');
    await controller.check();
    assert.equal(transport.calls.length, 1);
    clock.advance(CHECK_INTERVAL_MS);
    await controller.check();
    assert.equal(transport.calls.length, 2);
  });

  test('only a newer version counts as an offer', async () => {
    for (const [version, phase] of [
      ['0.9.14', 'current'],
      ['v0.9.13', 'current'],
      ['0.9.15', 'ready'],
    ]) {
      const { controller, transport } = macController({ autoUpdate: false });
      transport.checkAnswer = { available: true, version, currentVersion: '0.9.14', downloadReady: true };
      assert.equal((await controller.check({ manual: true })).phase, phase, version);
    }
  });

  test('a state change is reported once; a check that changes nothing reports nothing', async () => {
    const { controller, states } = macController();
    await controller.check({ manual: true });
    const count = states.length;
    assert.ok(count > 0);
    assert.equal(states.at(-1).phase, 'current');
    controller.setAutomaticUpdates(true);
    assert.equal(states.length, count);
  });
});

describe('the automatic restart', () => {
  async function counting(options) {
    const context = macController(options);
    context.transport.checkAnswer = { available: true, version: '0.9.15', currentVersion: '0.9.14' };
    await context.controller.check({ manual: true });
    return context;
  }

  test('an offer downloads, stores the intent and counts down 15 s to the install', async () => {
    const { controller, clock, transport, released } = await counting();
    let state = controller.getState();
    assert.equal(state.phase, 'countdown');
    assert.equal(state.countdownSeconds, 15);
    assert.equal(state.maintenanceRequested, true);
    assert.deepEqual(transport.calls, ['check', 'download', 'setIntent 0.9.15 automatic']);
    clock.advance(5_500);
    await controller.tick();
    assert.equal(controller.getState().countdownSeconds, 10);
    clock.advance(9_500);
    await controller.tick();
    state = controller.getState();
    assert.equal(state.phase, 'restarting');
    assert.deepEqual(transport.calls.slice(3), ['install 0.9.15', 'relaunch']);
    assert.equal(released.length, 1);
  });

  test('typing during the countdown holds the restart as waiting for idle time', async () => {
    let typing = false;
    const { controller, clock, transport } = await counting({
      safety: ({ automatic }) => ({ ready: true, recentInput: automatic && typing }),
    });
    assert.equal(controller.getState().phase, 'countdown');
    typing = true;
    clock.advance(16_000);
    await controller.tick();
    const state = controller.getState();
    assert.equal(state.phase, 'waiting');
    assert.equal(state.blockedReason, 'editing');
    assert.equal(state.maintenanceRequested, false);
    assert.ok(!transport.calls.some((call) => call.startsWith('install')));

    clock.advance(31_000);
    await controller.tick();
    assert.equal(controller.getState().waitDiagnostic, 'long_wait');

    typing = false;
    await controller.tick();
    assert.equal(controller.getState().phase, 'countdown');
  });

  test('a manual install ignores recent input', async () => {
    const { controller, transport } = macController({
      autoUpdate: false,
      safety: ({ automatic }) => ({ ready: true, recentInput: automatic }),
    });
    transport.checkAnswer = { available: true, version: '0.9.15', currentVersion: '0.9.14', downloadReady: true };
    await controller.check({ manual: true });
    assert.equal((await controller.requestInstall()).phase, 'restarting');
    assert.deepEqual(transport.calls.slice(1), ['setIntent 0.9.15 manual', 'install 0.9.15', 'relaunch']);
  });

  test('postponing drops the intent, clears the stored request and keeps the version back', async () => {
    const { controller, clock, transport } = await counting();
    const state = await controller.cancelPendingInstall();
    assert.equal(state.phase, 'ready');
    assert.equal(state.blockedReason, 'postponed');
    assert.equal(state.installIntent, null);
    assert.equal(transport.calls.at(-1), 'setIntent 0.9.15 null');
    clock.advance(20_000);
    await controller.tick();
    assert.equal(controller.getState().phase, 'ready');
  });

  test('turning automatic updates off during a countdown returns to ready', async () => {
    const { controller, transport } = await counting();
    controller.setAutomaticUpdates(false);
    await Promise.resolve();
    const state = controller.getState();
    assert.equal(state.phase, 'ready');
    assert.equal(state.installIntent, null);
    assert.equal(state.blockedReason, null);
    await controller.tick();
    assert.equal(controller.getState().phase, 'ready');
    assert.ok(transport.calls.includes('setIntent 0.9.15 null'));
  });

  test('a refused restart preparation ends in save_failed, never installs automatically again', async () => {
    const { controller, clock, transport } = await counting({
      prepareRestart: async () => {
        throw new Error('本地保存或文件夹检查尚未完成，更新已暂缓');
      },
    });
    clock.advance(15_000);
    await controller.tick();
    const state = controller.getState();
    assert.equal(state.phase, 'error');
    assert.equal(state.errorCode, 'save_failed');
    assert.equal(state.installIntent, null);
    assert.ok(!transport.calls.some((call) => call.startsWith('install')));
    await controller.tick();
    assert.notEqual(controller.getState().phase, 'countdown');
  });

  test('a failing clear of the stored request leaves it uncertain until a cancel succeeds', async () => {
    const { controller, transport } = await counting();
    const setIntent = transport.setIntent;
    transport.setIntent = async () => {
      throw new Error('disk full');
    };
    let state = await controller.cancelPendingInstall();
    assert.equal(state.errorCode, 'intent_clear_failed');
    assert.equal(state.pendingIntentUncertain, true);
    assert.equal((await controller.check({ manual: true })).pendingIntentUncertain, true);
    transport.setIntent = setIntent;
    state = await controller.cancelPendingInstall();
    assert.equal(state.pendingIntentUncertain, false);
    assert.equal(state.phase, 'ready');
  });
});

describe('the Mac download through the shell', () => {
  // The shell's bridge as the native side would drive it: it delivers a channel's messages as
  // that channel's event.
  function scriptedShell(downloadMessages) {
    const listeners = new Map();
    const requests = [];
    const bridge = {
      events: {
        add: (event, id, handler) => listeners.set(event, { id, handler }),
        remove: (event) => listeners.delete(event),
      },
    };
    const invoke = async (command, args) => {
      if (command === 'plugin:app|version') return '0.9.14';
      requests.push(args);
      const { action } = args.request;
      if (action === 'check') return { available: true, version: '0.9.15', currentVersion: '0.9.14', notes: '' };
      if (action === 'download') {
        const event = `channel:${args.onEvent?.channelId}`;
        const listener = listeners.get(event);
        for (const payload of downloadMessages) listener?.handler({ event, id: listener.id, payload });
      }
      return null;
    };
    return { bridge, invoke, requests, listeners };
  }

  test('progress messages on the channel set downloaded and total; the channel closes after', async () => {
    const shell = scriptedShell([
      { event: 'Started', data: { contentLength: 200 } },
      { event: 'Progress', data: { chunkLength: 50 } },
      { event: 'Progress', data: { chunkLength: -5 } },
      { event: 'Progress', data: { chunkLength: 100 } },
      { event: 'Finished', data: {} },
    ]);
    globalThis.__TARNWICK_SHELL__ = shell.bridge;
    try {
      const transport = createUpdateTransport({ insideShell: true, platform: 'macos', invoke: shell.invoke });
      const seen = [];
      const controller = createUpdateController({
        supported: true,
        platform: 'macos',
        transport: transport.controllerTransport(),
        onState: ({ phase, downloaded, total }) => {
          if (phase === 'downloading') seen.push([downloaded, total]);
        },
        timers: { setTimeout() {}, setInterval() {} },
      });
      const state = await controller.check({ manual: true });
      assert.deepEqual([state.downloadReady, state.downloaded, state.total], [true, 150, 200]);
      assert.deepEqual(seen, [
        [0, 0],
        [0, 200],
        [50, 200],
        [150, 200],
      ]);
      const download = shell.requests.find(({ request }) => request.action === 'download');
      assert.deepEqual(Object.keys(download.onEvent), ['channelId']);
      assert.equal(shell.listeners.size, 0);
    } finally {
      delete globalThis.__TARNWICK_SHELL__;
    }
  });
});

describe('updateBlockReason', () => {
  const cases = [
    [{}, 'not_ready'],
    [{ ready: true, recording: true, saving: true }, 'recording'],
    [{ ready: true, transferBusy: true, saving: true }, 'transfer'],
    [{ ready: true, saving: true, syncing: true }, 'saving'],
    [{ ready: true, syncing: true, importBusy: true }, 'syncing'],
    [{ ready: true, importBusy: true, dialogOpen: true }, 'importing'],
    [{ ready: true, dialogOpen: true, recentInput: true }, 'dialog'],
    [{ ready: true, recentInput: true }, 'editing'],
    [{ ready: true, visible: false }, null],
  ];
  for (const [safety, reason] of cases) {
    test(`${JSON.stringify(safety)} → ${reason}`, () => assert.equal(updateBlockReason(safety), reason));
  }

  test('a throwing safety state holds the install as safety_unavailable', async () => {
    const { controller, transport } = macController({
      autoUpdate: false,
      safety: () => {
        throw new Error('gone');
      },
    });
    transport.checkAnswer = { available: true, version: '0.9.15', currentVersion: '0.9.14', downloadReady: true };
    await controller.check({ manual: true });
    const state = await controller.requestInstall();
    assert.equal(state.phase, 'waiting');
    assert.equal(state.blockedReason, 'safety_unavailable');
    assert.equal(state.maintenanceRequested, true, 'a manual intent asks for maintenance');
  });
});
