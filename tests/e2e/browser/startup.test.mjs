// Start-up in Chromium over the built page: a plain browser (IndexedDB), and the inside-the-shell
// paths through a stand-in bridge (the real shell is driven by its own desktop tests).

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { SETTINGS_PROMPT_DELAY_MS } from '../../../web/src/app/constants.js';
import { launchChromium } from './support/chromium.mjs';
import { fakeShellScript } from './support/fake_shell.mjs';
import { startStaticServer } from './support/static_server.mjs';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const SHELL_NEXT_STEP =
  '请完整退出Tarnwick后重新打开；如果仍无法启动，请安装修正版。不要删除数据目录或重新生成保险库密钥。';
const BROWSER_NEXT_STEP =
  '请关闭Tarnwick页面后重新打开；如果仍无法启动，请检查浏览器存储权限或使用修正版客户端。不要清除网站数据或重新生成保险库密钥。';

let server;
let browser;
before(async () => {
  server = await startStaticServer();
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

/** A page in a fresh profile of its own, so no test sees another's database. */
async function freshPage({ initScript } = {}) {
  const own = await launchChromium();
  const page = await own.context.newPage();
  const consoleErrors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  if (initScript) await page.addInitScript(initScript);
  return { page, consoleErrors, close: () => own.close() };
}

function readBrowserMeta(page, key) {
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

describe('in a plain browser', () => {
  test('a first start stores a device id, keeps it on reload and shows that sync needs a server', async () => {
    const { page, consoleErrors, close } = await freshPage();
    try {
      await page.goto(`${server.origin}/`);
      // Outside the shell the first automatic sync finds no server; it does not open the settings.
      await page.locator('#sync-label', { hasText: '需要设置云端同步' }).waitFor();
      assert.equal(await page.locator('#sync-button').getAttribute('data-state'), 'error');
      await page.evaluate(() => navigator.serviceWorker.ready.then(() => undefined));
      const deviceId = await readBrowserMeta(page, 'deviceId');
      assert.match(deviceId, UUID);
      assert.equal(await page.locator('#settings-overlay').isHidden(), true);
      assert.equal(await page.locator('#startup-error').isHidden(), true);
      assert.equal(await page.locator('#app-downloads').isVisible(), true);

      await page.reload();
      await page.locator('#sync-label', { hasText: '需要设置云端同步' }).waitFor();
      assert.equal(await readBrowserMeta(page, 'deviceId'), deviceId);
      assert.deepEqual(consoleErrors, []);
    } finally {
      await close();
    }
  });

  test('a stored note whose time a Date cannot hold is listed without a time, and the page starts', async () => {
    const { page, consoleErrors, close } = await freshPage();
    try {
      await page.goto(`${server.origin}/`);
      await page.locator('#sync-label', { hasText: '需要设置云端同步' }).waitFor();
      const note = (id, updatedAt) => ({
        id,
        body: `${id} 的正文`,
        createdAt: 1_760_000_000_000,
        updatedAt,
        deletedAt: null,
        pinned: false,
        serverRevision: 0,
        syncedBody: null,
      });
      await page.evaluate(
        (records) =>
          new Promise((resolve, reject) => {
            const request = indexedDB.open('tarnwick-client');
            request.onerror = () => reject(request.error);
            request.onsuccess = () => {
              const transaction = request.result.transaction('notes', 'readwrite');
              for (const record of records) transaction.objectStore('notes').put(record);
              transaction.oncomplete = () => {
                request.result.close();
                resolve();
              };
              transaction.onerror = () => reject(transaction.error);
            };
          }),
        [note('far', 9e15), note('near', 1_760_000_000_000)],
      );

      await page.reload();
      const far = page.locator('.note-card[data-note-id="far"]');
      await far.waitFor();
      await page.locator('.note-card[data-note-id="near"]').waitFor();
      assert.equal(await page.locator('#startup-error').isHidden(), true);
      assert.deepEqual(
        await far.locator('time').evaluate((time) => [time.textContent, time.dateTime]),
        ['', ''],
      );
      await far.click();
      await page.waitForFunction(() => document.getElementById('editor').value === 'far 的正文');
      assert.equal(await page.locator('#edited-time').textContent(), '');
      assert.deepEqual(consoleErrors, []);
    } finally {
      await close();
    }
  });

  test('an IndexedDB that refuses with SecurityError shows the access panel with the browser text', async () => {
    const { page, consoleErrors, close } = await freshPage({
      initScript: () => {
        IDBFactory.prototype.open = function refuse() {
          throw new DOMException('The operation is insecure.', 'SecurityError');
        };
      },
    });
    try {
      await page.goto(`${server.origin}/`);
      await page.locator('#startup-error').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#startup-error-code').textContent(), 'TW-STARTUP-ACCESS');
      assert.equal(
        await page.locator('#startup-error-reason').textContent(),
        '当前无法访问本机笔记存储，请检查设备或浏览器的存储权限。',
      );
      assert.equal(await page.locator('#startup-error-next').textContent(), BROWSER_NEXT_STEP);
      assert.equal(await page.locator('#sync-label').textContent(), '本地数据库启动失败');
      assert.deepEqual(consoleErrors, ['TW-STARTUP-ACCESS']);
    } finally {
      await close();
    }
  });
});

describe('inside the shell (stand-in bridge)', () => {
  test('a first start demands a server: settings shown within a second, device id stored as JSON', async () => {
    const { page, consoleErrors, close } = await freshPage({ initScript: fakeShellScript() });
    try {
      await page.goto(`${server.origin}/`);
      await page.locator('#settings-overlay').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#sync-label').textContent(), '需要设置云端同步');
      assert.equal(await page.locator('#sync-button').getAttribute('data-state'), 'error');
      assert.equal(await page.locator('#editor-status').textContent(), '需要设置云端同步');
      assert.equal(await page.locator('#app-downloads').isHidden(), true);

      const stored = await page.evaluate(() => globalThis.__fakeShell.meta.get('deviceId'));
      assert.match(JSON.parse(stored), UUID);
      assert.deepEqual(await page.evaluate(() => navigator.serviceWorker.getRegistrations().then((all) => all.length)), 0);
      const calls = await page.evaluate(() => globalThis.__fakeShell.calls);
      // Listening for the shell's events (the drop target's) may come first; no other command may.
      assert.equal(calls.find((name) => !name.startsWith('plugin:event|')), 'plugin:sql|load');
      assert.deepEqual(consoleErrors, []);
    } finally {
      await close();
    }
  });

  const loadFailures = [
    [
      'a migration that fails',
      'error while executing migration 2: table notes has no column named synced_body',
      'TW-STARTUP-MIGRATION',
      '本机数据的版本检查未通过，可能与当前安装包不兼容。',
    ],
    ['a database another process holds', 'database is locked', 'TW-STARTUP-BUSY', '本机笔记存储暂时被占用，请先退出其他Tarnwick窗口。'],
    [
      'a data folder it cannot write',
      'unable to open database file: Permission denied',
      'TW-STARTUP-ACCESS',
      '当前无法访问本机笔记存储，请检查设备或浏览器的存储权限。',
    ],
  ];
  for (const [label, loadError, code, reason] of loadFailures) {
    test(`${label} shows ${code} with the shell text, and the page takes no input`, async () => {
      const { page, consoleErrors, close } = await freshPage({ initScript: fakeShellScript({ loadError }) });
      try {
        // The page's timers run on a clock the test moves, so "nothing later" is checked, not waited for.
        await page.clock.install();
        await page.goto(`${server.origin}/`);
        await page.locator('#startup-error').waitFor({ state: 'visible' });
        assert.equal(await page.locator('#startup-error-code').textContent(), code);
        assert.equal(await page.locator('#startup-error-reason').textContent(), reason);
        assert.equal(await page.locator('#startup-error-next').textContent(), SHELL_NEXT_STEP);
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'startup-error');
        assert.deepEqual(consoleErrors, [code]);

        const blocked = await page.evaluate(() => {
          const shell = document.querySelector('.app-shell');
          const heard = [];
          document.addEventListener('click', () => heard.push('click'));
          document.getElementById('new-note').click();
          const key = (target, init) => {
            const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
            target.dispatchEvent(event);
            return event.defaultPrevented;
          };
          const panel = document.getElementById('startup-error-code');
          return {
            inert: shell.inert,
            ariaHidden: shell.getAttribute('aria-hidden'),
            newNoteDisabled: document.getElementById('new-note').disabled,
            editorDisabled: document.getElementById('editor').disabled,
            settingsInert: document.getElementById('settings-overlay').inert,
            panelInert: document.getElementById('startup-error').inert,
            heard,
            keyOutside: key(document.body, { key: 'n', ctrlKey: true }),
            copyInside: key(panel, { key: 'c', ctrlKey: true }),
            selectAllInside: key(panel, { key: 'a', metaKey: true }),
            otherShortcutInside: key(panel, { key: 's', ctrlKey: true }),
            plainKeyInside: key(panel, { key: 'x' }),
          };
        });
        assert.deepEqual(blocked, {
          inert: true,
          ariaHidden: 'true',
          newNoteDisabled: true,
          editorDisabled: true,
          settingsInert: true,
          panelInert: false,
          heard: [],
          keyOutside: true,
          copyInside: false,
          selectAllInside: false,
          otherShortcutInside: true,
          plainKeyInside: false,
        });
        // No settings prompt comes later, and nothing was written.
        await page.clock.runFor(SETTINGS_PROMPT_DELAY_MS * 4);
        assert.equal(await page.locator('#settings-overlay').isHidden(), true);
        assert.equal(await page.evaluate(() => globalThis.__fakeShell.meta.size), 0);
      } finally {
        await close();
      }
    });
  }
});
