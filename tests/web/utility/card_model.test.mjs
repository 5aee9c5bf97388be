// What a relay card says: the size, duration and expiry formats, the line of every download
// view state, the state texts, and which buttons each state offers.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  describeCard,
  downloadStateText,
  downloadViewState,
  durationText,
  expiryText,
  sizeText,
} from '../../../web/src/utility/card_model.js';

const NOW = 1_800_000_000_000;
const MINUTE = 60_000;

describe('formats', () => {
  test('sizes', () => {
    const cases = [
      [0, '1 KB'],
      [499, '1 KB'],
      [1500, '2 KB'],
      [999_999, '1000 KB'],
      [1_000_000, '1.0 MB'],
      [999_999_999, '1000.0 MB'],
      [1e9, '1.00 GB'],
      [1_999_999_999, '2.00 GB'],
      [Number.NaN, '1 KB'],
      [-5, '1 KB'],
    ];
    for (const [bytes, text] of cases) assert.equal(sizeText(bytes), text, String(bytes));
  });

  test('durations', () => {
    const cases = [
      [61_000, '01:01'],
      [0, '00:00'],
      [999, '00:00'],
      [-4000, '00:00'],
      [59_999, '00:59'],
      [6_000_000, '100:00'],
    ];
    for (const [ms, text] of cases) assert.equal(durationText(ms), text, String(ms));
  });

  test('expiry lines', () => {
    const file = { kind: 'transfer' };
    const recording = { kind: 'recording' };
    const cases = [
      ['61 minutes', { ...file, expiresAt: NOW + 61 * MINUTE }, '剩余 1 小时 1 分钟'],
      ['59.5 minutes round up', { ...file, expiresAt: NOW + 59.5 * MINUTE }, '剩余 1 小时 0 分钟'],
      ['59 minutes', { ...file, expiresAt: NOW + 59 * MINUTE }, '剩余 59 分钟'],
      ['one millisecond', { ...file, expiresAt: NOW + 1 }, '剩余 1 分钟'],
      ['25 hours', { ...file, expiresAt: NOW + 25 * 60 * MINUTE }, '剩余 25 小时 0 分钟'],
      ['due', { ...file, expiresAt: NOW }, '保留时间已到，正在核对云端状态'],
      [
        'server clock ahead by an hour',
        {
          ...file,
          expiresAt: NOW + 61 * MINUTE,
          observedAt: NOW,
          observedServerTime: NOW + 60 * MINUTE,
        },
        '剩余 1 分钟',
      ],
      ['file unscheduled', file, '上传完成后开始 24 小时倒计时'],
      ['recording unscheduled', recording, '处理成功后才安排删除'],
      ['kept', { ...recording, keep: true, expiresAt: NOW + MINUTE }, '原录音已保留'],
      [
        'control cancelled',
        { ...recording, controlState: 'cancelled' },
        '原材料仍保留，可手动删除',
      ],
      [
        'delete requested',
        { ...recording, deleteRequested: true, keep: true },
        '安全停止后清理Tarnwick原材料，成品笔记和外部原件不受影响',
      ],
      ['draft', { ...recording, localState: 'draft' }, '仅在本机，尚未上传或产生 AI 费用'],
      [
        'duplicate',
        { ...recording, localState: 'duplicate' },
        '与原任务共用处理结果，不再重复整理',
      ],
      [
        'clean-up pending',
        { ...file, expiryCleanupState: 'pending', localState: 'draft' },
        '云端文件已到期，本机清理完成后才从列表移除；另存副本不受影响',
      ],
      [
        'being deleted',
        {
          ...file,
          localDeleteRequested: true,
          localDeleteState: 'stopping',
          expiryCleanupState: 'blocked',
        },
        '删除意图已保存，不会重新上传；只清理Tarnwick副本，成品笔记和外部原文件保留',
      ],
    ];
    for (const [name, record, text] of cases)
      assert.equal(expiryText(record, { now: NOW }), text, name);
  });
});

