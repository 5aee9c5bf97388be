import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Window } from '../../../web/node_modules/happy-dom/lib/index.js';

import {
  createRecordingDock,
  formatDockTime,
  recordingDockModel,
} from '../../../web/src/recordings/recording_dock.js';
import { until } from './recorder_support.mjs';

test('dock time: minutes and seconds, minutes not capped', () => {
  for (const [ms, text] of [
    [65_432, '01:05'],
    [undefined, '00:00'],
    [6_000_000, '100:00'],
    [999, '00:00'],
    [-5_000, '00:00'],
    [Number.NaN, '00:00'],
    ['70000', '00:00'],
  ]) {
    assert.equal(formatDockTime(ms), text, String(ms));
  }
});

test('the dock model of each recorder state', () => {
  const rec = (status) => ({ recording: { status, durationMs: 65_432 } });
  const cases = [
    [
      'no recording',
      {},
      {
        visible: false,
        state: 'idle',
        time: '00:00',
        canToggle: false,
        canStop: false,
        canDiscard: false,
        canDetails: false,
      },
    ],
    [
      'recording',
      rec('recording'),
      {
        visible: true,
        state: 'recording',
        time: '01:05',
        status: '正在录音',
        toggleText: '暂停',
        toggleLabel: '暂停录音',
        toggleIcon: 'pause',
        canToggle: true,
        canStop: true,
        canDiscard: true,
        canDetails: true,
      },
    ],
    [
      'paused',
      rec('paused'),
      {
        status: '录音已暂停',
        toggleText: '继续',
        toggleLabel: '继续录音',
        toggleIcon: 'resume',
        canToggle: true,
      },
    ],
    [
      'starting',
      rec('starting'),
      {
        status: '正在启动录音，等待麦克风授权',
        canToggle: false,
        canStop: false,
        canDiscard: true,
      },
    ],
    [
      'stopping',
      rec('stopping'),
      { status: '正在保存录音…', canToggle: false, canDiscard: false, canDetails: false },
    ],
    [
      'busy with stop',
      { ...rec('recording'), busy: true, operation: 'stop' },
      { status: '正在保存录音…', canToggle: false, canDiscard: false, canDetails: false },
    ],
    [
      'busy with pause',
      { ...rec('recording'), busy: true, operation: 'pause' },
      { status: '正在更新录音状态…', canToggle: false, canDiscard: true },
    ],
    [
      'a photo being saved',
      { ...rec('recording'), photoBusy: true },
      { canToggle: true, canStop: false },
    ],
    [
      'an update pending',
      { ...rec('recording'), updateBlocked: true },
      { canToggle: false, canDiscard: false, canDetails: false },
    ],
    ['import only', { ...rec('recording'), importOnly: true }, { visible: false, state: 'idle' }],
    ['completed', rec('completed'), { visible: false, state: 'idle' }],
  ];
  for (const [name, input, expected] of cases) {
    const model = recordingDockModel(input);
    const picked = Object.fromEntries(Object.keys(expected).map((key) => [key, model[key]]));
    assert.deepEqual(picked, expected, name);
  }
});

function dockFixture() {
  const window = new Window();
  const { document } = window;
  document.body.innerHTML = '<div id="settings-overlay" hidden></div><dialog id="other"></dialog>';
  const calls = [];
  const errors = [];
  const dock = createRecordingDock({
    document,
    onToggle: () => calls.push('toggle'),
    onStop: () => calls.push('stop'),
    onDetails: () => {
      throw new Error('details failed');
    },
    onDiscard: () => calls.push('discard'),
    onError: (error) => errors.push(error.message),
  });
  const $ = (selector) => document.querySelector(selector);
  return { window, document, dock, calls, errors, $ };
}

