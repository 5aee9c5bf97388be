// The settings' folder card in Chromium over the built page, inside the stand-in shell on an
// edition whose platform opens the folder features: the card asks for a folder, a chosen folder
// is mirrored and reported, and the toggle pauses and resumes it. On every other edition the
// card stays hidden (update_card.test.mjs).

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './support/chromium.mjs';
import { fakeShellScript } from './support/fake_shell.mjs';
import { startStaticServer } from './support/static_server.mjs';

const MAC_PLATFORM = "Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' });";

let server;
before(async () => {
  server = await startStaticServer();
});
after(() => server?.close());

const card = (page) =>
  page.evaluate(() => {
    const byId = (id) => document.getElementById(id);
    return {
      hidden: byId('markdown-vault-card').hidden,
      path: byId('markdown-vault-path').textContent,
      choose: byId('markdown-vault-choose').textContent,
      openShown: !byId('markdown-vault-open').hidden,
      toggle: byId('markdown-vault-toggle').hidden ? null : byId('markdown-vault-toggle').textContent,
      status: byId('markdown-vault-status').textContent,
      handler: byId('markdown-default-handler').hidden ? null : byId('markdown-default-handler').textContent,
    };
  });

const statusReads = (page, text) => page.locator('#markdown-vault-status', { hasText: text }).waitFor();

describe('the folder card where the folder features are open', () => {
  test('a new user chooses a folder, sees it mirrored, pauses and resumes it', async () => {
    const own = await launchChromium();
    try {
      const page = await own.context.newPage();
      const pageErrors = [];
      page.on('pageerror', (error) => pageErrors.push(error.message));
      await page.addInitScript(MAC_PLATFORM);
      await page.addInitScript(fakeShellScript({ markdown: true }));
      await page.goto(`${server.origin}/`);
      await page.locator('#settings-overlay').waitFor({ state: 'visible' });
      await statusReads(page, '选一个文件夹，就能开始保存和读取 MD 笔记。');
      await page.locator('#markdown-default-handler').waitFor({ state: 'visible' });
      assert.deepEqual(await card(page), {
        hidden: false,
        path: '尚未选择笔记文件夹',
        choose: '选择笔记文件夹…',
        openShown: false,
        toggle: null,
        status: '选一个文件夹，就能开始保存和读取 MD 笔记。',
        handler: '默认用Tarnwick打开 MD',
      });

      await page.click('#markdown-vault-choose');
      await statusReads(page, '本地 MD 已更新 · 0 篇');
      assert.deepEqual(await card(page), {
        hidden: false,
        path: '/Users/me/笔记',
        choose: '更换文件夹…',
        openShown: true,
        toggle: '暂停文件同步',
        status: '本地 MD 已更新 · 0 篇',
        handler: '默认用Tarnwick打开 MD',
      });

      await page.click('#markdown-vault-toggle');
      await statusReads(page, '文件同步已暂停，已有 MD 保留。');
      assert.equal((await card(page)).toggle, '恢复文件同步');
      await page.click('#markdown-vault-toggle');
      await statusReads(page, '本地 MD 已更新 · 0 篇');

      const shell = await page.evaluate(() => ({
        actions: globalThis.__fakeShell.folderActions,
        index: globalThis.__fakeShell.meta.get('markdownFileIndex:root-1'),
      }));
      assert.deepEqual(shell.actions, ['status', 'initialize-default', 'choose', 'disable', 'enable-current']);
      assert.deepEqual(JSON.parse(shell.index), { version: 1, entries: {} });
      assert.deepEqual(pageErrors, []);
    } finally {
      await own.close();
    }
  });
});
