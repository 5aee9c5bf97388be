// The settings' update card in Chromium over the built page: the browser edition's text, and
// inside the shell (stand-in bridge) the desktop text with a download-page button that asks the
// opener for the maker's site alone, or toasts the host when the opener fails.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './support/chromium.mjs';
import { fakeShellScript } from './support/fake_shell.mjs';
import { startStaticServer } from './support/static_server.mjs';

let server;
before(async () => {
  server = await startStaticServer();
});
after(() => server?.close());

async function freshPage(initScript) {
  const own = await launchChromium();
  const page = await own.context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  if (initScript) await page.addInitScript(initScript);
  await page.goto(`${server.origin}/`);
  return { page, pageErrors, close: () => own.close() };
}

// Inside the shell a first start without a sync configuration opens the settings itself; a click
// of ours could race that opening and find the button inert behind it, so there we only wait.
async function openSettings(page, { opensItself = false } = {}) {
  if (!opensItself) {
    await page.locator('#sync-label').filter({ hasNotText: '检查同步状态…' }).waitFor();
    await page.click('#settings-button');
  }
  await page.locator('#settings-overlay').waitFor({ state: 'visible' });
  await page.locator('#current-version', { hasText: 'v0.9.14' }).waitFor();
  // The check writes the version first and draws the rest of the card after two more awaits.
  await page.locator('#update-status').filter({ hasNotText: '正在读取更新设置…' }).waitFor();
}

const card = (page) =>
  page.evaluate(() => {
    const byId = (id) => document.getElementById(id);
    return {
      version: byId('current-version').textContent,
      button: byId('check-update').textContent,
      buttonHidden: byId('check-update').hidden,
      status: byId('update-status').textContent,
      automaticRowHidden: byId('automatic-updates-row').hidden,
      markdownCardHidden: byId('markdown-vault-card').hidden,
    };
  });

describe('the update card', () => {
  test('the browser edition says it updates itself and offers no button', async () => {
    const { page, pageErrors, close } = await freshPage();
    try {
      await openSettings(page);
      assert.deepEqual(await card(page), {
        version: 'v0.9.14',
        button: '检查更新',
        buttonHidden: true,
        status: '网页版会自动更新。',
        automaticRowHidden: true,
        markdownCardHidden: true,
      });
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  const shellCases = [
    { opener: 'resolve', toast: null },
    { opener: 'reject', toast: '下载页面暂时无法打开，请在浏览器访问 tarnwick.example。' },
  ];
  for (const { opener, toast } of shellCases) {
    test(`inside the shell the button opens the site origin (opener: ${opener})`, async () => {
      const { page, pageErrors, close } = await freshPage(fakeShellScript({ opener }));
      try {
        await openSettings(page, { opensItself: true });
        assert.deepEqual(await card(page), {
          version: 'v0.9.14',
          button: '前往下载页面',
          buttonHidden: false,
          status: 'Windows 暂不支持应用内自动更新，请前往官方下载页面手动安装。',
          automaticRowHidden: true,
          markdownCardHidden: true,
        });
        await page.click('#check-update');
        await page.waitForFunction(() => globalThis.__fakeShell.opened.length > 0);
        // The toast hides itself after a while: its text is checked while it shows.
        if (toast) await page.locator('#toast.is-visible', { hasText: toast }).waitFor();
        else assert.equal(await page.locator('#toast.is-visible').count(), 0);
        const shell = await page.evaluate(() => ({
          opened: globalThis.__fakeShell.opened,
          calls: globalThis.__fakeShell.calls,
        }));
        assert.deepEqual(shell.opened, ['https://tarnwick.example']);
        assert.deepEqual(
          shell.calls.filter((name) => name === 'native_app_update' || name.startsWith('native_markdown_')),
          [],
        );
        assert.deepEqual(pageErrors, []);
      } finally {
        await close();
      }
    });
  }
});
