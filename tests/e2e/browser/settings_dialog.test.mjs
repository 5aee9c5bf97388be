// The settings dialog in Chromium over the built page: what it shows when opened, its checks in
// order through the real fields, the key buttons, closing and the focus trap, in a plain browser
// and inside the shell (stand-in bridge); and, composed from its modules with doubles for the
// relay and pairing dialogs, a failing relay notice and the pairing adapter.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './support/chromium.mjs';
import { fakeShellScript } from './support/fake_shell.mjs';
import { sourceDir, startStaticServer } from './support/static_server.mjs';

const TOKEN = 'k'.repeat(32);
const VAULT_KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const KEY_TEXT = /^twk1\.[A-Za-z0-9_-]{43}$/;

let server;
before(async () => {
  server = await startStaticServer();
});
after(() => server?.close());

async function freshPage({ initScript, permissions } = {}) {
  const own = await launchChromium();
  if (permissions) await own.context.grantPermissions(permissions, { origin: server.origin });
  const page = await own.context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  if (initScript) await page.addInitScript(initScript);
  await page.goto(`${server.origin}/`);
  return { page, pageErrors, close: () => own.close() };
}

function browserMeta(page, key) {
  return page.evaluate(
    (metaKey) =>
      new Promise((resolve, reject) => {
        const request = indexedDB.open('tarnwick-client');
        request.onerror = () => reject(request.error);
        request.onsuccess = () => {
          const get = request.result.transaction('meta').objectStore('meta').get(metaKey);
          get.onsuccess = () => {
            request.result.close();
            resolve(get.result?.value ?? null);
          };
        };
      }),
    key,
  );
}

async function openSettings(page) {
  await page.locator('#sync-label').filter({ hasNotText: '检查同步状态…' }).waitFor();
  await page.click('#settings-button');
  await page.locator('#settings-overlay').waitFor({ state: 'visible' });
}

/** Fills the three fields, saves, and answers the error line once the save has ended. */
async function save(page, { serverUrl, serverToken = TOKEN, vaultKey = VAULT_KEY }) {
  await page.fill('#server-url', serverUrl);
  await page.fill('#server-token', serverToken);
  await page.fill('#vault-key', vaultKey);
  await page.click('#save-settings');
  await page.waitForFunction(() => !document.getElementById('save-settings').disabled);
  return page.locator('#settings-error').textContent();
}

const HTTPS_MESSAGE = '云端同步必须使用正式 HTTPS 地址；只有本机开发可使用 http://127.0.0.1';
const PARTS_MESSAGE = '同步地址只能包含协议、主机、端口和路径，不能带用户名、密码、查询参数（?）或片段（#）';

