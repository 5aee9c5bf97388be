// The dialog's 1 s tick: it idles until the controller is ready and while an update flag holds;
// with the dialog closed and nothing at work it lists no native queue and writes nothing into the
// sidebar or the editor; with the dialog open and native work live it lists the queues at most
// once per second of the clock; the recorder's refused status counts as no recording.

import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { openUtility, transferRecord } from './support/utility_fixture.mjs';

const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const CONFIG = { serverUrl: 'http://127.0.0.1:9', serverToken: 'token', vaultKey: KEY };

let space;
before(async () => {
  space = { vaultId: await vaultIdForKey(KEY), destination: 'http://127.0.0.1:9/api/transfers' };
});

const count = (app, command) => app.channel.calls.filter((call) => call.command === command).length;

describe('the tick', () => {
  test('it does nothing before initialisation and while an update flag holds', async () => {
    const app = openUtility({ config: CONFIG });
    try {
      await app.ctx.refresh.utilityTick();
      assert.equal(app.channel.calls.length, 0);
      await app.ctx.initialize();
      app.ctx.setUpdateCountdown(true);
      await app.ctx.refresh.utilityTick();
      assert.equal(count(app, 'native_recording_status'), 0);
      app.ctx.setUpdateCountdown(false);
      await app.ctx.refresh.utilityTick();
      assert.equal(count(app, 'native_recording_status'), 1);
      assert.equal(app.ctx.getUpdateSafety().recording, false);
    } finally {
      await app.close();
    }
  });

  test('closed and idle, a minute of ticks lists no native queue', async () => {
    const app = openUtility({ config: CONFIG, records: [transferRecord(space)] });
    try {
      await app.ctx.initialize();
      // Keep the remote refresh out of the way: it is due at once, and lists the queues.
      app.ctx.state.remoteRunning = true;
      // The initial refresh lists each queue once; the ticks must add nothing to that.
      const uploadLists = count(app, 'native_upload_list');
      const downloadLists = count(app, 'native_download_list');
      for (let i = 0; i < 60; i += 1) {
        app.clock.wall += 1000;
        app.clock.mono += 1000;
        await app.ctx.refresh.utilityTick();
      }
      assert.equal(count(app, 'native_upload_list'), uploadLists);
      assert.equal(count(app, 'native_download_list'), downloadLists);
      assert.equal(count(app, 'native_recording_status'), 60);
      // A native download waiting for the network counts as transfer work, dialog closed or not.
      assert.equal(app.ctx.getUpdateSafety().transferBusy, false);
      const [record] = await app.store.listTransfers();
      await app.store.patchTransfer(record.id, { downloadState: 'waiting_network' });
      await app.ctx.refresh.refreshLocalState();
      assert.equal(app.ctx.isOpen(), false);
      assert.equal(app.ctx.getUpdateSafety().transferBusy, true);
    } finally {
      await app.close();
    }
  });

  test('closed and idle, ticks write nothing into the page outside the dialog', async () => {
    // A rewritten text, even the same one, relays out and repaints the sidebar every second.
    const app = openUtility({ config: CONFIG, records: [transferRecord(space)] });
    try {
      await app.ctx.initialize();
      app.ctx.state.remoteRunning = true;
      await app.ctx.refresh.refreshLocalState();
      const written = [];
      const observer = new app.window.MutationObserver((records) => written.push(...records));
      for (const selector of ['.sidebar', '.editor-panel'])
        observer.observe(app.$(selector), {
          subtree: true,
          childList: true,
          attributes: true,
          characterData: true,
        });
      for (let i = 0; i < 5; i += 1) {
        app.clock.wall += 1000;
        app.clock.mono += 1000;
        await app.ctx.refresh.utilityTick();
        await app.ctx.refresh.refreshLocalState();
      }
      await app.settle();
      assert.equal(count(app, 'native_recording_status'), 5);
      assert.deepEqual(
        written.map((record) => `${record.type} ${record.attributeName ?? ''} ${record.target.id}`),
        [],
      );
    } finally {
      await app.close();
    }
  });

  test('open with a native upload live, the queues are listed at most once per second', async () => {
    const live = transferRecord(space, {
      status: 'uploading',
      localState: 'background_uploading',
      encryptedMetadata: 'twtm1.x',
      nativeOwned: true,
      nativeState: 'uploading',
    });
    const app = openUtility({ config: CONFIG, records: [live] });
    try {
      const { ctx, clock } = app;
      await ctx.initialize();
      await ctx.refresh.refreshLocalState();
      ctx.el.dialog.showModal();
      ctx.state.remoteRunning = true;
      const before = count(app, 'native_upload_list');
      // Ten ticks 250 ms apart: 2.5 s of clock, so at most three listings.
      for (let i = 0; i < 10; i += 1) {
        clock.wall += 250;
        await ctx.refresh.utilityTick();
      }
      const listed = count(app, 'native_upload_list') - before;
      assert.ok(listed >= 2 && listed <= 3, `listed ${listed} times`);
      assert.equal(ctx.getUpdateSafety().transferBusy, true);
    } finally {
      await app.close();
    }
  });

  test('a due remote refresh starts from the tick; the configuration change resets the times', async () => {
    const app = openUtility({ config: { serverUrl: '', serverToken: '', vaultKey: '' } });
    try {
      await app.ctx.initialize();
      await app.ctx.refresh.utilityTick();
      await new Promise((resolve) => setTimeout(resolve, 10));
      assert.equal(
        app.$('#utility-status').textContent,
        '先配置同步，才能在其他设备接收文件；录音仍可保存在本机',
      );
      app.ctx.state.lastRemoteStart = 5;
      app.ctx.state.limits.transfer = 160;
      await app.ctx.configurationChanged();
      assert.equal(app.ctx.state.lastRemoteStart, 0);
      assert.equal(app.ctx.state.limits.transfer, 80);
      assert.ok(count(app, 'native_upload_set_scope') <= 1);
    } finally {
      await app.close();
    }
  });
});

