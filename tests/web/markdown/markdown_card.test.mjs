// The folder card's drawing and actions, the default-application button and the commit through
// which the mirror hands a changed note to the application.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { createAppState } from '../../../web/src/app/app_state.js';
import {
  MarkdownCardText,
  createMarkdownCard,
  createMirrorCommit,
  markdownVaultStatusText,
} from '../../../web/src/markdown/markdown_card.js';

const IDS = [
  'markdown-vault-card',
  'markdown-vault-path',
  'markdown-vault-choose',
  'markdown-vault-open',
  'markdown-vault-default',
  'markdown-vault-toggle',
  'markdown-vault-status',
  'markdown-default-handler',
  'markdown-default-status',
];

function element() {
  const listeners = [];
  return {
    hidden: true,
    disabled: false,
    textContent: '',
    addEventListener: (type, listener) => listeners.push(listener),
    click: () => Promise.all(listeners.map((listener) => listener())),
  };
}

function cardFixture({ supported = true, config = { supported: true, enabled: true }, configure, handler } = {}) {
  const elements = Object.fromEntries(IDS.map((id) => [id, element()]));
  const state = createAppState();
  const seen = { toasts: [], syncs: [], actions: [], calls: [] };
  let buttonsDuringConfigure = null;
  const mirror = {
    getConfig: () => config,
    configure: async (action) => {
      buttonsDuringConfigure = elements['markdown-vault-choose'].disabled && state.markdownConfiguring;
      seen.actions.push(action);
      if (configure) await configure(action);
    },
  };
  const card = createMarkdownCard({
    byId: (id) => elements[id],
    state,
    supported,
    mirror: () => mirror,
    call: async (command, request) => {
      seen.calls.push([command, request.action]);
      return handler(request.action);
    },
    waitForLocalSaves: async () => {},
    showToast: (text) => seen.toasts.push(text),
    scheduleSync: (delay) => seen.syncs.push(delay),
  });
  return { card, elements, state, seen, buttonsDuringConfigure: () => buttonsDuringConfigure };
}

describe('drawing the card', () => {
  const status = (state, extra = {}) => ({ state, linked: 3, config: { supported: true, enabled: true }, ...extra });
  const cases = [
    [status('working'), '正在更新本地文件…'],
    [status('unconfigured'), '选一个文件夹，就能开始保存和读取 MD 笔记。'],
    [status('disabled'), '文件同步已暂停，已有 MD 保留。'],
    [status('pending', { message: '文件正在被其他程序修改，稍后会重新合并。' }), '文件正在被其他程序修改，稍后会重新合并。'],
    [status('error'), '有文件暂未写入，App 中的笔记已保留，会继续重试。'],
    [status('ready'), '本地 MD 已更新 · 3 篇'],
  ];
  for (const [given, text] of cases) test(given.state, () => assert.equal(markdownVaultStatusText(given), text));

  test('the folder, the buttons and the follow-ups of a status', () => {
    const f = cardFixture();
    f.card.render({ state: 'ready', linked: 1, imported: 2, conflicts: 1, config: { supported: true, enabled: false, directory: '/Users/me/笔记' } });
    assert.equal(f.state.markdownPhase, 'ready');
    assert.equal(f.elements['markdown-vault-card'].hidden, false);
    assert.equal(f.elements['markdown-vault-path'].textContent, '/Users/me/笔记');
    assert.equal(f.elements['markdown-vault-choose'].textContent, '更换文件夹…');
    assert.equal(f.elements['markdown-vault-toggle'].hidden, false);
    assert.equal(f.elements['markdown-vault-toggle'].textContent, '恢复文件同步');
    assert.deepEqual(f.seen.syncs, [250]);
    assert.deepEqual(f.seen.toasts, ['检测到同时修改，两份内容已保留为冲突副本。']);

    f.card.render({ state: 'unsupported', linked: 0, config: { supported: false, enabled: false, directory: null } });
    assert.equal(f.elements['markdown-vault-card'].hidden, true);
    assert.equal(f.elements['markdown-vault-path'].textContent, '尚未选择笔记文件夹');
    assert.equal(f.elements['markdown-vault-choose'].textContent, '选择笔记文件夹…');
    assert.equal(f.elements['markdown-vault-open'].hidden, true);
  });
});