describe('in a plain browser', () => {
  test('a fresh device offers the default server and a new key; cancelling stores nothing', async () => {
    const { page, pageErrors, close } = await freshPage();
    try {
      await openSettings(page);
      assert.equal(await page.inputValue('#server-url'), 'https://sync.tarnwick.example');
      assert.equal(await page.inputValue('#server-token'), '');
      assert.match(await page.inputValue('#vault-key'), KEY_TEXT);
      assert.equal(await page.getAttribute('#vault-key', 'type'), 'password');
      assert.equal(await page.textContent('#reveal-vault-key'), '显示');
      assert.equal(await page.textContent('#device-connection-state'), '在已连接设备上生成连接码，在这里扫码或粘贴即可。');
      assert.equal(await page.isDisabled('#pair-add-device'), true);
      assert.equal(await page.isDisabled('#pair-connect-device'), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'server-url');
      assert.equal(await page.evaluate(() => document.querySelector('.app-shell').inert), true);

      await page.click('#cancel-settings');
      assert.equal(await page.isHidden('#settings-overlay'), true);
      assert.equal(await page.evaluate(() => document.querySelector('.app-shell').inert), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-button');
      for (const key of ['serverUrl', 'serverToken', 'vaultKey']) assert.equal(await browserMeta(page, key), null, key);
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('the checks in their order; a loopback address is stored without its trailing slashes', async () => {
    const { page, pageErrors, close } = await freshPage();
    try {
      await openSettings(page);
      const cases = [
        [{ serverUrl: 'ftp://example.com', serverToken: 'short', vaultKey: 'bad' }, '同步地址必须以 https:// 开头'],
        [{ serverUrl: 'https://user:secret@sync.invalid' }, PARTS_MESSAGE],
        [{ serverUrl: 'https://sync.invalid/?vault=2' }, PARTS_MESSAGE],
        [{ serverUrl: 'https://sync.invalid/#x' }, PARTS_MESSAGE],
        [{ serverUrl: 'https://sync.invalid', vaultKey: 'bad', serverToken: 'short' }, '加密密钥必须以 twk1. 或 qxk1. 开头'],
        [{ serverUrl: 'https://sync.invalid', serverToken: `  ${'k'.repeat(31)}  ` }, '访问令牌长度不足，请使用部署时生成的随机令牌'],
        [{ serverUrl: 'https://sync.invalid', serverToken: '' }, '访问令牌长度不足，请使用部署时生成的随机令牌'],
        [{ serverUrl: 'http://sync.invalid' }, HTTPS_MESSAGE],
        [{ serverUrl: '' }, HTTPS_MESSAGE],
      ];
      for (const [fields, message] of cases) {
        assert.equal(await save(page, fields), message, JSON.stringify(fields));
        assert.equal(await page.isVisible('#settings-overlay'), true);
      }
      assert.equal(await browserMeta(page, 'serverUrl'), null, 'no refused save stored anything');

      assert.equal(await save(page, { serverUrl: 'http://127.0.0.2:9//', serverToken: `  ${TOKEN} ` }), '');
      assert.equal(await page.isHidden('#settings-overlay'), true);
      assert.equal(await browserMeta(page, 'serverUrl'), 'http://127.0.0.2:9');
      assert.equal(await browserMeta(page, 'serverToken'), TOKEN);
      assert.equal(await browserMeta(page, 'vaultKey'), VAULT_KEY);

      await page.click('#settings-button');
      await page.locator('#settings-overlay').waitFor({ state: 'visible' });
      assert.equal(await page.inputValue('#server-url'), 'http://127.0.0.2:9');
      assert.equal(await page.inputValue('#vault-key'), VAULT_KEY);
      assert.equal(await page.textContent('#device-connection-state'), '此设备已连接，不需要重新登录。可在这里授权你的另一台设备。');
      assert.equal(await page.isDisabled('#pair-add-device'), false);
      assert.equal(await page.isDisabled('#pair-connect-device'), true);
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('key buttons: reveal, generate, and copy with and without the clipboard', async () => {
    const granted = await freshPage({ permissions: ['clipboard-read', 'clipboard-write'] });
    try {
      const { page } = granted;
      await openSettings(page);
      const offered = await page.inputValue('#vault-key');
      await page.click('#reveal-vault-key');
      assert.deepEqual([await page.getAttribute('#vault-key', 'type'), await page.textContent('#reveal-vault-key')], ['text', '隐藏']);
      await page.click('#reveal-vault-key');
      assert.deepEqual([await page.getAttribute('#vault-key', 'type'), await page.textContent('#reveal-vault-key')], ['password', '显示']);

      await page.click('#generate-vault-key');
      const generated = await page.inputValue('#vault-key');
      assert.match(generated, KEY_TEXT);
      assert.notEqual(generated, offered);
      assert.equal(await page.getAttribute('#vault-key', 'type'), 'text');
      assert.equal((await page.textContent('#toast')).trim(), '已生成新的加密密钥；请妥善保存。');

      await page.click('#copy-vault-key');
      await page.locator('#toast', { hasText: '加密密钥已复制。' }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), generated);
      assert.equal(await browserMeta(page, 'vaultKey'), null, 'a generated key is stored only by a save');
    } finally {
      await granted.close();
    }

    const refused = await freshPage({
      initScript: () => {
        navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
      },
    });
    try {
      const { page } = refused;
      await openSettings(page);
      await page.click('#copy-vault-key');
      await page.locator('#toast', { hasText: '请复制已经选中的加密密钥。' }).waitFor();
      const selection = await page.evaluate(() => {
        const field = document.getElementById('vault-key');
        return { type: field.type, focused: document.activeElement === field, selected: field.value.slice(field.selectionStart, field.selectionEnd) };
      });
      assert.deepEqual(selection, { type: 'text', focused: true, selected: await page.inputValue('#vault-key') });
    } finally {
      await refused.close();
    }
  });

  test('Tab stays inside the dialog; Escape and the backdrop close it and focus goes back', async () => {
    const { page, close } = await freshPage();
    try {
      await openSettings(page);
      await page.focus('#save-settings');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'close-settings');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'save-settings');
      await page.focus('#server-url');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'server-token', 'inside, Tab moves as usual');

      await page.fill('#server-url', 'https://typed.invalid');
      await page.keyboard.press('Escape');
      assert.equal(await page.isHidden('#settings-overlay'), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-button');

      await page.click('#settings-button');
      await page.locator('#settings-overlay').waitFor({ state: 'visible' });
      assert.equal(await page.inputValue('#server-url'), 'https://sync.tarnwick.example', 'unsaved changes are dropped');
      await page.mouse.click(3, 3);
      assert.equal(await page.isHidden('#settings-overlay'), true);
    } finally {
      await close();
    }
  });
});

describe('inside the shell (stand-in bridge)', () => {
  test('the first start opens the settings; empty address and token are refused in that order', async () => {
    const { page, pageErrors, close } = await freshPage({ initScript: fakeShellScript() });
    try {
      await page.locator('#settings-overlay').waitFor({ state: 'visible' });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'server-url');
      assert.equal(await save(page, { serverUrl: ' ', serverToken: '' }), '请填写云端同步地址');
      assert.equal(await save(page, { serverUrl: 'https://sync.invalid', serverToken: '  ' }), '请填写访问令牌');
      assert.equal(await save(page, { serverUrl: 'https://sync.invalid', serverToken: 'short' }), '访问令牌长度不足，请使用部署时生成的随机令牌');
      assert.equal(await save(page, { serverUrl: 'http://localhost:9/' }), '');
      const stored = await page.evaluate(() => Object.fromEntries(globalThis.__fakeShell.meta));
      assert.equal(stored.serverUrl, JSON.stringify('http://localhost:9'));
      assert.equal(stored.serverToken, JSON.stringify(TOKEN));
      assert.equal(stored.pendingConfiguration, 'null');
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('a loopback address the relay refuses is saved and closes; the relay dialog alone says why', async () => {
    const { page, pageErrors, close } = await freshPage({ initScript: fakeShellScript() });
    const relayStatus = () => page.textContent('#utility-status');
    try {
      await page.locator('#settings-overlay').waitFor({ state: 'visible' });
      assert.equal(await save(page, { serverUrl: 'http://127.0.0.2:8787' }), '');
      await page.locator('#settings-overlay').waitFor({ state: 'hidden' });
      const stored = await page.evaluate(() => Object.fromEntries(globalThis.__fakeShell.meta));
      assert.equal(stored.serverUrl, JSON.stringify('http://127.0.0.2:8787'));
      assert.equal(await relayStatus(), '文件传输需要 HTTPS 同步地址');

      await openSettings(page);
      assert.equal(await save(page, { serverUrl: 'http://127.0.0.1:8787' }), '');
      await page.locator('#settings-overlay').waitFor({ state: 'hidden' });
      assert.equal(await relayStatus(), '', 'an address the relay takes clears its refusal');
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });
});

describe('composed from its modules (relay and pairing doubles)', () => {
  const MARKUP = `<!doctype html><html lang="zh-CN"><head><link rel="icon" href="data:,"></head><body>
<div class="app-shell"><button id="settings-button">设置</button></div>
<div id="settings-overlay" hidden><div class="settings-card">
<button id="close-settings">关闭</button><p id="device-connection-state"></p>
<button id="pair-add-device">添加设备</button><button id="pair-connect-device">连接现有笔记</button>
<input id="server-url"><input id="server-token" type="password"><input id="vault-key" type="password">
<button id="reveal-vault-key">显示</button><button id="generate-vault-key">生成新密钥</button><button id="copy-vault-key">复制密钥</button>
<p id="settings-error"></p><button id="cancel-settings">取消</button><button id="save-settings">保存并同步</button>
</div></div></body></html>`;

  let sources;
  before(async () => {
    sources = await startStaticServer(sourceDir, { pages: { '/': MARKUP } });
  });
  after(() => sources?.close());

  async function composed() {
    const own = await launchChromium();
    const page = await own.context.newPage();
    await page.goto(`${sources.origin}/`);
    await page.evaluate(async () => {
      const { createBrowserStore } = await import('/store/browser_store.js');
      const { createAppState } = await import('/app/app_state.js');
      const { createSettings } = await import('/settings/settings_dialog.js');
      const store = createBrowserStore({ indexedDB });
      const state = createAppState();
      const calls = [];
      const doubles = { relayFails: null };
      const settings = createSettings({
        overlay: document.getElementById('settings-overlay'),
        appShell: document.querySelector('.app-shell'),
        settingsButton: document.getElementById('settings-button'),
        state,
        store,
        flags: { insideShell: false, androidShell: false },
        defaultServerOrigin: 'https://sync.invalid',
        runner: {
          waitForLocalSaves: async () => calls.push('waitForLocalSaves'),
          queueLocalSave: (note) => store.saveQueuedNote(note),
          requestSync: async () => calls.push('requestSync'),
          scheduleSync: (delay) => calls.push(`scheduleSync ${delay}`),
        },
        resumeScheduler: () => calls.push('resumeScheduler'),
        purgeCapability: {
          reset: () => calls.push(`purge reset, saves ${state.configurationSaves}`),
          refresh: ({ force }) => calls.push(`purge refresh ${force}`),
        },
        configurationChanged: async () => {
          calls.push('relay');
          if (doubles.relayFails) throw new Error(doubles.relayFails);
        },
        pairing: { open: async () => {}, isOpen: () => false, errorMessage: () => '' },
        closeContextMenu: () => {},
        checkForUpdate: () => calls.push('update check'),
        showToast: (text) => calls.push(`toast ${text.trim()}`),
        clipboard: undefined,
        isOnline: () => true,
      });
      await settings.resumed;
      globalThis.t = { store, state, settings, calls, doubles };
    });
    return { page, close: () => own.close() };
  }

  test('when telling the relay fails after a changed key, the values stay stored, the reset is applied and the error shows', async () => {
    const { page, close } = await composed();
    try {
      const outcome = await page.evaluate(async (key) => {
        const { store, state, settings, calls, doubles } = globalThis.t;
        for (const [name, value] of Object.entries({ serverUrl: 'http://127.0.0.1:9', serverToken: 'k'.repeat(32), vaultKey: key, syncCursor: 5 })) {
          await store.setMeta(name, value);
        }
        await store.putNote({ id: 'n', body: 'x', createdAt: 1, updatedAt: 1, deletedAt: null, pinned: false, serverRevision: 4, syncedBody: 'x' });
        await settings.openSettings();
        document.getElementById('generate-vault-key').click();
        doubles.relayFails = '中转'.repeat(300);
        calls.length = 0;
        const saved = await settings.saveSettings();
        return {
          saved,
          open: settings.isSettingsOpen(),
          error: document.getElementById('settings-error').textContent,
          keyStored: (await store.getMeta('vaultKey')) === document.getElementById('vault-key').value,
          cursor: await store.getMeta('syncCursor'),
          note: await store.getNote('n'),
          pending: (await store.getOutboxOperations()).length,
          marker: await store.getMeta('pendingConfiguration'),
          saves: state.configurationSaves,
          calls,
        };
      }, VAULT_KEY);
      assert.equal(outcome.saved, false);
      assert.equal(outcome.open, true);
      assert.equal(outcome.error.length, 240);
      assert.ok(outcome.error.startsWith('中转中转'));
      assert.equal(outcome.keyStored, true);
      assert.equal(outcome.cursor, 0);
      assert.deepEqual([outcome.note.serverRevision, outcome.note.syncedBody, outcome.pending], [0, null, 1]);
      assert.equal(outcome.marker, null);
      assert.equal(outcome.saves, 0);
      assert.deepEqual(outcome.calls, ['waitForLocalSaves', 'purge reset, saves 1', 'relay']);
    } finally {
      await close();
    }
  });

  test('the pairing adapter holds saves while importing and fills the dialog when connected', async () => {
    const { page, close } = await composed();
    try {
      const outcome = await page.evaluate(async (key) => {
        const { state, settings, calls } = globalThis.t;
        const config = { serverUrl: 'https://sync.invalid', serverToken: 'k'.repeat(32), vaultKey: key };
        const importing = settings.pairingAdapter.importConfig(config, 'A'.repeat(43));
        const during = { saves: state.configurationSaves, canOperate: settings.pairingAdapter.canOperate() };
        const imported = await importing;
        await settings.openSettings();
        calls.length = 0;
        settings.pairingAdapter.onConnected(config);
        await new Promise((resolve) => setTimeout(resolve, 0));
        return {
          during,
          imported,
          after: { saves: state.configurationSaves, canOperate: settings.pairingAdapter.canOperate() },
          config: await settings.pairingAdapter.getConfig(),
          fields: ['server-url', 'server-token', 'vault-key'].map((id) => document.getElementById(id).value),
          text: document.getElementById('device-connection-state').textContent,
          buttons: [document.getElementById('pair-add-device').disabled, document.getElementById('pair-connect-device').disabled],
          cloudReady: state.cloudReady,
          calls,
        };
      }, VAULT_KEY);
      assert.deepEqual(outcome.during, { saves: 1, canOperate: false });
      assert.equal(outcome.imported, true);
      assert.deepEqual(outcome.after, { saves: 0, canOperate: true });
      assert.deepEqual(outcome.config, { serverUrl: 'https://sync.invalid', serverToken: 'k'.repeat(32), vaultKey: VAULT_KEY });
      assert.deepEqual(outcome.fields, ['https://sync.invalid', 'k'.repeat(32), VAULT_KEY]);
      assert.equal(outcome.text, '此设备已连接，原笔记和密钥已安全接入。');
      assert.deepEqual(outcome.buttons, [false, true]);
      assert.equal(outcome.cloudReady, true);
      assert.deepEqual(outcome.calls, ['resumeScheduler', 'scheduleSync 180', 'relay']);
    } finally {
      await close();
    }
  });
});
