// The update card's texts, the transport of each platform label and the application's update
// safety, each without a page.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { createNoteExporter } from '../../../web/src/note_export/note_exporter.js';
import { updateBlockReason } from '../../../web/src/update/update_controller.js';
import { createUpdateSafety } from '../../../web/src/update/update_safety.js';
import {
  checkButtonText,
  nativeDiagnosticCode,
  updateDetailText,
  updatePhaseText,
} from '../../../web/src/update/update_texts.js';
import { UpdateTransportText, createUpdateTransport } from '../../../web/src/update/update_transport.js';

describe('phase texts', () => {
  const cases = [
    [{ phase: 'unsupported', platform: 'windows' }, 'Windows 暂不支持应用内自动更新，请前往官方下载页面手动安装。'],
    [{ phase: 'unsupported', platform: 'web' }, '网页版会自动更新。'],
    [{ phase: 'downloading', downloaded: 50, total: 200 }, '正在下载并验证更新… 25%'],
    [{ phase: 'downloading', downloaded: 500, total: 200 }, '正在下载并验证更新… 100%'],
    [{ phase: 'downloading', downloaded: 5, total: 0 }, '正在下载并验证更新…'],
    [{ phase: 'available', version: '1.0', notes: '' }, '发现 v1.0'],
    [{ phase: 'available', version: '1.0', notes: '修复' }, '发现 v1.0：修复'],
    [{ phase: 'ready', version: '1.0', autoUpdate: true, blockedReason: 'dialog' }, 'v1.0 已下载并验签，等待关闭当前面板后更新。'],
    [{ phase: 'ready', version: '1.0', autoUpdate: false }, 'v1.0 已下载并验签，可点击重启更新。'],
    [
      { phase: 'waiting', version: '1.0', installIntent: 'manual', blockedReason: 'syncing', waitDiagnostic: 'long_wait', waitedMs: 31_900 },
      'v1.0 已下载并验签，已记住本次更新请求，等待当前同步结束（云端请求或本机同步确认）。已等待 31 秒，可取消等待或安全重试；不会跳过保存或中断录音。',
    ],
    [{ phase: 'waiting', version: '1.0', blockedReason: 'weird' }, 'v1.0 已下载并验签，等待安全空闲时机。'],
    [{ phase: 'countdown', version: '1.0', countdownSeconds: 7 }, 'v1.0 已准备好，7 秒后自动重启更新。'],
    [{ phase: 'error', errorCode: 'check_failed', retryExhausted: true }, '更新暂未完成，当前笔记和配置仍保留；自动重试已停止，请手动重试。'],
    [{ phase: 'error', errorCode: 'save_failed' }, '本地保存或安全检查尚未完成，更新已暂缓；请检查笔记文件夹和传输状态。'],
    [{ phase: 'checking', intentSaving: true }, '正在安全保存更新或取消请求，请稍候…'],
    [{ phase: 'nonsense' }, '等待更新。'],
  ];
  for (const [update, text] of cases) {
    test(text, () => assert.equal(updatePhaseText(update, { syncInProgress: true, syncStage: 'network-and-commit' }), text));
  }

  test('button labels and detail lines', () => {
    assert.equal(checkButtonText({ platform: 'windows', phase: 'unsupported' }), '前往下载页面');
    assert.equal(checkButtonText({ platform: 'macos', available: true, version: '1.1' }), '更新到 v1.1');
    assert.equal(checkButtonText({ platform: 'macos', phase: 'waiting', waitDiagnostic: 'long_wait' }), '安全重试更新');
    const detail = (update, context = {}) => updateDetailText(update, context);
    assert.equal(detail({ phase: 'unsupported' }), '只有安装后新版完成启动，才会确认升级成功。');
    assert.equal(detail({ phase: 'error' }, { nativeErrorCode: 'disk_full' }), '升级诊断代码：disk_full。原笔记和登录仍保留。');
    assert.equal(detail({ phase: 'current' }, { receipt: { confirmedUpdate: true, actualVersion: '1.1' } }), '已确认 v1.1 完成启动。');
    for (const [status, code] of [
      [{ lastErrorCode: 'install_failed' }, 'install_failed'],
      [{ transaction: { lastErrorCode: 'ok_2' } }, 'ok_2'],
      [{ lastErrorCode: 'Has Spaces' }, null],
      [{ lastErrorCode: 'x'.repeat(81) }, null],
      [null, null],
    ]) {
      assert.equal(nativeDiagnosticCode(status), code);
    }
  });
});

