// Device pairing in Chromium as a new user meets it: two browsers (two profiles) on the built
// page, the loopback server in TLS mode. The owner shows a code and its QR image, the receiver
// types it, reads it from a picture or scans it with the (fake) camera, the owner allows, and the
// configuration arrives sealed.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { makeTestCertificate } from '../../server/test_certificate.mjs';
import { startTestServer } from '../../server/test_server.mjs';
import { launchChromium } from './support/chromium.mjs';
import { withPageDatabase } from './support/page_database.mjs';
import { qrPng, qrY4m, stretchedQrPng } from './support/qr_images.mjs';
import { startStaticServer } from './support/static_server.mjs';

const run = promisify(execFile);
const TOKEN = 'pairing-owner-token-0123456789abcdefgh';
const VAULT_KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const BLANK = '<!doctype html><link rel="icon" href="data:,"><title>blank</title>';
const Text = {
  requester: '“浏览器设备”请求连接你的笔记。确认是你自己的设备后再允许。',
  receiverDone: '已连接，正在同步原来的笔记。本机已有笔记也会保留。',
  ownerDone: '新设备已连接。原设备的登录、笔记和密钥保持不变。',
  configChanged: '原设备的连接配置已变化，请重新打开设备配对。',
  invalid: '连接信息无效，请重新配对。',
  network: '连接暂未完成，请重试；原笔记和已连接设备没有改变。',
  imageRead: '已识别二维码，点“请求连接”并在原设备确认。',
  scanned: '已扫码，点“请求连接”并在原设备确认。',
};

let pages;
let certificate;
let work;
before(async () => {
  pages = await startStaticServer(undefined, { pages: { '/blank': BLANK } });
  certificate = await makeTestCertificate();
  work = await mkdtemp(path.join(tmpdir(), 'tarnwick-pairing-'));
});
after(() => pages?.close());

let server;
/** @type {Array<{close: () => Promise<void>}>} */
let browsers;
beforeEach(async () => {
  server = await startTestServer({
    tokens: [TOKEN],
    tls: { key: certificate.key, cert: certificate.cert },
  });
  browsers = [];
});
afterEach(async () => {
  for (const browser of browsers) await browser.close();
  await server.close();
});

/** A fresh browser profile with one page; `meta` is stored in the page's database before it loads. */
async function device({ meta = {}, args = [] } = {}) {
  const browser = await launchChromium({ ignoreHTTPSErrors: true, args });
  browsers.push(browser);
  const page = await browser.context.newPage();
  const requests = [];
  page.on('request', (request) => requests.push(request.url()));
  if (Object.keys(meta).length > 0) {
    await page.goto(`${pages.origin}/blank`);
    await withPageDatabase(
      page,
      async (_db, _all, put, records) => put('meta', records),
      Object.entries(meta).map(([key, value]) => ({ key, value })),
    );
  }
  await page.goto(`${pages.origin}/`);
  await page.waitForFunction(() => document.querySelector('#device-pairing') !== null);
  return { page, requests };
}

const readMeta = async (page) =>
  Object.fromEntries(
    (await withPageDatabase(page, async (_db, all) => all('meta'))).map(({ key, value }) => [
      key,
      value,
    ]),
  );

const ownerMeta = () => ({ serverUrl: server.url, serverToken: TOKEN, vaultKey: VAULT_KEY });

const pairPart = (page, name) => page.locator(`#device-pairing [data-pair="${name}"]`);

async function openSettings(page) {
  if (!(await page.locator('#pair-add-device').isVisible())) await page.click('#settings-button');
  await page.locator('#pair-add-device').waitFor({ state: 'visible' });
}

/** Opens the owner side and answers the code shown. */
async function showCode(page) {
  await openSettings(page);
  await page.click('#pair-add-device');
  await page.waitForFunction(
    () => document.querySelector('[data-pair="code-output"]')?.value.length === 37,
  );
  return pairPart(page, 'code-output').inputValue();
}

async function openReceiver(page) {
  await openSettings(page);
  await page.click('#pair-connect-device');
  await pairPart(page, 'code-input').waitFor({ state: 'visible' });
  await page.locator('#device-pairing details summary').click();
  await pairPart(page, 'server').fill(server.url);
}

const waitText = (page, name, text) =>
  page.waitForFunction(
    ([part, expected]) =>
      document.querySelector(`#device-pairing [data-pair="${part}"]`)?.textContent === expected,
    [name, text],
  );

