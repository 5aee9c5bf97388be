// The relay dialog in the real page skeleton (happy-dom): opening on a tab with its history
// entry, closing by button, Escape-like close and Back, the import-only recording controls, the
// list filtered by sync space and limited to 80 cards per tab, the progress repaint throttle and
// the re-checks of a destructive confirmation.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { generateVaultKey, vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { openUtility, transferRecord } from './support/utility_fixture.mjs';

const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const OTHER_KEY = generateVaultKey();
const CONFIG = { serverUrl: 'http://127.0.0.1:9', serverToken: 'token', vaultKey: KEY };
const DESTINATION = 'http://127.0.0.1:9/api/transfers';

let space;
let otherSpace;
before(async () => {
  space = { vaultId: await vaultIdForKey(KEY), destination: DESTINATION };
  otherSpace = { vaultId: await vaultIdForKey(OTHER_KEY), destination: DESTINATION };
});

const until = async (check, what) => {
  for (let i = 0; i < 200; i += 1) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  assert.fail(`never: ${what}`);
};

describe('opening and closing', () => {
  let app;
  before(() => {
    app = openUtility();
  });
  after(() => app.close());

  test('the transfer entry opens the dialog on the transfer tab with its history entry', async () => {
    const { $, $$, window } = app;
    await app.ctx.initialize();
    $('#open-transfers').click();
    assert.equal($('#utility-dialog').open, true);
    assert.equal($('#utility-title').textContent, '声音与文件');
    assert.equal($('#utility-list-title').textContent, '最近中转');
    assert.deepEqual(
      $$('[data-utility-view]').map((b) => [b.dataset.utilityView, b.getAttribute('aria-pressed')]),
      [
        ['transfer', 'true'],
        ['recording', 'false'],
      ],
    );
    assert.equal($('#transfer-dropzone').hidden, false);
    assert.equal($('#recording-console').hidden, true);
    assert.equal($('.utility-empty strong').textContent, '中转站现在是空的。');
    assert.equal(
      $('.utility-empty p').textContent,
      '放一份文件，换一台设备继续。24 小时后自动清理。',
    );
    assert.equal(window.history.state?.tarnwickUtility, true);
    assert.equal(window.document.activeElement, $('#close-utility'));
    await until(() => $('#utility-status').textContent !== '', 'a status');
    assert.equal(
      $('#utility-status').textContent,
      '先配置同步，才能在其他设备接收文件；录音仍可保存在本机',
    );
  });

  test('closing by its button steps the history back exactly once', async () => {
    const { $, window } = app;
    const length = window.history.length;
    const pops = [];
    window.addEventListener('popstate', (event) => pops.push(event.state));
    $('#close-utility').click();
    assert.equal($('#utility-dialog').open, false);
    await until(() => pops.length === 1, 'the step back');
    assert.equal(window.history.state?.tarnwickUtility, undefined);
    await new Promise((resolve) => setTimeout(resolve, 5));
    assert.equal(pops.length, 1);
    assert.ok(window.history.length <= length);
    // A click on the backdrop closes too; the history flag is gone again.
    $('#open-transfers').click();
    $('#utility-dialog').dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    assert.equal($('#utility-dialog').open, false);
    await until(() => !window.history.state?.tarnwickUtility, 'the flag cleared');
  });

  test('Back while open closes it without stepping back again', async () => {
    const { $, window } = app;
    $('#open-transfers').click();
    assert.equal(window.history.state?.tarnwickUtility, true);
    const before = window.history.state;
    window.history.back();
    await until(() => !$('#utility-dialog').open, 'closed by Back');
    await new Promise((resolve) => setTimeout(resolve, 5));
    assert.notEqual(window.history.state, before);
    assert.equal(window.history.state?.tarnwickUtility, undefined);
  });

  test('the recording tab of the import-only edition', async () => {
    const { $, $$, ctx } = app;
    $('#open-recordings').click();
    assert.equal(ctx.state.tab, 'recording');
    assert.equal($('#recording-console').hidden, false);
    assert.equal($('#transfer-dropzone').hidden, true);
    assert.equal($('#utility-list-title').textContent, '我的录音');
    assert.equal($('#recording-state').textContent, '让录音变成好读的笔记');
    assert.equal($('#recording-timer').hidden, true);
    assert.equal($('#recording-timer').textContent, '00:00');
    for (const id of ['submit', 'pause', 'stop', 'photo', 'album', 'cancel']) {
      assert.equal($(`#recording-${id}`).hidden, true, id);
    }
    assert.equal($('#recording-console').dataset.recordingState, 'idle');
    assert.equal($('#open-recordings').getAttribute('aria-label'), '打开录音笔记');
    assert.equal($('#record-entry-label').textContent, '录音笔记');
    assert.equal($('#record-entry-stop').hidden, true);
    assert.equal($('#compose-record').getAttribute('aria-label'), '打开录音笔记');
    assert.equal(
      $('#recording-notice').textContent,
      'Windows 可导入音频或授权录音文件夹，暂不支持直接录音。只有新增录音才进入整理，原文件不改动；自动处理需已配置处理服务。',
    );
    assert.equal($('.utility-empty strong').textContent, '声音，也值得好好留下。');
    assert.deepEqual(
      $$('[data-utility-view]').map((b) => b.getAttribute('aria-pressed')),
      ['false', 'true'],
    );
    assert.ok(!app.channel.calls.some((call) => call.command === 'native_recording_start'));
    $('#close-utility').click();
  });
});

