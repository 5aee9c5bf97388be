import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';

import { createAppState } from '../../../web/src/app/app_state.js';
import { createTrash } from '../../../web/src/trash/trash_controls.js';

function fakeElement() {
  const classes = new Set();
  const listeners = {};
  return {
    textContent: '',
    hidden: false,
    disabled: false,
    classList: {
      toggle: (name, force) => (force ? classes.add(name) : classes.delete(name)),
      contains: (name) => classes.has(name),
    },
    addEventListener: (type, listener) => (listeners[type] = listener),
    click: () => listeners.click?.(),
  };
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

class NotePurgeError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'NotePurgeError';
    this.code = code;
  }
}

let world;
beforeEach(() => {
  const state = createAppState();
  state.view = 'trash';
  const names = [
    'sidebar',
    'controls',
    'selectionCount',
    'selectMode',
    'batchActions',
    'selectAll',
    'restoreSelected',
    'purgeSelected',
    'message',
    'retry',
  ];
  const elements = Object.fromEntries(names.map((name) => [name, fakeElement()]));
  world = {
    state,
    elements,
    clock: 100000,
    online: true,
    answers: [],
    asked: 0,
    redraws: 0,
    toasts: [],
    reports: 0,
    confirmCancels: 0,
    restored: [],
    failRestoreOf: null,
  };
  world.trash = createTrash({
    state,
    elements,
    visibleNotes: () => state.notes.filter((note) => note.deletedAt && !note.purgedAt),
    renderList: () => {
      world.redraws += 1;
      world.trash.renderTrashControls(state.notes.filter((note) => note.deletedAt && !note.purgedAt));
    },
    renderEditor: () => {},
    toggleTrash: async (id) => {
      if (id === world.failRestoreOf) throw new Error('save failed');
      world.restored.push(id);
      state.notes.find((note) => note.id === id).deletedAt = null;
    },
    permanentlyDeleteNotes: () => {},
    getPurgeCapabilities: () => {
      world.asked += 1;
      const answer = deferred();
      world.answers.push(answer);
      return answer.promise;
    },
    cancelConfirm: () => (world.confirmCancels += 1),
    isOnline: () => world.online,
    showToast: (text) => world.toasts.push(text),
    reportLocalSaveFailure: () => (world.reports += 1),
    now: () => world.clock,
  });
});

const message = () => world.elements.message.textContent;

test('an answer is kept for 30 s unless forced, and a second refresh joins the running one', async () => {
  const first = world.trash.refreshPurgeCapability();
  assert.equal(message(), '正在确认彻底删除能力…');
  assert.equal(world.state.purgeCapability, null);
  assert.equal(world.trash.refreshPurgeCapability({ force: true }), first, 'joined');
  world.answers[0].resolve({ permanentDelete: true, maxNotes: 8 });
  await first;
  assert.equal(world.asked, 1);
  assert.equal(world.state.purgeCapability, true);
  assert.equal(message(), '彻底删除无法恢复，不会删除外部 Markdown 原件或笔记图片。');
  assert.equal(world.state.purgeCapabilityRequest, null);

  world.clock += 29999;
  await world.trash.refreshPurgeCapability();
  assert.equal(world.asked, 1, 'cached');
  world.clock += 1;
  world.trash.refreshPurgeCapability();
  assert.equal(world.asked, 2, 'expired');
  world.answers[1].resolve({ permanentDelete: false });
  await world.state.purgeCapabilityRequest;
  assert.equal(world.state.purgeCapability, false);
  assert.equal(message(), '同步服务尚不支持彻底删除；仍可恢复笔记，请升级服务后再删除。');
  assert.equal(world.elements.retry.hidden, false);

  world.trash.refreshPurgeCapability({ force: true });
  assert.equal(world.asked, 3, 'forced within the 30 s');
});