const sessionCalls = (suffix, method = 'POST') =>
  server.log.filter(
    (entry) =>
      entry.method === method &&
      entry.path.startsWith('/api/pairing/sessions/') &&
      entry.path.endsWith(suffix),
  );

test('a new device joins with the typed code; the QR image carries the link', async () => {
  const owner = await device({ meta: ownerMeta() });
  assert.equal(owner.requests.filter((url) => /qr_(renderer|reader)/.test(url)).length, 0);
  const code = await showCode(owner.page);
  assert.match(code, /^TWC1(-[0-9A-HJKMNP-TV-Z]{4}){6}-[0-9A-HJKMNP-TV-Z]{2}$/);
  assert.equal(owner.requests.filter((url) => /qr_renderer/.test(url)).length, 1);
  assert.equal(
    await pairPart(owner.page, 'qr').evaluate((canvas) => canvas.getBoundingClientRect().width),
    240,
  );

  const png = await pairPart(owner.page, 'qr').evaluate((canvas) => canvas.toDataURL('image/png'));
  const file = path.join(work, 'owner-qr.png');
  await writeFile(file, Buffer.from(png.split(',')[1], 'base64'));
  const { stdout } = await run('zbarimg', ['--raw', '-q', file]);
  assert.equal(stdout.trim(), `${server.url}/#pair=${code}`);

  const receiver = await device();
  await openReceiver(receiver.page);
  await pairPart(receiver.page, 'code-input').fill(code.toLowerCase().replace(/-/g, ' '));
  await pairPart(receiver.page, 'join').click();
  await waitText(receiver.page, 'status', '请在“浏览器设备”上允许连接。');

  await waitText(owner.page, 'requester', Text.requester);
  await pairPart(owner.page, 'approve').click();
  await waitText(receiver.page, 'status', Text.receiverDone);
  await waitText(owner.page, 'status', Text.ownerDone);
  assert.equal(await pairPart(owner.page, 'code-output').inputValue(), '连接码已失效');

  const offer = JSON.parse(server.requestsTo('/api/pairing/sessions', 'POST')[0].text).offer;
  const meta = await readMeta(receiver.page);
  assert.deepEqual(
    [meta.serverUrl, meta.serverToken, meta.vaultKey, meta.pairingImportId],
    [server.url, TOKEN, VAULT_KEY, offer.id],
  );
  // The receiving browser's settings now say it is connected.
  assert.equal(await receiver.page.locator('#pair-connect-device').isDisabled(), true);
  await pairPart(receiver.page, 'done').click();
  assert.equal(
    await receiver.page.locator('#device-pairing').evaluate((dialog) => dialog.open),
    false,
  );
});

test('a picture of the code fills the field; other pictures are refused', async () => {
  const owner = await device({ meta: ownerMeta() });
  const code = await showCode(owner.page);
  const link = `${server.url}/#pair=${code}`;
  const receiver = await device();
  assert.equal(receiver.requests.filter((url) => /qr_/.test(url)).length, 0);
  await openReceiver(receiver.page);
  // Picked from files on disk: large buffers would cross the driver's connection as text.
  const pick = async (name, _type, buffer) => {
    const file = path.join(work, name);
    await writeFile(file, buffer);
    await pairPart(receiver.page, 'image-input').setInputFiles(file);
  };
  const cases = [
    ['code.gif', 'image/gif', Buffer.from('GIF89a')],
    [
      'large.png',
      'image/png',
      Buffer.concat([await qrPng(link), Buffer.alloc(8 * 1024 * 1024 + 1)]).subarray(
        0,
        8 * 1024 * 1024 + 1,
      ),
    ],
    // 60 megapixels with the code stretched over it: refused before its pixels are read.
    ['huge.png', 'image/png', stretchedQrPng(link, 8000, 7500)],
    ['empty.png', 'image/png', Buffer.alloc(0)],
    ['white.png', 'image/png', stretchedQrPng(null, 640, 480)],
  ];
  for (const [name, type, bytes] of cases) {
    await pairPart(receiver.page, 'error').evaluate((line) => (line.textContent = ''));
    await pick(name, type, bytes);
    await receiver.page.waitForFunction(
      () => document.querySelector('[data-pair="error"]').textContent !== '',
    );
    assert.equal(await pairPart(receiver.page, 'error').textContent(), Text.invalid, name);
    assert.equal(await pairPart(receiver.page, 'code-input').inputValue(), '', name);
  }
  await pick('code.png', 'image/png', stretchedQrPng(link, 3000, 2000));
  await waitText(receiver.page, 'status', Text.imageRead);
  assert.equal(await pairPart(receiver.page, 'code-input').inputValue(), code);
  assert.equal(receiver.requests.filter((url) => /qr_reader/.test(url)).length, 1);
});

