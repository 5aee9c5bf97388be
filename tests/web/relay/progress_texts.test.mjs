// What a relay card says: sizes, remaining times, the progress tracker's speed and percent, and
// the status line of an upload. The texts are written out here as users see them.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  createProgressTracker,
  formatByteSize,
  formatProgressSummary,
  formatRemainingTime,
  transferPhaseLabels,
  uploadStatusText,
} from '../../../web/src/relay/progress_texts.js';

test('byte sizes in decimal units', () => {
  const cases = [
    [0, '0 B'],
    [999, '999 B'],
    [999.5, '1000 B'],
    [1000, '1 KB'],
    [1499, '1 KB'],
    [1500, '2 KB'],
    [999_600, '1000 KB'],
    [1_000_000, '1.0 MB'],
    [1_500_000, '1.5 MB'],
    [2_500_000_000, '2.50 GB'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
    ['12', '0 B'],
  ];
  for (const [value, text] of cases) assert.equal(formatByteSize(value), text, String(value));
});

test('remaining time, rounded up', () => {
  const cases = [
    [0, '约 1 秒'],
    [0.2, '约 1 秒'],
    [59, '约 59 秒'],
    [59.5, '约 1 分钟'],
    [61, '约 2 分钟'],
    [3600, '约 1 小时'],
    [3601, '约 2 小时'],
  ];
  for (const [seconds, text] of cases)
    assert.equal(formatRemainingTime(seconds), text, String(seconds));
});

describe('progress tracker', () => {
  const setup = () => {
    const c = { t: 0 };
    return { c, tracker: createProgressTracker({ now: () => c.t }) };
  };
  const observe = (tracker, fields) =>
    tracker.observe({
      id: 'a',
      phase: 'downloading',
      total: 10_000_000,
      direction: 'download',
      ...fields,
    });

  test('a rate needs two samples 500 ms apart with a gain', () => {
    const { c, tracker } = setup();
    assert.equal(observe(tracker, { loaded: 0 }).speed, '计算速度中');
    c.t = 400;
    assert.equal(observe(tracker, { loaded: 400_000 }).rate, null);
    c.t = 1000;
    observe(tracker, { loaded: 400_000 });
    c.t = 2000;
    const snapshot = observe(tracker, { loaded: 2_000_000 });
    assert.equal(snapshot.rate, 1_000_000);
    assert.equal(snapshot.speed, '1.0 MB/s');
    assert.equal(snapshot.remaining, '约 8 秒');
    assert.equal(snapshot.percent, 20);
    assert.equal(snapshot.detail, '2.0 MB / 10.0 MB');
    assert.equal(formatProgressSummary(snapshot), '下载中 · 20% · 2.0 MB / 10.0 MB');
    assert.equal(formatProgressSummary(null), '');
  });

  test('a stall of 15 s loses the rate; a phase change restarts the samples', () => {
    const { c, tracker } = setup();
    observe(tracker, { loaded: 0 });
    c.t = 1000;
    observe(tracker, { loaded: 1_000_000 });
    c.t = 15_999;
    assert.notEqual(tracker.snapshot('a').rate, null);
    c.t = 16_000;
    const stalled = tracker.snapshot('a');
    assert.equal(stalled.rate, null);
    assert.equal(stalled.remaining, null);
    assert.equal(stalled.speed, '计算速度中');
    const waiting = observe(tracker, { loaded: 1_000_000, phase: 'waiting_network' });
    assert.equal(waiting.speed, null);
    assert.equal(waiting.label, '等待网络，恢复后续传');
    assert.equal(waiting.lastMovementAt, 16_000);
  });

  test('samples: one per value, at most 12, a 10 s window; cached and backwards steps reset', () => {
    const { c, tracker } = setup();
    for (let i = 0; i <= 20; i += 1) {
      c.t = i * 600;
      observe(tracker, { loaded: i * 1000 });
    }
    // 12 samples kept: 9..20, spanning 6.6 s at 1000 bytes per 600 ms.
    assert.equal(Math.round(tracker.snapshot('a').rate), Math.round(1000 / 0.6));
    c.t = 30_000;
    observe(tracker, { loaded: 100_000 });
    // The window drops all but the last two: the rate spans the long gap.
    assert.equal(Math.round(tracker.snapshot('a').rate), Math.round(80_000 / 18));
    c.t = 31_000;
    assert.equal(observe(tracker, { loaded: 200_000, cached: true }).rate, null);
    c.t = 32_000;
    assert.equal(observe(tracker, { loaded: 150_000 }).rate, null, 'a fall restarts the samples');
  });

  test('sizes: no total, a zero total, a loaded above total', () => {
    const { tracker } = setup();
    const none = tracker.observe({
      id: 'x',
      phase: 'uploading',
      loaded: 5000,
      direction: 'upload',
    });
    assert.equal(none.percent, null);
    assert.equal(none.detail, '5 KB / 大小待确认');
    const zero = tracker.observe({
      id: 'y',
      phase: 'uploading',
      loaded: 5,
      total: 0,
      direction: 'upload',
    });
    assert.equal(zero.total, null);
    const over = tracker.observe({
      id: 'z',
      phase: 'odd',
      loaded: 50,
      total: 40,
      direction: 'upload',
    });
    assert.equal(over.loaded, 40);
    assert.equal(over.percent, 100);
    assert.equal(over.label, '处理中');
    assert.equal(tracker.observe({ phase: 'uploading', loaded: 1 }), null);
    tracker.remove('x');
    assert.equal(tracker.snapshot('x'), null);
    tracker.clear();
    assert.equal(tracker.snapshot('y'), null);
  });

  test('phase labels', () => {
    assert.equal(transferPhaseLabels.downloaded, '已接收，等待校验');
    assert.equal(transferPhaseLabels.ready, '上传完成');
    assert.equal(transferPhaseLabels.completed, '下载完成');
    assert.equal(Object.keys(transferPhaseLabels).length, 15);
  });
});

test('upload status lines', () => {
  const now = 1_000_000;
  const stored = '已加密保存在本机，断线不需要重新选择文件。';
  const base = { byteLength: 1000 };
  const cases = [
    [
      { userPaused: true, nativePauseReason: 'scope', lastError: 'transfer_http_401' },
      ['同步空间已切换，上传暂停', stored, 'resume'],
    ],
    [
      { nativeOwned: true, nativeState: 'paused', nativeLoaded: 250 },
      ['上传已暂停，等待你继续', '已确认 25%，完成分块不会重传。', 'resume'],
    ],
    [
      { nativeOwned: true, nativeState: 'waiting_network', lastError: 'transfer_http_401' },
      [
        '同步设置需要检查，上传未继续',
        '访问凭据或权限无效，不会反复自动重试；原文件与已完成分块保留。',
        'settings',
      ],
    ],
    [
      { localState: 'pending', lastError: 'background_notification_required' },
      [
        '需要通知权限才能后台上传',
        '请在系统设置中允许Tarnwick显示通知，再继续；原文件仍保留。',
        'resume',
      ],
    ],
    [
      { localState: 'pending', lastError: 'background_time_limit' },
      ['已达到系统后台运行时限', '回到Tarnwick后可继续，已完成分块保留。', 'resume'],
    ],
    [
      { localState: 'pending', lastError: 'transfer_http_429', serverRetryAt: now + 12_200 },
      ['服务器要求等待 13 秒后续传', `${stored} 等待期间不会反复请求服务器。`, null],
    ],
    [
      { localState: 'pending', lastError: 'transfer_http_503', serverRetryAt: now - 1 },
      ['正在重新连接，稍后自动续传', stored, 'retry'],
    ],
    [
      { nativeOwned: true, nativeState: 'blocked', nativeLoaded: 999 },
      ['自动重试已暂停，可手动继续', '已确认 99%，完成分块不会重传。', 'resume'],
    ],
    [
      { localState: 'pending', uploadRetryable: false },
      ['自动重试已暂停，可手动继续', stored, 'resume'],
    ],
    [
      { nativeOwned: true, nativeState: 'waiting_network', nextAttemptAt: now + 4001 },
      ['网络暂时中断，5 秒后自动续传', stored, 'retry'],
    ],
    [{ nativeOwned: true, nativeState: 'queued' }, ['已排队，等待上传', stored, null]],
    [{ localState: 'pending' }, ['已排队，等待上传', stored, null]],
    [
      { nativeOwned: true, nativeState: 'uploading', nativeLoaded: 1000 },
      ['文件已发送，正在确认上传结果', '断线会保留完成分块并自动重连。', null],
    ],
    [
      { localState: 'uploading', uploadPhase: 'uploading', uploadLoaded: 10 },
      ['正在上传', '断线会保留完成分块并自动重连。', null],
    ],
  ];
  for (const [fields, [label, detail, action]] of cases) {
    assert.deepEqual(
      uploadStatusText({ ...base, ...fields }, { now }),
      { label, detail, action },
      JSON.stringify(fields),
    );
  }
  assert.equal(
    uploadStatusText({ nativeOwned: true, nativeState: 'waiting_network' }, { now, online: false })
      .label,
    '当前离线，联网后自动续传',
  );
});
