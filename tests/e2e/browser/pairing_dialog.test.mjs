// The receiver side of the pairing dialog in Chromium, the module loaded into a blank page with
// hooks of the test's own, against the TLS loopback server; the owner is played from Node with
// the same pairing modules.

import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, test } from 'node:test';

import { makeTestCertificate } from '../../server/test_certificate.mjs';
import { startTestServer } from '../../server/test_server.mjs';
import { trustedFetch } from '../../server/trusted_fetch.mjs';
import { createPairingClient } from '../../../web/src/pairing/pairing_client.js';
import {
  createPairingOffer,
  pairingJoinAuthHash,
  sealPairingConfig,
  verifyPairingJoin,
} from '../../../web/src/pairing/pairing_session.js';
import { launchChromium } from './support/chromium.mjs';
import { sourceDir, startStaticServer } from './support/static_server.mjs';

const BLANK =
  '<!doctype html><html lang="zh-CN"><link rel="icon" href="data:,"><body></body></html>';
const TOKEN = 'pairing-owner-token-0123456789abcdefgh';
const VAULT_KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const SAVING = '正在保存连接配置，请稍候；不会清除本机笔记。';
const DONE = '已连接，正在同步原来的笔记。本机已有笔记也会保留。';

let pages;
let certificate;
let browser;
before(async () => {
  pages = await startStaticServer(sourceDir, { pages: { '/': BLANK } });
  certificate = await makeTestCertificate();
  browser = await launchChromium({ ignoreHTTPSErrors: true });
});
after(async () => {
  await browser?.close();
  await pages?.close();
});

let server;
let page;
let api;
beforeEach(async () => {
  server = await startTestServer({
    tokens: [TOKEN],
    tls: { key: certificate.key, cert: certificate.cert },
  });
  api = createPairingClient({ serverUrl: server.url, fetchImpl: trustedFetch(certificate.cert) });
  page = await browser.context.newPage();
  await page.goto(`${pages.origin}/`);
  await page.evaluate(async () => {
    const { createPairingDialog } = await import('/pairing/pairing_dialog.js');
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const seen = { imports: [], connected: [], connectedAt: [] };
    globalThis.seen = seen;
    globalThis.releaseImport = () => release();
    globalThis.dialog = createPairingDialog({
      getConfig: async () => ({ serverUrl: '', serverToken: '', vaultKey: '' }),
      importConfig: async (config, id) => {
        seen.imports.push({ config, id });
        await held;
        return true;
      },
      onConnected: (config) => {
        seen.connected.push(config);
        seen.connectedAt.push(Date.now());
        if (seen.connected.length === 1) throw new Error('settings not ready');
      },
      defaultServerOrigin: 'https://sync.tarnwick.example',
    });
  });
});
afterEach(async () => {
  await page.close();
  await server.close();
});

const part = (name) => page.locator(`#device-pairing [data-pair="${name}"]`);
const seen = () => page.evaluate(() => globalThis.seen);
const until = async (check) => {
  while (!(await check())) await new Promise((resolve) => setTimeout(resolve, 50));
};

/** The owner's session on the server, made from Node. */
async function ownerSession() {
  const { serverTime } = await api.capabilities();
  const owner = await createPairingOffer({
    serverUrl: server.url,
    deviceName: 'Windows 电脑',
    now: serverTime,
  });
  await api.create(owner.offer, await pairingJoinAuthHash(owner.secret), TOKEN);
  return owner;
}

/** Waits for the join, then allows it as the owner's dialog does. */
async function allow(owner) {
  let answer;
  await until(async () => (answer = await api.status(owner.offer.id, TOKEN)).status === 'joined');
  await verifyPairingJoin(owner, answer.join);
  const config = { serverUrl: server.url, serverToken: TOKEN, vaultKey: VAULT_KEY };
  await api.approve(
    owner.offer.id,
    answer.join.mac,
    await sealPairingConfig(owner, answer.join, config),
    TOKEN,
  );
  return config;
}

