import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { capturePairLink } from '../../../web/src/app/startup.js';
import { entries, harness } from './support/startup_harness.mjs';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('start-up', () => {
  test('a first start inside the shell stores a device id, demands a server and opens the settings 350 ms later', async () => {
    const { startup, state, log, stored, timers } = harness({ insideShell: true });
    await startup.run();

    assert.match(stored.get('deviceId'), UUID);
    assert.equal(state.deviceId, stored.get('deviceId'));
    assert.deepEqual(entries(log, 'status').at(-1), ['status', 'error', '需要设置云端同步']);
    assert.equal(state.cloudReady, false);
    assert.deepEqual(entries(log, 'scheduleSync'), []);
    assert.equal(state.ready, true);
    assert.equal(state.startupFailed, false);

    // The settings wait for their timer.
    assert.deepEqual(entries(log, 'openSettings'), []);
    assert.deepEqual([...timers.pending.values()].map(({ delay }) => delay), [350]);
    timers.runAll();
    assert.deepEqual(entries(log, 'openSettings'), [['openSettings']]);
  });

  test('a later start keeps the device id and draws the stored notes', async () => {
    const notes = [{ id: 'b' }, { id: 'a' }];
    const { startup, state, log } = harness({
      insideShell: true,
      meta: { deviceId: 'kept-id', serverUrl: 'https://sync.example.com' },
      notes,
    });
    await startup.run();
    assert.equal(state.deviceId, 'kept-id');
    assert.deepEqual(entries(log, 'setMeta'), []);
    assert.deepEqual(state.notes, notes);
    assert.equal(state.activeId, 'b');
    assert.equal(state.cloudReady, true);
    assert.deepEqual(entries(log, 'scheduleSync'), [['scheduleSync', 250]]);
    assert.deepEqual(entries(log, 'openSettings'), []);
  });

  test('in a browser without a server nothing is demanded and a first sync is scheduled', async () => {
    const { startup, state, log, timers } = harness();
    await startup.run();
    assert.deepEqual(entries(log, 'status'), [['status', 'local', '检查同步状态…']]);
    assert.deepEqual(entries(log, 'scheduleSync'), [['scheduleSync', 250]]);
    assert.equal(timers.pending.size, 0);
    assert.equal(state.ready, true);
  });

  test('offline at start: the offline status and no sync', async () => {
    const { startup, log } = harness({ online: false, meta: { serverUrl: 'https://sync.example.com' } });
    await startup.run();
    assert.deepEqual(entries(log, 'status'), [['status', 'offline', '离线，已保存本机']]);
    assert.deepEqual(entries(log, 'scheduleSync'), []);
  });

  test('runs its steps in order, the update controller last', async () => {
    const { startup, log } = harness({ meta: { deviceId: 'x' } });
    await startup.run();
    const order = log.map(([name]) => name).filter((name) => name !== 'updateCard.render');
    assert.deepEqual(order, [
      'renderList',
      'renderEditor',
      'relay.initialize',
      'status',
      'manageServiceWorker',
      'scheduleSync',
      'openController.start',
      'refreshDefaultHandler',
      'shortcutBridge.start',
      'update.start',
    ]);
  });

  test('a failing relay store or Markdown folder is reported and start-up still finishes', async () => {
    const { startup, state, log } = harness({
      relay: { initialize: async () => Promise.reject(new Error('quota')) },
      markdownMirror: {
        initialize: () => {
          throw new Error('no folder');
        },
      },
    });
    await startup.run();
    assert.deepEqual(entries(log, 'toast'), [['toast', '文件与录音存储暂不可用，请检查设备剩余空间；已有笔记不受影响']]);
    assert.equal(state.markdownPhase, 'error');
    assert.equal(state.markdownInitialized, false);
    assert.deepEqual(entries(log, 'markdownStatus'), [
      ['markdownStatus', '本地 Markdown 文件夹暂时不可用，请在设置中重新选择。'],
    ]);
    assert.equal(state.ready, true);
    assert.equal(state.startupFailed, false);
  });

  test('becomes ready only after the relay store and the Markdown folder have settled', async () => {
    let releaseRelay;
    const { startup, state } = harness({ relay: { initialize: () => new Promise((resolve) => (releaseRelay = resolve)) } });
    const running = startup.run();
    await new Promise((resolve) => setTimeout(resolve, 10));
    assert.equal(state.ready, false);
    assert.notEqual(state.deviceId, null);
    releaseRelay();
    await running;
    assert.equal(state.ready, true);
  });

  test('automatic updates are switched off only by a stored false', async () => {
    for (const [stored, expected] of [
      [false, [['setAutomaticUpdates', false]]],
      [true, []],
      [undefined, []],
      [null, []],
    ]) {
      const meta = stored === undefined ? {} : { automaticUpdates: stored };
      const { startup, log } = harness({ meta });
      await startup.run();
      assert.deepEqual(entries(log, 'setAutomaticUpdates'), expected, String(stored));
    }
  });

  test('a launch receipt is kept, and a failed acknowledgement is noted', async () => {
    const receipt = { version: '0.9.15' };
    const kept = harness({ acknowledgeLaunch: async () => ({ launchReceipt: receipt }) });
    await kept.startup.run();
    await new Promise((resolve) => setTimeout(resolve, 0));
    assert.equal(kept.state.updateReceipt, receipt);

    const failed = harness({ acknowledgeLaunch: async () => Promise.reject(new Error('x')) });
    await failed.startup.run();
    await new Promise((resolve) => setTimeout(resolve, 0));
    assert.equal(failed.state.updateReceiptError, true);
    assert.equal(failed.state.startupFailed, false);
  });

  test('a pairing link opens the pairing dialog as receiver; its failure is a toast', async () => {
    const link = 'https://app.example/#pair=abc';
    const opened = harness({ takePendingPairLink: () => link });
    await opened.startup.run();
    assert.deepEqual(entries(opened.log, 'pairing.open'), [['pairing.open', 'receiver', link]]);

    const refused = harness({
      takePendingPairLink: () => link,
      pairing: { open: async () => Promise.reject(new Error('existing')) },
    });
    await refused.startup.run();
    await new Promise((resolve) => setTimeout(resolve, 0));
    assert.deepEqual(entries(refused.log, 'toast'), [['toast', 'pairing: existing']]);
  });
});