describe('the list', () => {
  test('85 records of this space and 3 of another: 80 cards, then all 85 after the press', async () => {
    const records = [
      ...Array.from({ length: 85 }, () => transferRecord(space)),
      ...Array.from({ length: 3 }, () => transferRecord(otherSpace)),
    ];
    const app = openUtility({ records, config: CONFIG });
    try {
      const { $, $$, ctx } = app;
      await ctx.initialize();
      await ctx.refresh.refreshLocalState();
      ctx.openUtilityDialog('transfer');
      const ids = () => $$('article.transfer-card').map((card) => card.dataset.transferId);
      assert.equal(ids().length, 80);
      const more = $('button[data-transfer-load-more="transfer"]');
      assert.equal(more.textContent, '再显示 80 项（还有 5 项）');
      assert.equal(more.className, 'utility-secondary');
      // Newest first.
      assert.equal(ids()[0], records[84].id);
      more.click();
      assert.equal(ids().length, 85);
      assert.equal($('button[data-transfer-load-more]'), null);
      const foreign = new Set(records.slice(85).map((record) => record.id));
      assert.ok(ids().every((id) => !foreign.has(id)));
      // The recording tab lists no file.
      ctx.showUtilityView('recording');
      assert.equal(ids().length, 0);
      ctx.closeUtilityDialog();
    } finally {
      await app.close();
    }
  });

  test('an item at work stays listed behind the first 80', async () => {
    const records = Array.from({ length: 90 }, () => transferRecord(space));
    const app = openUtility({ records, config: CONFIG });
    try {
      const { $$, ctx } = app;
      await ctx.refresh.refreshLocalState();
      ctx.state.deletingHere.add(records[0].id);
      ctx.view.renderUtilityList();
      const ids = $$('article.transfer-card').map((card) => card.dataset.transferId);
      assert.equal(ids.length, 81);
      assert.ok(ids.includes(records[0].id));
    } finally {
      await app.close();
    }
  });

  test('a card: icon, title, lines, and only the buttons that have a handler', async () => {
    const record = transferRecord(space, {
      byteLength: 1_000_000,
      metadata: { name: 'notes.zip', folder: { fileCount: 4, directoryCount: 2 } },
    });
    const app = openUtility({ records: [record], config: CONFIG });
    try {
      const { $, ctx } = app;
      await ctx.refresh.refreshLocalState();
      ctx.actions.startDownload = async () => {};
      // "删除" has a handler of its own; without one its button is left out.
      delete ctx.actions.deleteFile;
      ctx.view.renderUtilityList();
      const card = $(`article[data-transfer-id="${record.id}"]`);
      assert.equal(card.getAttribute('role'), 'listitem');
      assert.equal(card.querySelector('.transfer-file-icon').textContent, '夹');
      assert.equal(card.querySelector('.transfer-file-icon').getAttribute('aria-hidden'), 'true');
      assert.equal(card.querySelector('h4').textContent, 'notes.zip');
      assert.deepEqual(
        Array.from(card.querySelectorAll('.transfer-card-meta')).map((p) => p.textContent),
        ['4 个文件 · 2 个文件夹 · ZIP 保留目录结构', '1.0 MB · 可下载'],
      );
      assert.equal(card.querySelector('.transfer-expiry').textContent, '剩余 1 小时 0 分钟');
      const buttons = Array.from(card.querySelectorAll('.transfer-card-actions button'));
      assert.deepEqual(
        buttons.map((b) => b.textContent),
        ['下载文件夹（ZIP）'],
      );
      assert.equal(buttons[0].type, 'button');
      assert.equal(buttons[0].className, 'utility-link');
    } finally {
      await app.close();
    }
  });
});

