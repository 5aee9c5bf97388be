// Handing the saved sync configuration to the command-line client, in Chromium with the clipboard
// allowed, over the built page and the loopback server: the fixed command, an unsaved edit
// refused, the warning dismissed and accepted, and never a secret in the status line.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startTestServer } from '../../server/test_server.mjs';
import { launchChromium } from './support/chromium.mjs';
import { withPageDatabase } from './support/page_database.mjs';
import { startStaticServer } from './support/static_server.mjs';

const TOKEN = 'c'.repeat(32);
const VAULT_KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const BLANK = '<!doctype html><link rel="icon" href="data:,"><title>blank</title>';
const WARNING =
  '接入配置包含访问令牌和解密密钥，获得者可读写整个保险库。这不是独立限权 API Key，不能单独撤销。仅交给你信任的本机 CLI，不要粘贴到 AI 对话或上传到网站。确定复制到系统剪贴板吗？';

let pages;
let sync;
let browser;
before(async () => {
  pages = await startStaticServer(undefined, { pages: { '/blank': BLANK } });
  sync = await startTestServer({ tokens: [TOKEN] });
  browser = await launchChromium({ permissions: ['clipboard-read', 'clipboard-write'] });
});
after(async () => {
  await browser?.close();
  await sync?.close();
  await pages?.close();
});

test('the command, an unsaved edit, a dismissed and an accepted warning, with no secret shown', async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(`${pages.origin}/blank`);
  const meta = { deviceId: 'device-cli', serverUrl: sync.url, serverToken: TOKEN, vaultKey: VAULT_KEY };
  await withPageDatabase(
    page,
    async (_db, _all, put, entries) => put('meta', Object.entries(entries).map(([key, value]) => ({ key, value }))),
    meta,
  );
  await page.goto(`${pages.origin}/`);
  await page.locator('#sync-label', { hasText: '已安全同步' }).waitFor();
  await page.click('#settings-button');
  await page.locator('#settings-overlay').waitFor({ state: 'visible' });

  const statuses = [];
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  const statusAfter = async (button, expected) => {
    await page.evaluate(() => (document.getElementById('ai-access-status').textContent = ''));
    await page.click(button);
    await page.locator('#ai-access-status', { hasText: expected }).waitFor();
    statuses.push(await page.textContent('#ai-access-status'));
  };
  const dialogs = [];
  let answer = 'dismiss';
  page.on('dialog', (dialog) => {
    dialogs.push([dialog.type(), dialog.message()]);
    return answer === 'accept' ? dialog.accept() : dialog.dismiss();
  });

  await statusAfter('#copy-ai-command', '已复制本机授权命令，不包含密钥。仅在你信任的 Mac 上运行。');
  assert.equal(await clipboard(), 'tarnwick --profile ai config import-desktop');

  await page.fill('#server-token', `${TOKEN}x`);
  await statusAfter('#copy-ai-config', '设置中有未保存的修改。请先保存或取消修改，再复制已保存的接入配置。');
  assert.deepEqual(dialogs, []);
  await page.fill('#server-token', TOKEN);

  await statusAfter('#copy-ai-config', '已取消，没有复制接入配置。');
  assert.deepEqual(dialogs, [['confirm', WARNING]]);
  assert.equal(await clipboard(), 'tarnwick --profile ai config import-desktop');

  answer = 'accept';
  await statusAfter('#copy-ai-config', '接入配置已复制。请通过 CLI 的安全标准输入导入，不要发给 AI 对话；导入后请清除剪贴板及其历史。');
  assert.equal(dialogs.length, 2);
  assert.equal(
    await clipboard(),
    `{"serverUrl":${JSON.stringify(sync.url)},"serverToken":"${TOKEN}","vaultKey":"${VAULT_KEY}"}`,
  );

  for (const status of statuses) {
    assert.ok(!status.includes(TOKEN) && !status.includes(VAULT_KEY) && !status.includes(VAULT_KEY.slice(5)), status);
  }
  assert.deepEqual(errors, []);
  await page.close();
});