describe('a failed start-up', () => {
  const failures = [
    ['reading the device id', { getMeta: (key) => key === 'deviceId' }, new Error('while executing migration 2: duplicate column'), 'TW-STARTUP-MIGRATION'],
    ['storing the device id', { setMeta: () => true }, new Error('SQLITE_FULL: database or disk is full'), 'TW-STARTUP-SPACE'],
    ['reading the notes', { readActiveNotesInParts: () => true }, new Error('SQLITE_BUSY: database is locked'), 'TW-STARTUP-BUSY'],
    ['reading the server address', { getMeta: (key) => key === 'serverUrl' }, Object.assign(new Error('denied'), { name: 'SecurityError' }), 'TW-STARTUP-ACCESS'],
    ['reading the update choice', { getMeta: (key) => key === 'automaticUpdates' }, new Error('disk I/O error'), 'TW-STARTUP-UNKNOWN'],
  ];

  for (const [label, where, error, code] of failures) {
    test(`${label} ends start-up with ${code}`, async () => {
      const name = Object.keys(where)[0];
      const fail = { [name]: Object.assign(where[name], { error }) };
      const { startup, state, log, guardCalls, timers } = harness({ insideShell: true, fail });
      state.saveTimer = timers.setTimeout(() => assert.fail('save ran'), 260);
      state.syncTimer = timers.setTimeout(() => assert.fail('sync ran'), 2200);
      await startup.run();

      assert.equal(state.startupFailed, true);
      assert.equal(state.ready, false);
      assert.equal(state.cloudReady, false);
      assert.equal(state.saveTimer, null);
      assert.equal(state.syncTimer, null);
      assert.deepEqual(guardCalls, [error]);
      assert.deepEqual(entries(log, 'status').at(-1), ['status', 'error', '本地数据库启动失败']);
      assert.deepEqual(entries(log, 'console.error'), [['console.error', code]]);
      assert.ok(entries(log, 'applyLayout').length === 1);
      assert.deepEqual(entries(log, 'update.start'), []);
      // Nothing left to fire: the settings prompt of a shell without a server included.
      timers.runAll();
      assert.deepEqual(entries(log, 'openSettings'), []);
    });
  }

  test('a drawing failure is a start-up failure too, and the code is what the guard answered', async () => {
    const { startup, state, log } = harness({
      views: {
        renderList: () => {
          throw new TypeError('cannot read x');
        },
        renderEditor: () => {},
        firstNoteId: () => null,
      },
      guard: { fail: () => ({ code: 'TW-STARTUP-UNKNOWN' }) },
    });
    await startup.run();
    assert.equal(state.startupFailed, true);
    assert.deepEqual(entries(log, 'console.error'), [['console.error', 'TW-STARTUP-UNKNOWN']]);
  });
});

describe('the pairing link', () => {
  const page = (href) => {
    const url = new URL(href);
    const calls = [];
    return {
      calls,
      location: { href: url.href, hash: url.hash, pathname: url.pathname, search: url.search },
      history: { state: { kept: true }, replaceState: (...args) => calls.push(args) },
    };
  };

  test('is taken out of the address at once and handed back whole', () => {
    const { location, history, calls } = page('https://app.example/notes?x=1#pair=abc.def');
    assert.equal(capturePairLink({ location, history }), 'https://app.example/notes?x=1#pair=abc.def');
    assert.deepEqual(calls, [[{ kept: true }, '', '/notes?x=1']]);
  });

  test('other hashes stay', () => {
    const { location, history, calls } = page('https://app.example/#note=abc');
    assert.equal(capturePairLink({ location, history }), null);
    assert.deepEqual(calls, []);
  });
});