describe('download view states', () => {
  test('each view state has its line', () => {
    const cases = [
      ['connecting', {}, '正在准备下载…'],
      ['queued', {}, '下载已排队，最多 3 个文件同时接收'],
      ['downloading', {}, '正在下载'],
      ['waiting_network', {}, '等待网络恢复，将自动续传'],
      ['paused', {}, '下载已暂停，已完成分块保留'],
      ['blocked', {}, '下载中断，可从已完成分块继续'],
      ['downloaded', {}, '文件已接收，等待校验'],
      [
        'downloaded',
        { lastError: 'transfer_chunk_invalid' },
        '文件校验未完成，已接收分块保留，可继续校验',
      ],
      ['verifying', {}, '正在校验并解密'],
      ['verify_queued', {}, '文件已接收，正在等待本机校验'],
      ['saving', {}, '等待另存位置，请完成系统保存窗口'],
      ['ready', {}, '下载已校验，可另存到本机'],
      ['saved', { insideShell: true }, '已另存到本机'],
      ['saved', { insideShell: false }, '已交给浏览器保存，请在下载列表确认'],
      ['cancelled', {}, '本机下载已取消，可重新下载'],
      ['cancelling', {}, '正在安全取消本机下载'],
      ['something_new', {}, '下载状态待确认'],
      ['constructor', {}, '下载状态待确认'],
    ];
    for (const [view, options, text] of cases) {
      assert.equal(downloadStateText(view, options), text, `${view} ${JSON.stringify(options)}`);
    }
  });

  test('the view state comes from what runs before the stored state', () => {
    const record = { downloadState: 'downloaded' };
    const cases = [
      [{ saving: true, verify: 'queued' }, 'saving'],
      [{ insideShell: true, verify: 'queued' }, 'verify_queued'],
      [{ insideShell: false, verify: 'queued' }, 'queued'],
      [{ insideShell: true, admission: 'queued' }, 'queued'],
      [{ insideShell: true, starting: true }, 'connecting'],
      [{ insideShell: true, starting: true, verify: 'running' }, 'downloaded'],
      [{ insideShell: true }, 'downloaded'],
    ];
    for (const [facts, view] of cases)
      assert.equal(downloadViewState(record, facts), view, JSON.stringify(facts));
    assert.equal(downloadViewState({}, { insideShell: true }), null);
  });
});

const sealed = { encryptedMetadata: 'twtm1.x' };
const labels = (card) => card.buttons.map((button) => button.label);
const shell = { now: NOW, insideShell: true, online: true };