describe('pausing for an update', () => {
  test('refused while work runs; a refresh that hangs past 10 s fails it; the flag never stays', async () => {
    const app = openUtility({ config: CONFIG });
    try {
      const { ctx } = app;
      await assert.rejects(ctx.pauseForUpdate(), { message: '请等待录音、导入或传输结束后再更新' });
      await ctx.initialize();
      ctx.state.importBusy = 1;
      await assert.rejects(ctx.pauseForUpdate(), { message: '请等待录音、导入或传输结束后再更新' });
      ctx.state.importBusy = 0;

      ctx.state.remoteRunning = true;
      await assert.rejects(ctx.pauseForUpdate(), {
        message: '当前文件状态检查尚未完成，请稍后更新',
      });
      assert.equal(ctx.state.pausingForUpdate, false);
      ctx.state.remoteRunning = false;

      app.channel.answers.native_upload_list = async () => [{ id: 'a', state: 'waiting_network' }];
      await assert.rejects(ctx.pauseForUpdate(), { message: '录音或后台传输尚未结束，更新已暂缓' });
      assert.equal(ctx.state.pausingForUpdate, false);

      app.channel.answers.native_upload_list = async () => [{ id: 'a', state: 'uploaded' }];
      const release = await ctx.pauseForUpdate();
      assert.equal(ctx.state.pausingForUpdate, true);
      await assert.rejects(
        ctx.runUtilityJob(async () => {}),
        { code: 'app_update_pending' },
      );
      release();
      assert.equal(ctx.state.pausingForUpdate, false);
    } finally {
      await app.close();
    }
  });

  test('a tick that ends just inside the 10 s bound is waited for, in 50 ms steps', async () => {
    const app = openUtility({ config: CONFIG });
    try {
      const { ctx, clock } = app;
      await ctx.initialize();
      ctx.state.tickRunning = true;
      const started = clock.wall;
      const pausing = ctx.pauseForUpdate();
      await app.waitUntil(() => clock.wall - started >= 9950, 'waited almost 10 s');
      assert.equal(clock.wall - started, 9950);
      assert.equal(ctx.state.pausingForUpdate, true);
      ctx.state.tickRunning = false;
      const release = await pausing;
      assert.equal(clock.wall - started, 9950);
      release();
      assert.equal(ctx.state.pausingForUpdate, false);
    } finally {
      await app.close();
    }
  });
});
