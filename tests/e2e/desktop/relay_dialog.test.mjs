// A new user opens the relay and recordings dialog in the desktop app without a sync
// configuration: the transfer tab with its empty list and the status that asks for the settings,
// Escape (a real key through the X server) and Back both close it and leave no history flag, and
// the recording tab of this edition imports only: no recorder control is shown and no recording
// command beyond the status queries is ever sent.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { launchApp } from './support/app.mjs';
import { pointerClick } from './support/page_input.mjs';
import { waitFor } from './support/webdriver.mjs';
import { focusAppWindow } from './support/window_closer.mjs';

const run = promisify(execFile);
const NOT_CONFIGURED = '先配置同步，才能在其他设备接收文件；录音仍可保存在本机';
const WINDOWS_NOTICE =
  'Windows 可导入音频或授权录音文件夹，暂不支持直接录音。只有新增录音才进入整理，原文件不改动；自动处理需已配置处理服务。';

const dialogState = (session) =>
  session.executeScript(`
    const byId = (id) => document.getElementById(id);
    return {
      open: byId('utility-dialog').open,
      historyFlag: history.state?.tarnwickUtility === true,
      title: byId('utility-title').textContent,
      listTitle: byId('utility-list-title').textContent,
      pressed: Array.from(document.querySelectorAll('[data-utility-view]'))
        .map((b) => b.dataset.utilityView + ':' + b.getAttribute('aria-pressed')),
      emptyTitle: document.querySelector('#transfer-list .utility-empty strong')?.textContent ?? null,
      emptyText: document.querySelector('#transfer-list .utility-empty p')?.textContent ?? null,
      status: byId('utility-status').textContent,
      consoleShown: !byId('recording-console').hidden,
      dropzoneShown: !byId('transfer-dropzone').hidden,
    };`);

describe('the relay dialog for a new user in the desktop app', { timeout: 300_000 }, () => {
  let app;
  let dir;
  let trace;
  before(async () => {
    dir = await mkdtemp(join(tmpdir(), 'tarnwick-relay-dialog-'));
    trace = join(dir, 'commands.txt');
    app = await launchApp({ env: { TARNWICK_TEST_COMMAND_TRACE: trace } });
    // Without a configuration the app starts with its settings open; the user closes them.
    await waitFor(
      () => app.session.executeScript("return !document.getElementById('settings-overlay').hidden"),
      { what: 'the settings of a first start' },
    );
    await pointerClick(app.session, '#close-settings');
    await waitFor(
      () => app.session.executeScript("return document.getElementById('settings-overlay').hidden"),
      { what: 'the settings to close' },
    );
  });
  after(async () => {
    await app?.close();
    await rm(dir, { recursive: true, force: true });
  });

  const openTransfers = async () => {
    await pointerClick(app.session, '#open-transfers');
    return waitFor(
      async () => {
        const state = await dialogState(app.session);
        return state.open && state.status !== '' && state;
      },
      { what: 'the dialog open with its status' },
    );
  };
  const closed = (what) =>
    waitFor(
      async () => {
        const state = await dialogState(app.session);
        return !state.open && !state.historyFlag && state;
      },
      { what },
    );

  test('the relay button opens the transfer tab; Escape closes it and clears the flag', async () => {
    const shown = await openTransfers();
    assert.deepEqual(shown, {
      open: true,
      historyFlag: true,
      title: '声音与文件',
      listTitle: '最近中转',
      pressed: ['transfer:true', 'recording:false'],
      emptyTitle: '中转站现在是空的。',
      emptyText: '放一份文件，换一台设备继续。24 小时后自动清理。',
      status: NOT_CONFIGURED,
      consoleShown: false,
      dropzoneShown: true,
    });
    await focusAppWindow();
    await run('xdotool', ['key', '--clearmodifiers', 'Escape']);
    await closed('Escape to close the dialog');
  });

  test('Back while the dialog is open closes it', async () => {
    await openTransfers();
    await app.session.command('POST', '/back', {});
    await closed('Back to close the dialog');
    // Closed by Back, it did not step back a second time: the page is still there.
    assert.equal(
      await app.session.executeScript("return Boolean(document.getElementById('open-transfers'))"),
      true,
    );
  });

  test('the recording tab imports only, and no recording is ever started', async () => {
    await pointerClick(app.session, '#open-recordings');
    const tab = await waitFor(
      () =>
        app.session.executeScript(`
          const byId = (id) => document.getElementById(id);
          if (!byId('utility-dialog').open) return null;
          return {
            listTitle: byId('utility-list-title').textContent,
            consoleShown: !byId('recording-console').hidden,
            consoleState: byId('recording-console').dataset.recordingState,
            state: byId('recording-state').textContent,
            timerHidden: byId('recording-timer').hidden,
            buttonsHidden: ['submit', 'pause', 'stop', 'photo', 'album', 'cancel']
              .map((name) => byId('recording-' + name).hidden),
            dropzoneHidden: byId('transfer-dropzone').hidden,
            notice: byId('recording-notice').textContent,
            entryLabel: byId('open-recordings').getAttribute('aria-label'),
            pressed: Array.from(document.querySelectorAll('[data-utility-view]'))
              .map((b) => b.getAttribute('aria-pressed')),
          };`),
      { what: 'the recording tab' },
    );
    assert.deepEqual(tab, {
      listTitle: '我的录音',
      consoleShown: true,
      consoleState: 'idle',
      state: '让录音变成好读的笔记',
      timerHidden: true,
      buttonsHidden: [true, true, true, true, true, true],
      dropzoneHidden: true,
      notice: WINDOWS_NOTICE,
      entryLabel: '打开录音笔记',
      pressed: ['false', 'true'],
    });
    // The dialog's tick asks the recorder's status once a second; the trace shows it and no start.
    const commands = await waitFor(
      async () => {
        const lines = (await readFile(trace, 'utf8').catch(() => '')).split('\n');
        return lines.filter((line) => line === 'native_recording_status').length >= 2 && lines;
      },
      { what: 'the tick in the command trace' },
    );
    assert.ok(!commands.includes('native_recording_start'), 'no recording was started');
    assert.ok(
      commands.includes('native_recording_sources_list'),
      'the recording folders were listed',
    );
  });
});