test('the camera reads the code from its frames', async () => {
  const owner = await device({ meta: ownerMeta() });
  const code = await showCode(owner.page);
  const video = path.join(work, 'code.y4m');
  await writeFile(video, qrY4m(`${server.url}/#pair=${code}`));
  const receiver = await device({
    args: [
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      `--use-file-for-fake-video-capture=${video}`,
    ],
  });
  await openReceiver(receiver.page);
  await pairPart(receiver.page, 'scan').click();
  await waitText(receiver.page, 'status', Text.scanned);
  assert.equal(await pairPart(receiver.page, 'code-input').inputValue(), code);
  assert.equal(await pairPart(receiver.page, 'camera').isHidden(), true);
});

test('a token changed after the join stops the approval before anything is sent', async () => {
  const owner = await device({ meta: ownerMeta() });
  const code = await showCode(owner.page);
  const receiver = await device();
  await openReceiver(receiver.page);
  await pairPart(receiver.page, 'code-input').fill(code);
  await pairPart(receiver.page, 'join').click();
  await waitText(owner.page, 'requester', Text.requester);
  await withPageDatabase(
    owner.page,
    async (_db, _all, put, token) => put('meta', [{ key: 'serverToken', value: token }]),
    'changed-token-0123456789abcdefghijklmn',
  );
  await pairPart(owner.page, 'approve').click();
  await waitText(owner.page, 'error', Text.configChanged);
  assert.equal(sessionCalls('/approve').length, 0);
});

test('five failed polls in a row stop polling and offer "重试连接"; closing cancels the session', async () => {
  const owner = await device({ meta: ownerMeta() });
  await showCode(owner.page);
  const id = JSON.parse(server.requestsTo('/api/pairing/sessions', 'POST')[0].text).id;
  // A poll may have been answered before the faults are set; count from here.
  const answered = server.requestsTo(`/api/pairing/sessions/${id}`, 'GET').length;
  for (let count = 0; count < 5; count += 1) {
    server.fault({
      path: '/api/pairing/sessions/:id',
      method: 'GET',
      status: 500,
      body: '{}',
      headers: { 'Content-Type': 'application/json' },
    });
  }
  await pairPart(owner.page, 'retry').waitFor({ state: 'visible' });
  assert.equal(await pairPart(owner.page, 'error').textContent(), Text.invalid);
  const polls = server.requestsTo(`/api/pairing/sessions/${id}`, 'GET').length;
  assert.equal(polls - answered, 5);
  await pairPart(owner.page, 'retry').click();
  await owner.page.waitForFunction(() => document.querySelector('[data-pair="error"]').hidden);
  // The retried poll reaches the server after the error hides.
  while (server.requestsTo(`/api/pairing/sessions/${id}`, 'GET').length === polls)
    await new Promise((resolve) => setImmediate(resolve));

  await pairPart(owner.page, 'close').click();
  await owner.page.waitForFunction(() => !document.querySelector('#device-pairing').open);
  await (async function waitForCancel() {
    while (sessionCalls('/cancel').length === 0)
      await new Promise((resolve) => setImmediate(resolve));
  })();
  const [cancel] = sessionCalls('/cancel');
  assert.equal(cancel.headers.authorization, `Bearer ${TOKEN}`);
  assert.equal(cancel.text, '{}');
  // Opening again waits for the cancel and starts a new session.
  const code = await showCode(owner.page);
  assert.equal(code.length, 37);
  assert.equal(server.requestsTo('/api/pairing/sessions', 'POST').length, 2);
});

describe('opening refused', () => {
  test('"添加设备" without a token, "连接现有笔记" on a configured device', async () => {
    const bare = await device({ meta: { serverUrl: server.url, vaultKey: VAULT_KEY } });
    await openSettings(bare.page);
    assert.equal(await bare.page.locator('#pair-add-device').isDisabled(), true);
    await bare.page.evaluate(() =>
      document.querySelector('#pair-add-device').removeAttribute('disabled'),
    );
    await bare.page.click('#pair-add-device');
    await bare.page.waitForFunction(
      () =>
        document.querySelector('#toast')?.textContent ===
        '原设备的同步配置不完整，未更换任何配置。',
    );
  });
});