describe('the transport by platform label', () => {
  function transportFor(platform, insideShell = true) {
    const calls = [];
    const transport = createUpdateTransport({
      insideShell,
      platform,
      invoke: async (command, args) => {
        calls.push([command, args]);
        return command === 'plugin:app|version' ? '0.9.14' : {};
      },
      openUrl: async (url) => calls.push(['open', url]),
    });
    return { transport, calls };
  }

  test('this edition: a check offers nothing and the download page is the site origin alone', async () => {
    const { transport, calls } = transportFor('windows');
    const [first, second] = [transport.checkForUpdate(), transport.checkForUpdate()];
    assert.equal(first, second, 'a check under way is shared');
    assert.deepEqual(await first, {
      available: false,
      currentVersion: '0.9.14',
      platform: 'windows',
      reason: 'manual-download',
    });
    assert.equal(await transport.readNativeUpdateStatus(), null);
    assert.equal(await transport.acknowledgeUpdateLaunch(), null);
    assert.equal(await transport.setIntent({ version: '1', intent: 'manual' }), null);
    await transport.openDownloadPage();
    assert.deepEqual(calls, [
      ['plugin:app|version', undefined],
      ['open', 'https://tarnwick.example'],
    ]);
    assert.equal(transport.siteHost, 'tarnwick.example');
    await assert.rejects(transport.downloadUpdate(), { message: UpdateTransportText.unsupported });
    await assert.rejects(transport.relaunch(), { message: UpdateTransportText.noRelaunch });
  });

  test('the browser edition answers the fixed version and opens nothing', async () => {
    const { transport, calls } = transportFor('web', false);
    assert.deepEqual(await transport.checkForUpdate(), {
      available: false,
      currentVersion: '0.9.14',
      platform: 'web',
      reason: 'web',
    });
    await assert.rejects(transport.openDownloadPage(), { message: UpdateTransportText.windowsOnly });
    assert.deepEqual(calls, []);
  });

  test('a Mac shell asks the native command; an install before an offer is refused', async () => {
    const { transport, calls } = transportFor('macos');
    await assert.rejects(transport.installUpdate(), { message: UpdateTransportText.checkFirst });
    await transport.readNativeUpdateStatus();
    assert.deepEqual(calls, [['native_app_update', { request: { action: 'status' } }]]);
    await assert.rejects(transport.openDownloadPage(), { message: UpdateTransportText.windowsOnly });
  });
});

function safetyFixture(overrides = {}) {
  const state = {
    ready: true,
    saveTimer: null,
    localSaves: 0,
    configurationSaves: 0,
    trashBusy: false,
    failedLocalSaves: new Set(),
    settingsDraftDirty: false,
    syncInProgress: false,
    creatingNote: false,
    imagePickerTarget: null,
    imageImports: new Map(),
    imageSyncPromise: null,
    markdownConfiguring: false,
    markdownInitialized: true,
    settingsOpening: false,
    lastInteractionAt: 0,
    updateLocked: false,
    ...overrides.state,
  };
  const node = () => ({ inert: false });
  const nodes = { '.app-shell': node(), 'settings-overlay': node(), 'utility-dialog': node() };
  const document = {
    querySelector: (selector) => nodes[selector],
    getElementById: (id) => nodes[id],
  };
  const scheduled = [];
  let settingsOpen = overrides.settingsOpen ?? false;
  const safety = createUpdateSafety({
    state,
    document,
    relay: { getUpdateSafety: () => ({ ready: true, recording: false, transferBusy: false }) },
    markdownMirror: {
      getConfig: () => ({ supported: false, enabled: false }),
      flush: async () => {},
      quiesce: async () => {},
      resume: () => {},
      busy: false,
      pending: false,
    },
    markdownOpen: { busy: false },
    settings: { isSettingsOpen: () => settingsOpen },
    runner: {
      waitForLocalSaves: overrides.waitForLocalSaves ?? (async () => {}),
      scheduleSync: (delay) => scheduled.push(delay),
    },
    isImageViewerSaving: () => false,
    isPairingOpen: () => false,
    isExporterBusy: overrides.isExporterBusy ?? (() => false),
    isOtherDialogOpen: () => false,
    updatePhase: () => 'preparing',
    isVisible: () => true,
    now: () => 100_000,
  });
  return { safety, state, nodes, scheduled };
}

