import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  describeProcessingStatus,
  processingStatusText,
} from '../../../web/src/recordings/processing_status.js';

const NOW = 1_800_000_000_000;
const presence = (state, lastSeenAt = NOW - 10_000) =>
  state === 'unknown'
    ? { version: 1, hostKind: 'mac-mini', state, lastSeenAt: null, leaseUntil: null }
    : { version: 1, hostKind: 'mac-mini', state, lastSeenAt, leaseUntil: lastSeenAt + 90_000 };
const base = {
  kind: 'recording',
  status: 'ready',
  processingStatus: 'processing',
  processingVersion: 2,
  phase: null,
  controlState: 'active',
  leaseUntil: NOW + 60_000,
  nextRetryAt: null,
  progress: 40,
  errorCode: null,
};

const STALE_DETAIL = '任务已保留；请确认 Mac 已开机并联网，也可以继续处理或取消。';
const OFFLINE_DETAIL =
  '主机暂未在线响应，可能关机、休眠或断网。任务已保留，主机重新开机、登录并联网后会自动接续，无需重复上传。';
const STOP_DETAIL = '已请求停止后续步骤，正在等待安全确认；已发出的模型请求可能仍然计费。';
const GENERAL = '上次处理未完成，原素材和已完成步骤仍保留。';

// [name, item fields over base, expected view fields]
const cases = [
  [
    'completed',
    { processingStatus: 'completed', progress: 100 },
    {
      label: '图文笔记已就绪',
      detail: '成品笔记已同步，删除原材料不会删除笔记。',
      progress: null,
      canRetry: false,
      canCancel: false,
      canViewTranscript: true,
    },
  ],
  [
    'processing with a live lease shows its progress',
    {},
    {
      label: '正在处理录音',
      detail: '',
      progress: 40,
      canRetry: false,
      canCancel: true,
      canViewTranscript: false,
    },
  ],
  [
    'a lease already past, no presence report',
    { leaseUntil: NOW - 1 },
    {
      label: '处理端暂无响应',
      detail: STALE_DETAIL,
      progress: null,
      canRetry: true,
      canCancel: true,
    },
  ],
  [
    'a lease of null is not alive',
    { leaseUntil: null },
    { label: '处理端暂无响应', canRetry: true },
  ],
  [
    'pending while the host is offline',
    { processingStatus: 'pending', processorPresence: presence('offline') },
    { label: '等待 Mac mini 处理主机重新上线', detail: OFFLINE_DETAIL, progress: null },
  ],
  [
    'pending while the host is online',
    { processingStatus: 'pending', processorPresence: presence('online') },
    {
      label: '已排队，等待 Mac mini 整理',
      detail: '处理主机在线，完成后会自动同步为笔记。',
      progress: 40,
    },
  ],
  [
    'pending online keeps an error detail',
    { processingStatus: 'pending', processorPresence: presence('online'), errorCode: 'lease_lost' },
    { label: '已排队，等待 Mac mini 整理', detail: '处理端连接中断，等待重新领取任务。' },
  ],
  [
    'pending while the host is unknown',
    { processingStatus: 'pending', processorPresence: presence('unknown') },
    {
      label: '等待 Mac mini 处理主机响应',
      detail:
        '尚未收到主机在线确认，录音已保留；请确认 Mac mini 已开机、登录并联网，不需要重新上传。',
    },
  ],
  [
    'an online host whose lease has passed is offline',
    { processorPresence: presence('online', NOW - 90_000) },
    { label: '等待 Mac mini 处理主机重新上线', progress: null },
  ],
  [
    'an invalid presence report counts as none',
    { processingStatus: 'pending', processorPresence: { ...presence('online'), leaseUntil: NOW } },
    { label: '等待 Mac 处理', detail: '' },
  ],
  [
    'offline while stale keeps the offline text',
    { leaseUntil: NOW - 1, processorPresence: presence('offline') },
    { label: '等待 Mac mini 处理主机重新上线', detail: OFFLINE_DETAIL },
  ],
  [
    'online while stale stays stale',
    { leaseUntil: NOW - 1, processorPresence: presence('online') },
    { label: '处理端暂无响应', detail: STALE_DETAIL },
  ],
  [
    'transcribing 3 of 10',
    { phase: 'transcribing', progressCompleted: 3, progressTotal: 10 },
    { label: '正在转写录音 · 已完成 3/10 段', canViewTranscript: false },
  ],
  [
    'transcribing 10 of 10 opens the transcript',
    { phase: 'transcribing', progressCompleted: 10, progressTotal: 10 },
    { label: '正在转写录音 · 已完成 10/10 段', canViewTranscript: true },
  ],
  [
    'transcribing 11 of 10 shows no count',
    { phase: 'transcribing', progressCompleted: 11, progressTotal: 10 },
    { label: '正在转写录音' },
  ],
  [
    'offline while transcribing counts the segments',
    {
      phase: 'transcribing',
      progressCompleted: 3,
      progressTotal: 10,
      processorPresence: presence('offline'),
    },
    { label: '等待 Mac mini 处理主机重新上线', detail: `已确认 3/10 段。${OFFLINE_DETAIL}` },
  ],
  [
    'organizing opens the transcript',
    { phase: 'organizing' },
    { label: '转写已完成 · 正在整理笔记', canViewTranscript: true },
  ],
  [
    'a retry 45 s ahead',
    { processingStatus: 'failed', nextRetryAt: NOW + 45_000 },
    { label: '等待自动重试 · 约 45 秒' },
  ],
  [
    'a retry 90 s ahead',
    { processingStatus: 'failed', nextRetryAt: NOW + 90_000 },
    { label: '等待自动重试 · 约 2 分钟' },
  ],
  [
    'a retry in the past',
    { processingStatus: 'failed', nextRetryAt: NOW - 5_000 },
    { label: '处理未完成，可查看转写或继续处理' },
  ],
  [
    'a relay clock 10 minutes ahead judges the lease on its clock',
    { leaseUntil: NOW + 300_000, observedServerTime: NOW + 600_000, observedAt: NOW },
    { label: '处理端暂无响应', canRetry: true },
  ],
  [
    'a relay clock 10 minutes ahead judges the retry on its clock',
    {
      processingStatus: 'failed',
      nextRetryAt: NOW + 645_000,
      observedServerTime: NOW + 600_000,
      observedAt: NOW - 0,
    },
    { label: '等待自动重试 · 约 45 秒' },
  ],
  [
    'a known error code',
    { processingStatus: 'failed', errorCode: 'no_speech', leaseUntil: null },
    {
      label: '处理未完成，可查看转写或继续处理',
      detail: '未识别到可整理的人声，原录音仍保留。',
      canViewTranscript: true,
      canRetry: true,
    },
  ],
  [
    'an unknown error code',
    { processingStatus: 'failed', errorCode: 'disk_on_fire' },
    { detail: GENERAL },
  ],
  [
    'errorCode "constructor"',
    { processingStatus: 'failed', errorCode: 'constructor' },
    { detail: GENERAL },
  ],
  [
    'errorCode "__proto__"',
    { processingStatus: 'failed', errorCode: '__proto__' },
    { detail: GENERAL },
  ],
  ['phase "toString" falls back to the status', { phase: 'toString' }, { label: '正在处理录音' }],
  [
    'an unknown status',
    { processingStatus: null, leaseUntil: null },
    { label: '等待处理', canViewTranscript: false },
  ],
  [
    'failed phase',
    { processingStatus: 'processing', phase: 'failed' },
    { label: '处理未完成，可查看转写或继续处理', canViewTranscript: true },
  ],
  [
    'failed but the relay file deleted',
    { processingStatus: 'failed', status: 'deleted' },
    { canViewTranscript: false },
  ],
  [
    'failed but the relay file expired',
    { processingStatus: 'failed', status: 'expired' },
    { canViewTranscript: false },
  ],
  [
    'version 1 offers no control',
    { processingVersion: 1, leaseUntil: NOW - 1 },
    { canRetry: false, canCancel: false },
  ],
  [
    'a transfer never offers the transcript',
    { kind: 'transfer', processingStatus: 'completed' },
    { canViewTranscript: false },
  ],
  [
    'cancel requested with a delete',
    { controlState: 'cancel_requested', deleteRequested: true },
    {
      label: '正在停止并删除原材料',
      detail: STOP_DETAIL,
      canRetry: false,
      canCancel: false,
      progress: null,
    },
  ],
  [
    'cancelRequested alone',
    { cancelRequested: true },
    { label: '正在停止处理', detail: STOP_DETAIL },
  ],
  [
    'cancelled',
    { controlState: 'cancelled', leaseUntil: null, phase: 'cancelled' },
    {
      label: '已取消整理',
      detail: '不会继续调用 AI；可以下载原材料、重新整理或删除。',
      canRetry: true,
      canCancel: false,
      progress: null,
    },
  ],
  [
    'control deleted',
    { controlState: 'deleted', processingStatus: 'failed' },
    { canRetry: false, canCancel: false, canViewTranscript: false },
  ],
  ['progress out of range', { progress: 101 }, { progress: null }],
];