describe('progress', () => {
  test('1 kHz progress events repaint a card at most once per 150 ms, and completion always', async () => {
    const record = transferRecord(space, { downloadState: 'downloading', byteLength: 10_000_000 });
    const app = openUtility({ records: [record], config: CONFIG });
    try {
      const { $, ctx, clock, window } = app;
      await ctx.refresh.refreshLocalState();
      ctx.openUtilityDialog('transfer');
      const card = $(`article[data-transfer-id="${record.id}"]`);
      assert.ok(
        card.querySelector('.transfer-progress'),
        'a downloading card has a progress block',
      );
      // Count the writes of the card's progress summary: one per repaint.
      const summary = card.querySelector('.transfer-progress-summary');
      let owner = Object.getPrototypeOf(summary);
      while (!Object.getOwnPropertyDescriptor(owner, 'textContent'))
        owner = Object.getPrototypeOf(owner);
      const original = Object.getOwnPropertyDescriptor(owner, 'textContent');
      let writes = 0;
      Object.defineProperty(summary, 'textContent', {
        get: () => original.get.call(summary),
        set: (value) => {
          writes += 1;
          original.set.call(summary, value);
        },
      });
      const total = record.byteLength;
      for (let i = 1; i <= 1000; i += 1) {
        clock.mono += 1;
        ctx.view.reportTransferProgress({
          id: record.id,
          phase: 'downloading',
          loaded: i * 1000,
          total,
          direction: 'download',
        });
      }
      // 1000 ms of events: the first paint and one per 150 ms after it.
      assert.ok(writes >= 6 && writes <= 7, `repaints ${writes}`);
      ctx.view.reportTransferProgress({
        id: record.id,
        phase: 'downloading',
        loaded: total,
        total,
        direction: 'download',
      });
      assert.equal(writes <= 8, true);
      const before = writes;
      ctx.view.reportTransferProgress({
        id: record.id,
        phase: 'verifying',
        loaded: 0,
        total,
        direction: 'download',
      });
      assert.equal(writes, before + 1, 'a phase change repaints at once');
      assert.match(summary.textContent, /^校验文件/);
    } finally {
      await app.close();
    }
  });
});

describe('confirming a destructive action', () => {
  const item = (record) => ({ id: record.id, kind: record.kind });

  test('the answer and the re-checks after it', async () => {
    const record = transferRecord(space);
    const cases = [
      ['accepted', (env) => {}, true, null],
      [
        'refused',
        (env) => {
          env.confirmAnswer = false;
        },
        false,
        null,
      ],
      [
        'server changed meanwhile',
        (env) => {
          env.onConfirm = (e) => {
            e.config = { ...e.config, serverUrl: 'http://127.0.0.1:10' };
          };
        },
        null,
        ['transfer_scope_changed', '同步空间已切换，请回到原空间后重新确认，未执行删除。'],
      ],
      [
        'key changed meanwhile',
        (env) => {
          env.onConfirm = (e) => {
            e.config = { ...e.config, vaultKey: OTHER_KEY };
          };
        },
        null,
        ['transfer_scope_changed', '同步空间已切换，请回到原空间后重新确认，未执行删除。'],
      ],
      [
        'update lock began meanwhile',
        (env) => {
          env.onConfirm = (e) => {
            e.appState.updateLocked = true;
          };
        },
        null,
        ['app_update_pending', '应用正在准备更新，未执行删除，请稍后重新确认。'],
      ],
    ];
    for (const [name, arrange, answer, failure] of cases) {
      const app = openUtility({ records: [record], config: CONFIG });
      try {
        arrange(app.env);
        const promise = app.ctx.confirmDestructive(item(record), {
          title: '删除文件',
          message: 'm',
        });
        assert.equal(app.ctx.state.confirming.has(record.id), true, name);
        if (failure) await assert.rejects(promise, { code: failure[0], message: failure[1] }, name);
        else assert.equal(await promise, answer, name);
        assert.equal(app.ctx.state.confirming.has(record.id), false, name);
        assert.equal(app.confirms[0].confirmLabel, '删除', name);
        assert.equal(app.confirms[0].danger, true, name);
      } finally {
        await app.close();
      }
    }
  });

  test('the stored record changed kind; a second confirmation of the same id; an update lock', async () => {
    const record = transferRecord(space);
    const app = openUtility({ records: [record], config: CONFIG });
    try {
      await assert.rejects(app.ctx.confirmDestructive({ id: record.id, kind: 'recording' }, {}), {
        code: 'transfer_delete_identity_mismatch',
        message: '这份材料已变化，请刷新后重新确认，未执行删除。',
      });
      let release;
      app.env.onConfirm = () => new Promise((resolve) => (release = resolve));
      const first = app.ctx.confirmDestructive(item(record), {});
      assert.equal(await app.ctx.confirmDestructive(item(record), {}), false);
      await until(() => release, 'the dialog asked');
      release();
      assert.equal(await first, true);
      app.env.appState.updateLocked = true;
      assert.equal(await app.ctx.confirmDestructive(item(record), {}), false);
      assert.equal(app.confirms.length, 2);
    } finally {
      await app.close();
    }
  });
});