describe('the application’s update safety', () => {
  test('an open settings form with a changed draft counts as saving', () => {
    const { safety } = safetyFixture({ settingsOpen: true, state: { settingsDraftDirty: true } });
    assert.equal(safety.getSafetyState().saving, true);
    const closed = safetyFixture({ state: { settingsDraftDirty: true } });
    assert.equal(closed.safety.getSafetyState().saving, false);
  });

  test('an install waits while a note export runs or its staged file still awaits the clean-up', async () => {
    let discards = 'fail';
    let releaseWrite;
    const nativeCall = async (command) => {
      if (command === 'native_file_create') return { handle: '0123abcd-0000-4000-8000-00000000beef' };
      if (command === 'native_file_write') await new Promise((resolve) => (releaseWrite = resolve));
      if (command === 'native_file_export') return { saved: true };
      if (command === 'native_file_discard' && discards === 'fail') throw new Error('pinned');
      return {};
    };
    const exporter = createNoteExporter({ native: true, nativeCall });
    // Composed as the application composes it.
    const { safety } = safetyFixture({ isExporterBusy: () => exporter.isBusy() || exporter.hasPendingCleanup() });
    const reason = () => updateBlockReason(safety.getSafetyState());
    assert.equal(reason(), null);

    const exporting = exporter.export({ id: 'n', body: '正文' });
    while (!releaseWrite) await new Promise((resolve) => setImmediate(resolve));
    assert.equal(reason(), 'importing', 'while the export runs');
    releaseWrite();
    assert.deepEqual(await exporting, { saved: true, cleanupPending: true });
    assert.equal(reason(), 'importing', 'while the clean-up is pending');

    discards = 'succeed';
    assert.deepEqual(await exporter.cleanup(), { cleaned: true });
    assert.equal(reason(), null);
  });

  test('recent input counts only for an automatic install', () => {
    const { safety } = safetyFixture({ state: { lastInteractionAt: 99_000 } });
    assert.equal(safety.getSafetyState({ automatic: true }).recentInput, true);
    assert.equal(safety.getSafetyState({ automatic: false }).recentInput, false);
  });

  test('a restart is refused while a save failed, and the interface is unlocked again', async () => {
    const { safety, state, nodes, scheduled } = safetyFixture({
      waitForLocalSaves: async () => {
        state.failedLocalSaves.add('note-1');
      },
    });
    await assert.rejects(safety.prepareRestart({ automatic: false, version: '1.0' }), {
      message: '本地保存或文件夹检查尚未完成，更新已暂缓',
    });
    assert.equal(state.updateLocked, false);
    assert.deepEqual(
      Object.values(nodes).map((element) => element.inert),
      [false, false, false],
    );
    assert.deepEqual(scheduled, [250]);
  });

  test('a pending save that cannot finish refuses the restart with the same text', async () => {
    const { safety, state } = safetyFixture({
      waitForLocalSaves: async () => {
        throw new Error('quota');
      },
    });
    await assert.rejects(safety.prepareRestart({}), { message: '本地保存或文件夹检查尚未完成，更新已暂缓' });
    assert.equal(state.updateLocked, false);
  });

  test('a granted restart locks everything until its release', async () => {
    const { safety, state, nodes } = safetyFixture();
    const release = await safety.prepareRestart({});
    assert.equal(state.updateLocked, true);
    assert.ok(Object.values(nodes).every((element) => element.inert));
    release();
    assert.equal(state.updateLocked, false);
    assert.ok(Object.values(nodes).every((element) => !element.inert));
  });
});
