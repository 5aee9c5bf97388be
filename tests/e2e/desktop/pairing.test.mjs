// Pairing two desktop apps (two data folders) through the loopback server in TLS mode, the
// certificate trusted by the test build's setting: the new app takes the owner's pasted code,
// the owner allows "Windows 电脑", the new app stores the configuration once and the owner's
// notes arrive by sync.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { test } from 'node:test';

import { generateVaultKey } from '../../../web/src/vault/vault_key.js';
import { makeTestCertificate } from '../../server/test_certificate.mjs';
import { startTestServer } from '../../server/test_server.mjs';
import { makeDataHome } from './support/app.mjs';
import {
  configureSync,
  launchAppIn,
  loadDatabase,
  newNote,
  readMeta,
  reloadPage,
  saveNotes,
  storedNotes,
} from './support/sync_device.mjs';
import { waitFor } from './support/webdriver.mjs';

const TOKEN = 'desktop-pairing-token-0123456789abcdef';
const Text = {
  requester: '“Windows 电脑”请求连接你的笔记。确认是你自己的设备后再允许。',
  receiverDone: '已连接，正在同步原来的笔记。本机已有笔记也会保留。',
  ownerDone: '新设备已连接。原设备的登录、笔记和密钥保持不变。',
};

/** Clicks the element of `selector` in the page. */
const click = (session, selector) =>
  session.executeScript('document.querySelector(arguments[0]).click(); return true;', [selector]);
const pair = (name) => `#device-pairing [data-pair="${name}"]`;
const textOf = (session, selector) =>
  session.executeScript('return document.querySelector(arguments[0])?.textContent ?? null;', [
    selector,
  ]);
const waitText = (session, selector, text, timeoutMs = 60_000) =>
  waitFor(async () => (await textOf(session, selector)) === text, { what: `"${text}"`, timeoutMs });

async function openSettingsCard(session) {
  await waitFor(
    () =>
      session.executeScript(
        "const button = document.getElementById('pair-add-device'); if (button?.offsetParent) return true; document.getElementById('settings-button').click(); return false;",
      ),
    { what: 'the settings card' },
  );
}

test(
  'two desktop apps pair over https; the new one gets the configuration and the notes',
  { timeout: 360_000 },
  async (t) => {
    const certificate = await makeTestCertificate();
    const server = await startTestServer({
      tokens: [TOKEN],
      tls: { key: certificate.key, cert: certificate.cert },
    });
    t.after(() => server.close());
    const env = { TARNWICK_TEST_TRUST_CERT: certificate.certPath };
    const ownerHome = await makeDataHome();

    // The owner: configured, with notes on the server.
    const owner = await launchAppIn(ownerHome.home, { env });
    // Hooks run in the order they were added: each app stops before its folder goes.
    t.after(() => owner.stop());
    t.after(ownerHome.remove);
    await loadDatabase(owner.session);
    const notes = ['配对前的笔记', 'second note'].map((body, index) =>
      newNote(randomUUID(), body, 1_700_000_000_000 + index),
    );
    await saveNotes(owner.session, notes);
    const vaultKey = generateVaultKey();
    await configureSync(owner.session, { serverUrl: server.url, serverToken: TOKEN, vaultKey });
    await reloadPage(owner.session);
    await waitFor(
      async () =>
        (await loadDatabase(owner.session), await readMeta(owner.session, 'syncCursor')) ===
        notes.length,
      {
        what: 'the owner to sync its notes over https',
        timeoutMs: 60_000,
      },
    );

    const receiverHome = await makeDataHome();
    const receiver = await launchAppIn(receiverHome.home, { env });
    t.after(() => receiver.stop());
    t.after(receiverHome.remove);

    await openSettingsCard(owner.session);
    await click(owner.session, '#pair-add-device');
    const code = await waitFor(
      () =>
        owner.session
          .executeScript(`return document.querySelector('${pair('code-output')}').value;`)
          .then((value) => value.length === 37 && value),
      { what: 'the code', timeoutMs: 60_000 },
    );
    assert.match(code, /^TWC1-/);

    await openSettingsCard(receiver.session);
    await click(receiver.session, '#pair-connect-device');
    // No camera here: scanning ends in a message, and the form stays usable.
    await click(receiver.session, pair('scan'));
    await waitFor(async () => ((await textOf(receiver.session, pair('error'))) ?? '') !== '', {
      what: 'the camera message',
      timeoutMs: 60_000,
    });
    assert.equal(
      await receiver.session.executeScript(
        `return document.querySelector('${pair('camera')}').hidden;`,
      ),
      true,
    );

    // The user pastes the code and names the server under "其他同步服务".
    await receiver.session.executeScript(
      `const [code, server] = arguments;
     const field = document.querySelector('${pair('code-input')}');
     const data = new DataTransfer();
     data.setData('text/plain', code);
     field.focus();
     field.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
     if (field.value === '') field.value = code;
     document.querySelector('#device-pairing details').open = true;
     document.querySelector('${pair('server')}').value = server;
     return true;`,
      [code, server.url],
    );
    await click(receiver.session, pair('join'));
    await waitText(receiver.session, pair('status'), '请在“Windows 电脑”上允许连接。');

    await waitText(owner.session, pair('requester'), Text.requester);
    await click(owner.session, pair('approve'));
    await waitText(receiver.session, pair('status'), Text.receiverDone);
    await waitText(owner.session, pair('status'), Text.ownerDone);

    const offer = JSON.parse(server.requestsTo('/api/pairing/sessions', 'POST')[0].text).offer;
    await loadDatabase(receiver.session);
    assert.deepEqual(
      {
        serverUrl: await readMeta(receiver.session, 'serverUrl'),
        serverToken: await readMeta(receiver.session, 'serverToken'),
        vaultKey: await readMeta(receiver.session, 'vaultKey'),
        pairingImportId: await readMeta(receiver.session, 'pairingImportId'),
      },
      { serverUrl: server.url, serverToken: TOKEN, vaultKey, pairingImportId: offer.id },
    );
    const arrived = await waitFor(
      async () => {
        const stored = await storedNotes(receiver.session);
        return notes.every((note) => stored.get(note.id)?.body === note.body) && stored;
      },
      { what: "the owner's notes on the new device", timeoutMs: 60_000 },
    );
    assert.ok(arrived.size >= notes.length);
  },
);