describe('folder actions', () => {
  const cases = [
    ['markdown-vault-choose', true, 'choose'],
    ['markdown-vault-open', true, 'open'],
    ['markdown-vault-default', true, 'use-default'],
    ['markdown-vault-toggle', true, 'disable'],
    ['markdown-vault-toggle', false, 'enable-current'],
  ];
  for (const [button, enabled, action] of cases) {
    test(`${button} while ${enabled ? 'enabled' : 'paused'} sends ${action}`, async () => {
      const f = cardFixture({ config: { supported: true, enabled } });
      await f.elements[button].click();
      assert.deepEqual(f.seen.actions, [action]);
      assert.equal(f.buttonsDuringConfigure(), true);
      assert.equal(f.state.markdownInitialized, true);
      assert.equal(f.state.markdownConfiguring, false);
      assert.equal(f.elements['markdown-vault-choose'].disabled, false);
    });
  }

  test('refused after a failed start and under the update lock; a failure toasts and restores', async () => {
    for (const flag of ['startupFailed', 'updateLocked']) {
      const f = cardFixture();
      f.state[flag] = true;
      await f.card.configure('choose');
      assert.deepEqual(f.seen.actions, []);
    }
    const f = cardFixture({
      configure: async () => {
        throw new Error('markdown_permission_denied');
      },
    });
    await f.card.configure('choose');
    assert.deepEqual(f.seen.toasts, ['笔记文件夹暂时不可用，App 中的笔记已保留。请检查目录权限。']);
    assert.equal(f.state.markdownInitialized, false);
    assert.equal(f.state.markdownConfiguring, false);
    assert.equal(f.elements['markdown-vault-toggle'].disabled, false);
  });
});

describe('the default application', () => {
  test('closed gate: nothing is asked', async () => {
    const f = cardFixture({ supported: false, handler: () => assert.fail('asked') });
    await f.card.refreshDefaultHandler();
    await f.card.makeDefaultHandler();
    assert.deepEqual(f.seen.calls, []);
  });

  test('a confirmed change refreshes the status and toasts', async () => {
    let isDefault = false;
    const f = cardFixture({
      handler: (action) => {
        if (action === 'set') isDefault = true;
        return { supported: true, isDefault };
      },
    });
    await f.card.refreshDefaultHandler();
    assert.equal(f.elements['markdown-default-handler'].hidden, false);
    assert.equal(f.elements['markdown-default-handler'].textContent, '默认用Tarnwick打开 MD');
    await f.card.makeDefaultHandler();
    assert.equal(f.elements['markdown-default-handler'].textContent, '已默认用Tarnwick打开 MD');
    assert.equal(f.elements['markdown-default-handler'].disabled, true);
    assert.equal(f.elements['markdown-default-status'].textContent, MarkdownCardText.defaultStatus);
    assert.deepEqual(f.seen.toasts, ['MD 文件已默认用Tarnwick打开。']);
    assert.equal(f.state.configurationSaves, 0);
  });

  test('an unconfirmed change gives the failure text and the button back', async () => {
    const f = cardFixture({ handler: () => ({ supported: true, isDefault: false }) });
    await f.card.makeDefaultHandler();
    assert.equal(f.elements['markdown-default-status'].textContent, MarkdownCardText.defaultFailed);
    assert.equal(f.elements['markdown-default-handler'].disabled, false);
    assert.equal(f.state.configurationSaves, 0);
  });
});

describe('committing a note changed on disk', () => {
  const NOTE = { id: 'a', body: '旧', updatedAt: 1, deletedAt: null };

  function commitFixture({ typeDuringSave = false } = {}) {
    const state = createAppState();
    state.notes = [{ ...NOTE }];
    const saved = [];
    const commit = createMirrorCommit({
      state,
      queueLocalSave: async (note) => {
        saved.push(note.body);
        if (typeDuringSave && saved.length === 1) {
          state.notes[0] = { ...state.notes[0], body: '正在输入' };
          state.noteEditGenerations.set('a', 9);
        }
      },
      markNoteEdited: () => {},
      renderList: () => {},
      renderEditor: () => {},
    });
    return { state, saved, commit };
  }

  const refusals = [
    ['while a sync runs', (f) => (f.state.syncInProgress = true), { ...NOTE, body: '新' }, NOTE],
    ['while the trash is busy', (f) => (f.state.trashBusy = true), { ...NOTE, body: '新' }, NOTE],
    ['when the note moved on', () => {}, { ...NOTE, body: '新' }, { ...NOTE, updatedAt: 0 }],
    ['a new note whose id is taken', () => {}, { ...NOTE, body: '新' }, null],
  ];
  for (const [name, arrange, next, expected] of refusals) {
    test(`refused ${name}`, async () => {
      const f = commitFixture();
      arrange(f);
      assert.equal(await f.commit(next, expected), false);
      assert.deepEqual(f.saved, []);
    });
  }

  test('typing during the save refuses and saves the typed text on top', async () => {
    const f = commitFixture({ typeDuringSave: true });
    assert.equal(await f.commit({ ...NOTE, body: '新' }, NOTE), false);
    assert.deepEqual(f.saved, ['新', '正在输入']);
    assert.equal(f.state.notes[0].body, '正在输入');
  });

  test('a new note joins the notes and becomes active', async () => {
    const f = commitFixture();
    assert.equal(await f.commit({ id: 'b', body: '外部', updatedAt: 2, deletedAt: null }, null), true);
    assert.deepEqual(
      f.state.notes.map((note) => note.id),
      ['a', 'b'],
    );
    assert.equal(f.state.activeId, 'b');
  });
});