test('Escape while the import runs keeps the dialog open; a failed onConnected runs again before ack', async () => {
  const owner = await ownerSession();
  // A pairing link opened at start-up: the whole address in the code field.
  await page.evaluate(
    (link) => globalThis.dialog.open('receiver', link),
    `${server.url}/#pair=${owner.code}`,
  );
  await page.locator('#device-pairing details summary').click();
  await part('server').fill(server.url);
  await part('join').click();
  await part('status').filter({ hasText: '请在“Windows 电脑”上允许连接。' }).waitFor();
  assert.equal(await part('code-input').evaluate((input) => input.readOnly), true);
  const config = await allow(owner);

  await until(async () => (await seen()).imports.length === 1);
  await page.keyboard.press('Escape');
  await part('status').filter({ hasText: SAVING }).waitFor();
  await part('close').click();
  assert.equal(await page.evaluate(() => globalThis.dialog.element.open), true);
  assert.equal(
    server.requestsTo(`/api/pairing/sessions/${owner.offer.id}/cancel`, 'POST').length,
    0,
  );

  await page.evaluate(() => globalThis.releaseImport());
  await part('status').filter({ hasText: DONE }).waitFor();
  const { imports, connected, connectedAt } = await seen();
  assert.deepEqual(imports, [{ config, id: owner.offer.id }]);
  assert.deepEqual(connected, [config, config]);
  const acks = server.requestsTo(`/api/pairing/sessions/${owner.offer.id}/ack`, 'POST');
  assert.equal(acks.length, 1);
  // Both clocks are this machine's: the ack follows the second, successful onConnected.
  assert.ok(acks[0].startedAt >= connectedAt[1], 'acknowledged only once onConnected succeeded');
  assert.equal((await api.status(owner.offer.id, TOKEN)).status, 'consumed');
});

test('a link for another server is refused; joining twice is not possible', async () => {
  const owner = await ownerSession();
  await page.evaluate(
    (link) => globalThis.dialog.open('receiver', link),
    `${server.url}/#pair=${owner.code}`,
  );
  await part('join').click();
  await part('error').filter({ hasText: '连接码与所选同步服务不一致，未更换配置。' }).waitFor();
  assert.equal(await part('retry').isVisible(), true);
  await page.locator('#device-pairing details summary').click();
  await part('server').fill(`${server.url}/`);
  await part('retry').click();
  await part('status').filter({ hasText: '请在“Windows 电脑”上允许连接。' }).waitFor();
  assert.equal(await part('join').isDisabled(), true);
  assert.equal(server.requestsTo(`/api/pairing/sessions/${owner.offer.id}/join`, 'POST').length, 1);
});

test('imported, then the acknowledgement fails until the code expires: the dialog finishes all the same', async () => {
  const owner = await ownerSession();
  for (let count = 0; count < 4; count += 1) {
    server.fault({
      path: '/api/pairing/sessions/:id/ack',
      method: 'POST',
      status: 500,
      body: '{}',
      headers: { 'Content-Type': 'application/json' },
    });
  }
  await page.evaluate(() => globalThis.releaseImport());
  await page.evaluate((code) => globalThis.dialog.open('receiver', code), owner.code);
  await page.locator('#device-pairing details summary').click();
  await part('server').fill(server.url);
  await part('join').click();
  await allow(owner);
  const acks = () =>
    server.requestsTo(`/api/pairing/sessions/${owner.offer.id}/ack`, 'POST').length;
  await until(async () => acks() >= 2);
  assert.equal((await seen()).imports.length, 1);
  // The page's clock passes the offer's expiry.
  await page.evaluate(() => {
    const now = Date.now.bind(Date);
    Date.now = () => now() + 600_000;
  });
  await part('status')
    .filter({ hasText: '此设备已连接，配置已保存；云端确认超时，不需要重新配对。' })
    .waitFor();
  assert.equal(await part('done').isVisible(), true);
  assert.equal(await part('receiver').isHidden(), true);
  assert.equal((await seen()).imports.length, 1);
});
