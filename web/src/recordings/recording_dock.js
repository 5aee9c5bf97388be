// The recording dock: a bar at the bottom of the page with the running recording's state, its
// time and four buttons. The model is pure; the view draws it and shows the bar only while a
// recording is to be shown, the page is visible, no dialog is open and the settings are hidden.
// The Windows edition builds no dock (import only).

const DOCK_STATES = new Set(['starting', 'recording', 'paused', 'stopping']);
const SVG = 'http://www.w3.org/2000/svg';

/** The dock icons, each in a 24 × 24 view box. */
export const dockIcons = Object.freeze({
  pause: [['path', { d: 'M8 5v14M16 5v14' }]],
  resume: [['path', { d: 'm8 5 11 7-11 7Z' }]],
  stop: [['rect', { x: 6, y: 6, width: 12, height: 12, rx: 1 }]],
  details: [
    ['rect', { x: 4, y: 5, width: 16, height: 14, rx: 2 }],
    ['path', { d: 'm4 15 5-5 4 4 3-2 4 4' }],
  ],
  discard: [['path', { d: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 10v7m4-7v7' }]],
});

/**
 * Minutes and seconds, each at least two digits; minutes are not capped.
 * @param {unknown} ms
 */
export function formatDockTime(ms) {
  const value = typeof ms === 'number' && Number.isFinite(ms) ? ms : 0;
  const seconds = Math.max(0, Math.floor(value / 1000));
  const pad = (n) => String(n).padStart(2, '0');
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
}

/**
 * @param {{recording?: any, busy?: boolean, operation?: string | null, photoBusy?: boolean,
 *   importOnly?: boolean, updateBlocked?: boolean}} input
 */
export function recordingDockModel({
  recording = null,
  busy = false,
  operation = null,
  photoBusy = false,
  importOnly = false,
  updateBlocked = false,
} = {}) {
  const status = recording?.status;
  const visible = !importOnly && DOCK_STATES.has(status);
  const starting = status === 'starting';
  const stopping = status === 'stopping';
  const paused = status === 'paused';
  const saving = stopping || (Boolean(busy) && operation === 'stop');
  let text = '正在录音';
  if (starting) text = '正在启动录音，等待麦克风授权';
  else if (saving) text = '正在保存录音…';
  else if (busy) text = '正在更新录音状态…';
  else if (paused) text = '录音已暂停';
  const canToggle = visible && !starting && !stopping && !busy && !updateBlocked;
  return {
    visible,
    state: visible ? status : 'idle',
    time: formatDockTime(recording?.durationMs),
    status: text,
    toggleText: paused ? '继续' : '暂停',
    toggleLabel: paused ? '继续录音' : '暂停录音',
    toggleIcon: paused ? 'resume' : 'pause',
    canToggle,
    canStop: canToggle && !photoBusy,
    canDiscard: visible && !saving && !updateBlocked,
    canDetails: visible && !saving && !updateBlocked,
  };
}

const BUTTONS = [
  { name: 'toggle', text: '暂停', icon: 'pause', flag: 'canToggle' },
  {
    name: 'stop',
    text: '结束并整理',
    icon: 'stop',
    label: '结束录音并自动整理为笔记',
    flag: 'canStop',
  },
  {
    name: 'details',
    text: '查看材料',
    icon: 'details',
    label: '查看录音与材料照片',
    flag: 'canDetails',
  },
  {
    name: 'discard',
    text: '删除录音',
    icon: 'discard',
    label: '删除本次录音（需要确认）',
    flag: 'canDiscard',
  },
];

/**
 * @param {object} options
 * @param {Document} [options.document]
 * @param {() => unknown} options.onToggle
 * @param {() => unknown} options.onStop
 * @param {() => unknown} options.onDetails
 * @param {() => unknown} options.onDiscard
 * @param {(error: unknown) => void} [options.onError]
 * @param {typeof MutationObserver} [options.Observer]
 */
export function createRecordingDock({
  document = globalThis.document,
  onToggle,
  onStop,
  onDetails,
  onDiscard,
  onError = () => {},
  Observer = document.defaultView?.MutationObserver ?? globalThis.MutationObserver,
}) {
  const handlers = { toggle: onToggle, stop: onStop, details: onDetails, discard: onDiscard };
  let model = recordingDockModel();
  let destroyed = false;

  function icon(name) {
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    for (const [tag, attributes] of dockIcons[name]) {
      const shape = document.createElementNS(SVG, tag);
      for (const [key, value] of Object.entries(attributes)) shape.setAttribute(key, String(value));
      svg.append(shape);
    }
    return svg;
  }

  const section = document.createElement('section');
  section.id = 'recording-dock';
  section.className = 'recording-dock';
  section.hidden = true;
  section.setAttribute('aria-label', '当前录音控制');
  const meta = document.createElement('div');
  meta.className = 'recording-dock-meta';
  const status = document.createElement('p');
  status.id = 'recording-dock-status';
  status.className = 'recording-dock-status';
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  status.setAttribute('aria-atomic', 'true');
  const time = document.createElement('output');
  time.id = 'recording-dock-time';
  time.className = 'recording-dock-time';
  time.setAttribute('aria-label', '录音时长');
  time.setAttribute('aria-live', 'off');
  time.textContent = model.time;
  meta.append(status, time);
  const actions = document.createElement('div');
  actions.className = 'recording-dock-actions';
  /** @type {Record<string, HTMLButtonElement>} */
  const buttons = {};
  for (const { name, text, icon: iconName } of BUTTONS) {
    const button = document.createElement('button');
    button.type = 'button';
    button.id = `recording-dock-${name}`;
    button.className = `recording-dock-action recording-dock-${name}`;
    const label = document.createElement('span');
    label.textContent = text;
    button.append(icon(iconName), label);
    button.addEventListener('click', async () => {
      if (destroyed || section.hidden || button.disabled) return;
      try {
        await handlers[name]?.();
      } catch (error) {
        onError(error);
      }
    });
    buttons[name] = button;
    actions.append(button);
  }
  section.append(meta, actions);
  document.body.append(section);

  function refreshVisibility() {
    if (destroyed) return;
    const overlay = document.getElementById('settings-overlay');
    const shown =
      model.visible &&
      !document.hidden &&
      document.querySelector('dialog[open]') === null &&
      (overlay === null || overlay.hidden);
    // Only a change is written: the observer below sees every write of "hidden".
    if (section.hidden === shown) section.hidden = !shown;
    document.body.classList.toggle('has-recording-dock', shown);
  }

  const observer = new Observer(refreshVisibility);
  observer.observe(document.body, {
    subtree: true,
    attributes: true,
    attributeFilter: ['open', 'hidden'],
  });
  const onClose = () => refreshVisibility();
  document.addEventListener('close', onClose, true);
  document.addEventListener('visibilitychange', onClose);

  return {
    /** @param {Parameters<typeof recordingDockModel>[0]} input */
    render(input) {
      if (destroyed) return;
      model = recordingDockModel(input);
      section.dataset.recordingState = model.state;
      if (status.textContent !== model.status) status.textContent = model.status;
      time.textContent = model.time;
      const toggle = buttons.toggle;
      toggle.querySelector('span').textContent = model.toggleText;
      toggle.querySelector('svg').replaceWith(icon(model.toggleIcon));
      for (const { name, label, flag } of BUTTONS) {
        const button = buttons[name];
        const text = label ?? model.toggleLabel;
        button.disabled = !model[flag];
        button.setAttribute('aria-label', text);
        button.title = text;
      }
      refreshVisibility();
    },
    refreshVisibility,
    destroy() {
      if (destroyed) return;
      destroyed = true;
      observer.disconnect();
      document.removeEventListener('close', onClose, true);
      document.removeEventListener('visibilitychange', onClose);
      section.remove();
      document.body.classList.remove('has-recording-dock');
    },
  };
}
