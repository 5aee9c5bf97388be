// The dialog's start: what a previous run left half done is set back record by record, a failed
// clean-up of old files is ignored, and a failed repair leaves the dialog not ready for the rest
// of the page's life, which the start-up reports. Then the configuration change, which waits for
// both native queues even when one of them fails, and the recording shortcut of other editions.

import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { generateVaultKey, vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { entries, harness } from '../app/support/startup_harness.mjs';
import { openUtility, transferRecord } from './support/utility_fixture.mjs';

const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const CONFIG = { serverUrl: 'http://127.0.0.1:9', serverToken: 'token', vaultKey: KEY };
const DESTINATION = 'http://127.0.0.1:9/api/transfers';
const NEW_SERVER = 'http://127.0.0.1:10';
const NEW_DESTINATION = `${NEW_SERVER}/api/transfers`;
const STORAGE_FAILED = '文件与录音存储暂不可用，请检查设备剩余空间；已有笔记不受影响';

let space;
let otherSpace;
before(async () => {
  space = { vaultId: await vaultIdForKey(KEY), destination: DESTINATION };
  otherSpace = { vaultId: await vaultIdForKey(generateVaultKey()), destination: DESTINATION };
});

const sealed = { encryptedMetadata: 'twtm1.x', status: 'uploading' };

describe('start repair', () => {
  // [what the previous run left, inside the shell, outside the shell]
  const table = () => [
    [
      { localState: 'uploading', uploadPhase: 'uploading', uploadLoaded: 5 },
      { localState: 'pending', uploadPhase: null, uploadLoaded: 5 },
      { localState: 'pending', uploadPhase: null, uploadLoaded: 5 },
    ],
    [
      { localState: 'uploading', uploadPhase: 'uploading', nativeOwned: true },
      'unchanged',
      'unchanged',
    ],
    [{ localState: 'staging' }, { localState: 'staging_failed' }, { localState: 'staging_failed' }],
    [{ downloadState: 'downloading', downloadLoaded: 7 }, 'unchanged', { downloadState: 'paused' }],
    [{ downloadState: 'verifying' }, 'unchanged', { downloadState: 'paused' }],
    [{ downloadState: 'waiting_network' }, 'unchanged', 'unchanged'],
    [{ localState: 'pending' }, 'unchanged', 'unchanged'],
    [
      { localState: 'background_uploading', nativeOwned: true, nativeState: 'queued' },
      'unchanged',
      'unchanged',
    ],
  ];

  for (const insideShell of [true, false]) {
    const where = insideShell ? 'inside' : 'outside';
    test(`${where} the shell, each record as its state asks`, async () => {
      const cases = table().map(([left, inside, outside]) => ({
        record: transferRecord(space, { ...sealed, ...left }),
        expected: insideShell ? inside : outside,
      }));
      // A record of another space in a state that repair leaves alone stays byte for byte.
      const foreign = transferRecord(otherSpace, {
        localState: 'uploaded',
        sourceNativeHandle: '0b7e2a14-58c4-4f71-9a3e-2d6c8b1f0e55',
      });
      const app = openUtility({
        config: CONFIG,
        insideShell,
        records: [...cases.map(({ record }) => record), foreign],
      });
      try {
        await app.ctx.initialize();
        for (const { record, expected } of cases) {
          const want = expected === 'unchanged' ? record : { ...record, ...expected };
          assert.deepEqual(await app.store.getTransfer(record.id), want, JSON.stringify(record));
        }
        assert.deepEqual(await app.store.getTransfer(foreign.id), foreign);
        assert.equal(app.ctx.state.ready, true);
        assert.deepEqual(
          app.intervals.map(({ ms }) => ms),
          [1000],
        );
      } finally {
        await app.close();
      }
    });
  }

  test('a staging record of another space is repaired too, and kept out of this list', async () => {
    const foreign = transferRecord(otherSpace, { localState: 'staging' });
    const app = openUtility({ config: CONFIG, records: [foreign] });
    try {
      await app.ctx.initialize();
      assert.equal((await app.store.getTransfer(foreign.id)).localState, 'staging_failed');
      assert.deepEqual(app.ctx.state.listed, []);
    } finally {
      await app.close();
    }
  });
});

describe('initialisation', () => {
  test('prunes the cache of its setting and ignores a failure of it', async () => {
    for (const insideShell of [true, false]) {
      let pagePrunes = 0;
      const app = openUtility({
        config: CONFIG,
        insideShell,
        records: [transferRecord(space, { localState: 'staging' })],
        prunePrivateDownloads: async () => {
          pagePrunes += 1;
          throw new Error('quota');
        },
      });
      app.store.pruneNativeCache = async () => {
        app.store.prunes += 1;
        throw new Error('native_file: No space left on device');
      };
      try {
        await app.ctx.initialize();
        assert.deepEqual(
          [app.store.prunes, pagePrunes],
          insideShell ? [1, 0] : [0, 1],
          `inside the shell: ${insideShell}`,
        );
        assert.equal(app.ctx.state.ready, true);
        assert.equal(app.ctx.state.listed[0].localState, 'staging_failed');
      } finally {
        await app.close();
      }
    }
  });

  test('writes the recording notice of its setting', async () => {
    const skeleton = '结束后自动在后台上传并整理为笔记；处理主机离线时等待恢复。原录音与照片按规则清理，最终笔记保留。';
    // [edition flags, the notice]
    const editions = [
      [
        { insideShell: true, windowsShell: true },
        'Windows 可导入音频或授权录音文件夹，暂不支持直接录音。只有新增录音才进入整理，原文件不改动；自动处理需已配置处理服务。',
      ],
      [
        { insideShell: true, macShell: true },
        '首页点一次即开始录音，暂停后可继续或删除；结束后自动后台上传，Mac mini 处理主机在线时自动整理并加入笔记。未配置同步的录音保留在本机。Mac 退出或睡眠时不能继续录音。',
      ],
      [
        { insideShell: false },
        '录音结束后自动上传并整理；浏览器录音与上传需保持页面打开。暂停不会提交，可继续或删除。后台录音请用安卓客户端。',
      ],
      [{ insideShell: true }, skeleton],
    ];
    for (const [flags, notice] of editions) {
      const app = openUtility({ config: CONFIG, insideShell: flags.insideShell, flags });
      try {
        assert.equal(app.$('#recording-notice').textContent, skeleton);
        await app.ctx.initialize();
        assert.equal(app.$('#recording-notice').textContent, notice, JSON.stringify(flags));
      } finally {
        await app.close();
      }
    }
  });

  test('lists and renders the repaired records before it is ready', async () => {
    const record = transferRecord(space, { ...sealed, localState: 'uploading' });
    const app = openUtility({ config: CONFIG, records: [record] });
    try {
      const generation = app.ctx.scopeGuard.capture();
      await app.ctx.initialize();
      assert.deepEqual(
        app.ctx.state.listed.map(({ id, localState }) => [id, localState]),
        [[record.id, 'pending']],
      );
      assert.equal(app.$$('#transfer-list [data-transfer-id]').length, 1);
      // No drop ticket made up to now is adopted.
      assert.notEqual(app.ctx.scopeGuard.capture(), generation);
    } finally {
      await app.close();
    }
  });

  // [where it fails, how]
  const failures = [
    [
      'the repair',
      (app) => {
        app.store.putTransfer = async () => {
          throw new Error('SQLITE_FULL: database or disk is full');
        };
      },
    ],
    [
      'the first refresh',
      (app) => {
        const list = app.store.listTransfers;
        let calls = 0;
        app.store.listTransfers = async () => {
          calls += 1;
          if (calls > 1) throw new Error('SQLITE_IOERR');
          return list();
        };
      },
    ],
  ];
  for (const [where, breakIt] of failures) {
    test(`a failure in ${where} leaves the dialog not ready, without tick, and start-up says so`, async () => {
      const app = openUtility({
        config: CONFIG,
        records: [transferRecord(space, { localState: 'staging' })],
      });
      breakIt(app);
      try {
        const { startup, state, log } = harness({ relay: { initialize: app.ctx.initialize } });
        await startup.run();
        assert.deepEqual(entries(log, 'toast'), [['toast', STORAGE_FAILED]]);
        assert.equal(state.ready, true);
        assert.equal(app.ctx.state.ready, false);
        assert.equal(app.ctx.getUpdateSafety().ready, false);
        assert.equal(app.ctx.isReadyForFiles(), false);
        assert.deepEqual(app.intervals, []);
        // The dialog still opens.
        app.ctx.openUtilityDialog('transfer');
        assert.equal(app.ctx.isOpen(), true);
      } finally {
        await app.close();
      }
    });
  }
});

describe('the configuration change', () => {
  test('waits for both native queues even when one fails, then clears its flag', async () => {
    let releaseDownloads;
    const downloadsHeld = new Promise((resolve) => (releaseDownloads = resolve));
    const app = openUtility({
      config: CONFIG,
      native: {
        native_upload_set_scope: async (request) => {
          if (request.destination === NEW_DESTINATION) throw new Error('upload_scope_unavailable');
          return request;
        },
        native_download_set_scope: async (request) => {
          if (request.destination === NEW_DESTINATION) await downloadsHeld;
          return request;
        },
      },
    });
    try {
      const { ctx } = app;
      await ctx.initialize();
      ctx.state.saveHints.set('a', 'hint');
      app.env.config = { ...CONFIG, serverUrl: NEW_SERVER };
      let settled = false;
      const change = ctx.configurationChanged().finally(() => (settled = true));
      change.catch(() => {});
      const sent = () =>
        app.channel.calls
          .filter(({ request }) => request?.destination === NEW_DESTINATION)
          .map(({ command }) => command);
      await app.waitUntil(() => sent().length === 2, 'both scopes sent');
      for (let i = 0; i < 20; i += 1) await app.settle();
      assert.equal(settled, false);
      assert.equal(ctx.state.configChanging, true);
      assert.equal(ctx.getUpdateSafety().importBusy, true);
      assert.equal(ctx.isReadyForFiles(), false);
      releaseDownloads();
      await assert.rejects(change, { message: 'upload_scope_unavailable' });
      assert.equal(ctx.state.configChanging, false);
      assert.equal(ctx.isReadyForFiles(), true);
      // Both scope changes start together; their order on the channel is not fixed.
      assert.deepEqual(sent().sort(), ['native_download_set_scope', 'native_upload_set_scope']);
      assert.equal(ctx.state.saveHints.size, 1, 'steps after a failed scope change are not run');
    } finally {
      await app.close();
    }
  });

  test('a page upload stopped by the change is waited for', async () => {
    const app = openUtility({ config: CONFIG, insideShell: false });
    try {
      const { ctx } = app;
      await ctx.initialize();
      let releaseStop;
      const stopHeld = new Promise((resolve) => (releaseStop = resolve));
      ctx.uploadQueue.stopAll = () => stopHeld;
      let settled = false;
      const change = ctx.configurationChanged().finally(() => (settled = true));
      for (let i = 0; i < 20; i += 1) await app.settle();
      assert.equal(settled, false);
      releaseStop();
      await change;
      assert.equal(ctx.state.configChanging, false);
    } finally {
      await app.close();
    }
  });
});

describe('the recording shortcut, dormant in this edition', () => {
  test('it only opens the recording tab, and waits while an update is counted down', async () => {
    const app = openUtility({ config: CONFIG });
    try {
      const { ctx, clock } = app;
      await ctx.initialize();
      const request = (action) => ({
        requestId: crypto.randomUUID(),
        action,
        recordingId: crypto.randomUUID(),
        createdAt: clock.wall,
      });
      ctx.setUpdateCountdown(true);
      assert.equal(await ctx.shortcuts.handle(request('start')), false, 'asked again later');
      assert.equal(ctx.isOpen(), false);
      ctx.setUpdateCountdown(false);
      // Malformed or stale requests are done with, never handled.
      assert.equal(await ctx.shortcuts.handle({ action: 'start' }), true);
      assert.equal(ctx.isOpen(), false);
      assert.equal(await ctx.shortcuts.handle(request('start')), true);
      assert.equal(ctx.isOpen(), true);
      assert.equal(ctx.state.tab, 'recording');
      assert.equal(app.store.rows.size, 0, 'no draft record');
    } finally {
      await app.close();
    }
  });
});
