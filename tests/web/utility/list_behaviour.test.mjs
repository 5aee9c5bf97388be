// The list and the progress area at work: focus kept across a refresh, a render held while a
// button is pressed, the receipt texts of the local refresh, the shared progress area for one
// and for several downloads, and the pause button of an upload job.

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

const cardOf = (app, id) => app.$(`article[data-transfer-id="${id}"]`);

describe('the list at work', () => {
  test('a focused "下载" button keeps the focus across a refresh while its card and text stay', async () => {
    const records = [transferRecord(space), transferRecord(space)];
    const app = openUtility({ records, config: CONFIG });
    try {
      const { ctx } = app;
      ctx.actions.startDownload = async () => {};
      await ctx.refresh.refreshLocalState();
      ctx.el.dialog.showModal();
      ctx.view.renderUtilityList();
      const button = cardOf(app, records[0].id).querySelector('button');
      assert.equal(button.textContent, '下载');
      button.focus();
      ctx.view.renderUtilityList();
      const again = cardOf(app, records[0].id).querySelector('button');
      assert.notEqual(again, button, 'the card was built anew');
      assert.equal(app.document.activeElement, again);
      // Once its text changes the focus is not moved onto another button.
      await app.store.patchTransfer(records[0].id, { downloadState: 'paused' });
      await ctx.refresh.refreshLocalState();
      ctx.view.renderUtilityList();
      assert.notEqual(app.document.activeElement?.textContent, '下载');
    } finally {
      await app.close();
    }
  });

  test('a render asked for during a button press waits until the press ends', async () => {
    const records = [transferRecord(space)];
    const app = openUtility({ records, config: CONFIG });
    try {
      const { ctx, window } = app;
      ctx.actions.startDownload = async () => {};
      await ctx.refresh.refreshLocalState();
      ctx.view.renderUtilityList();
      const button = cardOf(app, records[0].id).querySelector('button');
      button.dispatchEvent(
        new window.PointerEvent('pointerdown', {
          bubbles: true,
          button: 0,
          pointerId: 7,
          isPrimary: true,
        }),
      );
      await app.store.patchTransfer(records[0].id, { metadata: { name: 'renamed.txt' } });
      await ctx.refresh.refreshLocalState();
      ctx.view.renderUtilityList();
      assert.equal(cardOf(app, records[0].id).querySelector('button'), button, 'held in place');
      window.dispatchEvent(new window.PointerEvent('pointerup', { pointerId: 7 }));
      await new Promise((resolve) => setTimeout(resolve, 5));
      assert.equal(cardOf(app, records[0].id).querySelector('h4').textContent, 'renamed.txt');
    } finally {
      await app.close();
    }
  });

  test('unconfirmed receipts: the count on the status line, the note on the card, cleared after', async () => {
    const record = transferRecord(space, {
      status: 'uploading',
      localState: 'background_uploading',
      encryptedMetadata: 'twtm1.x',
      nativeOwned: true,
      nativeState: 'queued',
    });
    const app = openUtility({ records: [record], config: CONFIG });
    try {
      const { ctx, $ } = app;
      let failures = [{ id: record.id, code: 'native_upload_reconciliation_failed' }];
      ctx.uploads.synchronize = async () => ({ checked: 1, failures });
      await ctx.refresh.refreshLocalState();
      ctx.view.renderUtilityList();
      assert.equal(
        $('#utility-status').textContent,
        '1 项后台回执暂未确认，原任务保留并会重试；其他任务不受影响',
      );
      assert.ok(
        Array.from(cardOf(app, record.id).querySelectorAll('.recording-processing-detail')).some(
          (p) => p.textContent === '后台回执暂未确认，任务保留，稍后自动重试。',
        ),
      );
      failures = [];
      await ctx.refresh.refreshLocalState();
      assert.equal($('#utility-status').textContent, '');
      ctx.downloads.synchronize = async () => ({ failures: [{ id: record.id }, { id: 'x' }] });
      await ctx.refresh.refreshLocalState();
      assert.equal(
        $('#utility-status').textContent,
        '2 项下载状态暂未确认，已接收的分块保留，稍后重试。',
      );
    } finally {
      await app.close();
    }
  });
});

describe('the shared progress area', () => {
  test('one download shows its own progress; several their sum', async () => {
    const one = transferRecord(space, {
      downloadState: 'downloading',
      byteLength: 4_000_000,
      downloadLoaded: 1_000_000,
    });
    const two = transferRecord(space, { downloadState: 'queued', byteLength: 4_000_000 });
    const app = openUtility({ records: [one], config: CONFIG });
    try {
      const { ctx, $, store } = app;
      await ctx.refresh.refreshLocalState();
      ctx.view.renderUtilityList();
      assert.equal($('#utility-progress').hidden, false);
      assert.equal($('#utility-progress').dataset.phase, 'downloading');
      assert.equal(
        $('#utility-progress .transfer-progress-summary').textContent,
        '下载中 · 25% · 1.0 MB / 4.0 MB',
      );
      await store.putTransfer(two);
      await ctx.refresh.refreshLocalState();
      ctx.view.renderUtilityList();
      assert.equal(
        $('#utility-progress .transfer-progress-summary').textContent,
        '下载 2 个文件 · 12% · 1.0 MB / 8.0 MB',
      );
      assert.equal(
        $('#utility-progress .transfer-progress-rate').textContent,
        '最多 3 个文件同时下载 · 暂停和继续见各文件',
      );
      await store.patchTransfer(one.id, { downloadState: 'saved' });
      await store.patchTransfer(two.id, { downloadState: 'cancelled' });
      await ctx.refresh.refreshLocalState();
      ctx.view.renderUtilityList();
      assert.equal($('#utility-progress').hidden, true);
      assert.equal($('#pause-transfer').hidden, true);
    } finally {
      await app.close();
    }
  });

  test('an upload job: the area follows it, and its pause button pauses the record', async () => {
    const record = transferRecord(space, {
      status: undefined,
      localState: 'pending',
      encryptedMetadata: 'twtm1.x',
      byteLength: 2_000_000,
    });
    const app = openUtility({ records: [record], config: CONFIG });
    try {
      const { ctx, $, store } = app;
      await ctx.refresh.refreshLocalState();
      let reported;
      const job = ctx.runUtilityJob(
        (signal) =>
          new Promise((resolve, reject) => {
            ctx.view.reportTransferProgress({
              id: record.id,
              phase: 'preparing_folder',
              loaded: 0,
              total: 2_000_000,
            });
            reported = $('#pause-transfer').textContent;
            ctx.view.reportTransferProgress({
              id: record.id,
              phase: 'uploading',
              loaded: 500_000,
              total: 2_000_000,
            });
            signal.addEventListener('abort', () => reject(signal.reason));
          }),
        { key: record.id },
      );
      await new Promise((resolve) => setTimeout(resolve, 5));
      assert.equal(reported, '取消整理');
      assert.equal($('#pause-transfer').textContent, '暂停上传');
      assert.equal($('#pause-transfer').hidden, false);
      assert.equal($('#utility-progress').hidden, false);
      assert.match(
        $('#utility-progress .transfer-progress-summary').textContent,
        /^上传中 · 25% · /,
      );
      $('#pause-transfer').click();
      await job;
      assert.equal($('#utility-status').textContent, '传输已暂停，已完成分块保留，稍后可继续。');
      assert.equal((await store.getTransfer(record.id)).userPaused, true);
      assert.equal(ctx.state.progressId, null);
    } finally {
      await app.close();
    }
  });
});