test('the processing view of every edge', () => {
  for (const [name, fields, expected] of cases) {
    const view = describeProcessingStatus({ ...base, ...fields }, NOW);
    const picked = Object.fromEntries(Object.keys(expected).map((key) => [key, view[key]]));
    assert.deepEqual(picked, expected, name);
  }
});

test('the card text adds staleness, the retry wait and whether deleting is offered', () => {
  const text = (fields) => processingStatusText({ ...base, ...fields }, NOW);
  assert.deepEqual(Object.keys(text({})), [
    'label',
    'detail',
    'stale',
    'retrySeconds',
    'canViewTranscript',
    'canRetry',
    'canCancel',
    'canDelete',
    'progress',
  ]);
  for (const [name, fields, expected] of [
    ['stale', { leaseUntil: NOW - 1 }, { stale: true, retrySeconds: 0, canDelete: true }],
    [
      'retry ahead',
      { nextRetryAt: NOW + 1_001 },
      { stale: false, retrySeconds: 2, canDelete: true },
    ],
    [
      'stopping',
      { cancelRequested: true, leaseUntil: NOW - 1 },
      { stale: false, canDelete: false },
    ],
    ['deleted', { controlState: 'deleted' }, { canDelete: false }],
  ]) {
    const view = text(fields);
    for (const [key, value] of Object.entries(expected))
      assert.equal(view[key], value, `${name}: ${key}`);
  }
  assert.deepEqual(describeProcessingStatus(null, NOW).label, '等待处理');
});