test('a reset wins over an answer still on its way and cancels an open confirmation', async () => {
  const running = world.trash.refreshPurgeCapability();
  world.trash.resetPurgeCapability();
  assert.equal(world.confirmCancels, 1);
  const redrawsBefore = world.redraws;
  world.answers[0].resolve({ permanentDelete: true });
  await running;
  assert.equal(world.state.purgeCapability, null);
  assert.equal(world.redraws, redrawsBefore, 'a dropped answer draws nothing');
  assert.equal(world.state.purgeCapabilityCheckedAt, 0);
  world.trash.refreshPurgeCapability();
  assert.equal(world.asked, 2, 'the next refresh asks again at once');
});

test("failures: the server's own purge message, else the connection text", async () => {
  const cases = [
    [
      new NotePurgeError(
        'purge_unauthorized',
        '同步登录已失效，请检查连接配置后重试；未按此响应清理本机笔记',
      ),
      'purge_unauthorized',
      '同步登录已失效，请检查连接配置后重试；未按此响应清理本机笔记',
    ],
    [
      new TypeError('Failed to fetch'),
      'purge_network',
      '暂时无法连接同步服务。可点重新连接；本机笔记仍保留，未彻底删除。',
    ],
    [
      Object.assign(new Error('x'), { code: 'purge_timeout' }),
      'purge_timeout',
      '暂时无法连接同步服务。可点重新连接；本机笔记仍保留，未彻底删除。',
    ],
  ];
  for (const [error, code, text] of cases) {
    const running = world.trash.refreshPurgeCapability({ force: true });
    world.answers.at(-1).reject(error);
    await running;
    assert.equal(world.state.purgeCapability, false, code);
    assert.equal(world.state.purgeCapabilityError, code);
    assert.equal(message(), text, code);
  }
});

test('offline the capability is false at once and the retry is shown disabled', async () => {
  world.online = false;
  await world.trash.refreshPurgeCapability();
  assert.equal(world.asked, 0);
  assert.equal(world.state.purgeCapability, false);
  assert.equal(message(), '当前离线；移到最近删除仍可本机保存。联网后会重新连接，再确认彻底删除。');
  assert.deepEqual([world.elements.retry.hidden, world.elements.retry.disabled], [false, true]);
});

test('nothing is asked outside the trash, after a failed start, under the update lock or while settings save', async () => {
  for (const change of [
    { view: 'notes' },
    { startupFailed: true },
    { updateLocked: true },
    { configurationSaves: 1 },
  ]) {
    const saved = { view: 'trash', startupFailed: false, updateLocked: false, configurationSaves: 0 };
    Object.assign(world.state, saved, change);
    await world.trash.refreshPurgeCapability({ force: true });
  }
  assert.equal(world.asked, 0);
});

test('batch restore: only deleted notes count; a failure is reported and the batch ends', async () => {
  const notes = [
    { id: 'a', deletedAt: 5 },
    { id: 'b', deletedAt: 6 },
    { id: 'c', deletedAt: 7 },
  ];
  world.state.notes = notes;
  world.state.trashSelectionMode = true;
  world.state.trashSelected = new Set(['a', 'b', 'gone']);
  world.trash.renderTrashControls(notes);
  assert.deepEqual([...world.state.trashSelected], ['a', 'b'], 'a selection that is not visible is dropped');
  assert.equal(world.elements.selectionCount.textContent, '已选择 2 篇');
  assert.equal(world.elements.restoreSelected.disabled, false);
  assert.equal(world.elements.purgeSelected.disabled, true, 'no purge without the capability');

  await world.trash.restoreSelected();
  assert.deepEqual(world.restored, ['a', 'b']);
  assert.deepEqual(world.toasts, ['已恢复 2 篇笔记，等待同步。']);
  assert.equal(world.state.trashBusy, false);
  assert.equal(world.state.trashSelected.size, 0);

  world.state.trashSelected = new Set(['c']);
  world.failRestoreOf = 'c';
  await world.trash.restoreSelected();
  assert.equal(world.reports, 1);
  assert.equal(world.state.trashBusy, false);
});