describe('state texts and buttons', () => {
  test('the meta line: size, duration and the state text', () => {
    const cases = [
      [
        'file ready',
        { kind: 'transfer', byteLength: 1_000_000, status: 'ready', localState: 'uploaded' },
        '1.0 MB · 可下载',
      ],
      [
        'recording with a duration',
        {
          kind: 'recording',
          byteLength: 999_999,
          metadata: { durationMs: 61_000 },
          localState: 'staging',
        },
        '1000 KB · 01:01 · 正在加密保存，完成后可后台上传',
      ],
      [
        'paused by the user',
        { kind: 'transfer', byteLength: 1, localState: 'pending', userPaused: true },
        '1 KB · 已暂停上传，等待你继续',
      ],
      [
        'unsealed pending',
        { kind: 'transfer', byteLength: 1, localState: 'pending' },
        '1 KB · 本机已保存，等待上传',
      ],
      [
        'sealed pending',
        { ...sealed, kind: 'transfer', byteLength: 1, localState: 'pending' },
        '1 KB · 已排队，等待上传',
      ],
      [
        'other device',
        { kind: 'transfer', byteLength: 1, localState: 'remote_uploading', status: 'uploading' },
        '1 KB · 另一设备正在上传',
      ],
      [
        'staging failed',
        { kind: 'transfer', byteLength: 1, localState: 'staging_failed' },
        '1 KB · 未完整保存，请重新选择源文件',
      ],
      [
        'interrupted',
        { kind: 'recording', byteLength: 1, localState: 'interrupted' },
        '1 KB · 录音曾中断，原文件已保留，请先核对',
      ],
      [
        'duplicate with a note',
        {
          kind: 'recording',
          byteLength: 1,
          localState: 'duplicate',
          duplicateReceipt: { noteId: 'n1' },
        },
        '1 KB · 已关联原笔记，不重复生成',
      ],
      [
        'clean-up blocked wins over paused',
        { kind: 'transfer', byteLength: 1, expiryCleanupState: 'blocked', userPaused: true },
        '1 KB · 到期文件的本机清理未完成，缓存保留',
      ],
    ];
    for (const [name, record, meta] of cases)
      assert.equal(describeCard(record, shell).meta, meta, name);
  });

  test('a record being deleted shows only its deletion status and one delete button', () => {
    const record = {
      kind: 'transfer',
      byteLength: 10,
      status: 'ready',
      localState: 'cancelled',
      localDeleteRequested: true,
      localDeleteState: 'blocked',
      downloadState: 'ready',
      downloadOutputHandle: 'h',
    };
    const card = describeCard(record, { ...shell, saveHint: 'hint', receiptUnconfirmed: true });
    assert.equal(card.deleting, true);
    assert.equal(card.deletingState, 'blocked');
    assert.deepEqual(labels(card), ['重试删除']);
    assert.equal(card.buttons[0].deleteAction, true);
    assert.equal(card.downloadLine, null);
    assert.equal(card.expiry, null);
    assert.equal(card.saveHint, null);
    assert.equal(card.receiptNote, null);
    assert.ok(card.deleteStatus);

    const running = describeCard(
      { ...record, localDeleteState: 'stopping' },
      { ...shell, deletionRunning: true },
    );
    assert.deepEqual(labels(running), ['正在删除…']);
    assert.equal(running.buttons[0].disabled, true);
    const submitting = describeCard(
      { kind: 'transfer', byteLength: 1 },
      { ...shell, deletingHere: true },
    );
    assert.equal(submitting.deletingState, 'submitting');
  });

  test('buttons by state, in order', () => {
    const file = { kind: 'transfer', byteLength: 10, status: 'ready', localState: 'uploaded' };
    const recording = {
      kind: 'recording',
      byteLength: 10,
      status: 'ready',
      localState: 'uploaded',
      processingVersion: 2,
    };
    const folder = {
      ...file,
      metadata: { name: 'docs', folder: { fileCount: 3, directoryCount: 1 } },
    };
    const cases = [
      ['ready file', file, {}, ['下载', '删除']],
      ['ready folder', folder, {}, ['下载文件夹（ZIP）', '删除']],
      [
        'folder saved with output',
        { ...folder, downloadState: 'ready', downloadOutputHandle: 'h' },
        {},
        ['另存文件夹（ZIP）', '取消下载', '删除'],
      ],
      [
        'file saved with output',
        { ...file, downloadState: 'saved', downloadOutputHandle: 'h' },
        {},
        ['另存文件', '删除'],
      ],
      ['saved without output', { ...file, downloadState: 'saved' }, {}, ['再次下载', '删除']],
      [
        'downloading',
        { ...file, downloadState: 'downloading' },
        {},
        ['暂停下载', '取消下载', '删除'],
      ],
      [
        'paused download',
        { ...file, downloadState: 'paused' },
        {},
        ['继续下载', '取消下载', '删除'],
      ],
      ['received', { ...file, downloadState: 'downloaded' }, {}, ['继续校验', '取消下载', '删除']],
      ['verifying', { ...file, downloadState: 'verifying' }, {}, ['取消下载', '删除']],
      [
        'waiting in the verify queue',
        { ...file, downloadState: 'downloaded' },
        { verify: 'queued' },
        ['取消下载', '删除'],
      ],
      [
        'saving',
        { ...file, downloadState: 'ready', downloadOutputHandle: 'h' },
        { saving: true },
        ['删除'],
      ],
      ['being started', file, { starting: true }, ['暂停下载', '取消下载', '删除']],
      [
        'uploading natively',
        {
          ...file,
          ...sealed,
          status: 'uploading',
          localState: 'background_uploading',
          nativeOwned: true,
          nativeState: 'uploading',
        },
        {},
        ['暂停上传', '取消上传并删除'],
      ],
      [
        'credentials refused',
        {
          ...file,
          ...sealed,
          status: undefined,
          localState: 'pending',
          lastError: 'transfer_http_401',
        },
        {},
        ['检查同步设置', '取消上传并删除'],
      ],
      [
        'network wait',
        {
          ...file,
          ...sealed,
          status: undefined,
          localState: 'pending',
          lastError: 'transfer_network',
        },
        {},
        ['立即重试', '取消上传并删除'],
      ],
      [
        'sealed and paused',
        { ...file, ...sealed, status: undefined, localState: 'pending', userPaused: true },
        {},
        ['继续上传', '取消上传并删除'],
      ],
      [
        'unsealed, staging failed',
        { ...file, status: undefined, localState: 'staging_failed' },
        {},
        ['重试上传', '取消上传并删除'],
      ],
      [
        'unsealed and paused',
        { ...file, status: undefined, localState: 'pending', userPaused: true },
        {},
        ['继续上传', '取消上传并删除'],
      ],
      ['clean-up blocked', { ...file, expiryCleanupState: 'blocked' }, {}, ['重试清理', '删除']],
      ['ready recording', recording, {}, ['下载', '保留原录音', '删除录音']],
      [
        'kept recording with a note',
        { ...recording, keep: true, noteId: 'n' },
        {},
        ['下载', '查看笔记', '恢复自动删除', '删除录音'],
      ],
      [
        'old processing version',
        { ...recording, processingVersion: 1 },
        {},
        ['下载', '保留原录音'],
      ],
      [
        'duplicate with note and source',
        {
          kind: 'recording',
          byteLength: 1,
          localState: 'duplicate',
          noteId: 'n',
          sourceNativeHandle: 'h',
        },
        {},
        ['查看原笔记', '删除本次副本'],
      ],
      [
        'duplicate with photos',
        {
          kind: 'recording',
          byteLength: 1,
          localState: 'duplicate',
          photoCount: 2,
          sourceNativeHandle: 'h',
        },
        {},
        [],
      ],
    ];
    for (const [name, record, facts, expected] of cases) {
      assert.deepEqual(labels(describeCard(record, { ...shell, ...facts })), expected, name);
    }
  });

  test('processing status decides the recording controls', () => {
    const recording = {
      kind: 'recording',
      byteLength: 10,
      status: 'ready',
      localState: 'uploaded',
      processingVersion: 2,
      noteId: 'n',
      updatedAt: NOW,
    };
    const status = {
      label: '整理中',
      detail: '处理主机在线',
      progress: 40,
      canViewTranscript: true,
      canRetry: true,
      canCancel: true,
    };
    const card = describeCard(recording, { ...shell, processingStatusText: () => status });
    assert.deepEqual(labels(card), [
      '下载',
      '查看笔记',
      '查看转写',
      '继续处理',
      '取消整理',
      '保留原录音',
      '删除录音',
    ]);
    assert.equal(card.meta, '1 KB · 整理中');
    assert.equal(card.processing.progress, 40);
    assert.equal(card.processing.progressLabel, '整理中进度');
    assert.match(card.processing.lastResponse, /^最后响应：/);
    const cancelled = describeCard(
      { ...recording, controlState: 'cancelled' },
      { ...shell, processingStatusText: () => status },
    );
    assert.ok(labels(cancelled).includes('重新整理'));
    const badTime = describeCard(
      { ...recording, updatedAt: 8.64e15 + 1 },
      { ...shell, processingStatusText: () => status },
    );
    assert.equal(badTime.processing.lastResponse, null);
  });

  test('buttons are disabled while something runs for the record', () => {
    const card = describeCard(
      { kind: 'transfer', byteLength: 1, status: 'ready' },
      { ...shell, busy: true },
    );
    assert.ok(card.buttons.length > 0);
    assert.ok(card.buttons.every((button) => button.disabled));
  });
});