test('the dock: its parts, what render shows, the buttons', async () => {
  const f = dockFixture();
  const section = f.$('#recording-dock');
  assert.equal(section.parentElement, f.document.body);
  assert.deepEqual(
    [section.className, section.hidden, section.getAttribute('aria-label')],
    ['recording-dock', true, '当前录音控制'],
  );
  const status = f.$('.recording-dock-meta #recording-dock-status');
  assert.deepEqual(
    ['role', 'aria-live', 'aria-atomic'].map((a) => status.getAttribute(a)),
    ['status', 'polite', 'true'],
  );
  assert.equal(
    f.$('output#recording-dock-time.recording-dock-time').getAttribute('aria-label'),
    '录音时长',
  );
  const buttons = [...f.document.querySelectorAll('.recording-dock-actions button')];
  assert.deepEqual(
    buttons.map((b) => [b.id, b.className, b.textContent]),
    [
      ['recording-dock-toggle', 'recording-dock-action recording-dock-toggle', '暂停'],
      ['recording-dock-stop', 'recording-dock-action recording-dock-stop', '结束并整理'],
      ['recording-dock-details', 'recording-dock-action recording-dock-details', '查看材料'],
      ['recording-dock-discard', 'recording-dock-action recording-dock-discard', '删除录音'],
    ],
  );
  assert.ok(buttons.every((b) => b.querySelector('svg').getAttribute('aria-hidden') === 'true'));
  assert.equal(f.$('#recording-dock-stop rect').getAttribute('width'), '12');

  buttons[0].click();
  assert.deepEqual(f.calls, [], 'a hidden dock does nothing');
  f.dock.render({ recording: { status: 'paused', durationMs: 65_432 } });
  assert.equal(section.hidden, false);
  assert.ok(f.document.body.classList.contains('has-recording-dock'));
  assert.equal(section.dataset.recordingState, 'paused');
  assert.deepEqual(
    [status.textContent, f.$('#recording-dock-time').textContent],
    ['录音已暂停', '01:05'],
  );
  assert.deepEqual(
    [buttons[0].textContent, buttons[0].getAttribute('aria-label'), buttons[0].title],
    ['继续', '继续录音', '继续录音'],
  );
  assert.equal(buttons[0].querySelector('path').getAttribute('d'), 'm8 5 11 7-11 7Z');
  assert.deepEqual(
    buttons.slice(1).map((b) => b.getAttribute('aria-label')),
    ['结束录音并自动整理为笔记', '查看录音与材料照片', '删除本次录音（需要确认）'],
  );
  buttons[0].click();
  buttons[2].click();
  await until(() => f.errors.length === 1);
  assert.deepEqual([f.calls, f.errors], [['toggle'], ['details failed']]);

  f.dock.render({
    recording: { status: 'recording', durationMs: 1 },
    busy: true,
    operation: 'stop',
  });
  assert.equal(status.textContent, '正在保存录音…');
  assert.deepEqual(
    buttons.map((b) => b.disabled),
    [true, true, true, true],
  );
  buttons[3].click();
  assert.deepEqual(f.calls, ['toggle'], 'a disabled button does nothing');
});

test('an open dialog or the settings hide the dock; closing shows it again; destroy removes it', async () => {
  const f = dockFixture();
  const section = f.$('#recording-dock');
  f.dock.render({ recording: { status: 'recording', durationMs: 0 } });
  assert.equal(section.hidden, false);
  const dialog = f.$('#other');
  dialog.setAttribute('open', '');
  await until(() => section.hidden === true, 'hidden by the dialog');
  assert.equal(f.document.body.classList.contains('has-recording-dock'), false);
  dialog.removeAttribute('open');
  await until(() => section.hidden === false, 'shown after the dialog');
  f.$('#settings-overlay').hidden = false;
  await until(() => section.hidden === true, 'hidden by the settings');
  f.$('#settings-overlay').hidden = true;
  await until(() => section.hidden === false, 'shown after the settings');
  f.dock.destroy();
  assert.equal(f.$('#recording-dock'), null);
  assert.equal(f.document.body.classList.contains('has-recording-dock'), false);
  f.dock.render({ recording: { status: 'recording' } });
  assert.equal(f.$('#recording-dock'), null);
});
