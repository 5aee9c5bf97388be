// The relay dialog across a kill and across a change of sync space, in the desktop app against
// the loopback relay. A kill -9 while a picked file is being sealed: after the restart its card
// asks for the source again, a record a page left uploading is pending again, and a record of
// another sync space, with its file in the native cache, is left byte for byte. The server address
// changed in the settings while a picked folder is held in its packing: the pick ends with the
// scope-changed text, nothing of it is filed under or sent to the new space, and both native
// queues were moved to the new scope; changed while a recording is staged, the staging ends with
// the scope-changed text of a job.

import assert from 'node:assert/strict';
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdir, mkdtemp, readFile, rm, stat, truncate, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { generateVaultKey, vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { startTestServer } from '../../server/test_server.mjs';
import { choose } from '../../support/dialog_script.mjs';
import { pointerClick, typeKeys } from './support/page_input.mjs';
import { startConfiguredDevice } from './support/relay_device.mjs';
import { waitFor } from './support/webdriver.mjs';

// Long enough for the settings to save it again.
const TOKEN = 'relay-token-of-the-space-tests-0123456789';
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const STAGING_FAILED = '未完整保存，请重新选择源文件';
const SCOPE_CHANGED = '同步空间已切换，请在当前空间重新选择或拖入文件';
const JOB_SCOPE_CHANGED = '同步空间已切换，此任务已暂停；回到原空间后可继续';
const GENERIC_FAILURE = '操作未完成，原文件仍保留；请检查网络和存储空间后重试';
const DAY_MS = 86_400_000;

const cardText = (device, id) =>
  device.session.executeScript(
    `return document.querySelector('article[data-transfer-id="' + arguments[0] + '"]')
       ?.textContent ?? null;`,
    [id],
  );

/** As a user: from the relay dialog to the settings, a new server address, saved. */
async function changeServerAddress(device, url, beforeSave = async () => {}) {
  await device.click('#utility-settings');
  const { session } = device;
  await waitFor(
    () => session.executeScript("return !document.getElementById('settings-overlay').hidden"),
    { what: 'the settings' },
  );
  await pointerClick(session, '#server-url');
  await session.executeScript("document.getElementById('server-url').select();");
  await typeKeys(session, url);
  assert.equal(
    await session.executeScript("return document.getElementById('server-url').value;"),
    url,
  );
  await beforeSave();
  await pointerClick(session, '#save-settings');
  await waitFor(
    () => session.executeScript("return document.getElementById('settings-overlay').hidden"),
    { timeoutMs: 30_000, what: 'the settings saved and closed' },
  );
}

describe('the relay dialog across a kill and a change of space', { timeout: 600_000 }, () => {
  let server;
  let dir;
  before(async () => {
    dir = await mkdtemp(join(tmpdir(), 'tarnwick-relay-space-'));
    server = await startTestServer({ tokens: [TOKEN] });
  });
  after(async () => {
    await server?.close();
    await rm(dir, { recursive: true, force: true });
  });

  test('kill -9 while sealing: the card asks for the source again, nothing else is lost', async (t) => {
    const device = await startConfiguredDevice({
      serverUrl: server.url,
      serverToken: TOKEN,
      vaultKey: KEY,
    });
    t.after(() => device.close());
    const destination = `${server.url}/api/transfers`;
    const vaultId = await vaultIdForKey(KEY);

    // A file of another sync space in the native cache, named by that space's record.
    const created = await device.invoke('native_file_create', {
      request: { name: 'elsewhere.txt', mime: 'text/plain', byteLength: 5, purpose: 'chunk' },
    });
    assert.ok(created.ok, JSON.stringify(created));
    const handle = created.value.handle;
    await device.invoke('native_file_write', {
      request: { handle, offset: 0, dataBase64: Buffer.from('there').toString('base64') },
    });
    assert.ok((await device.invoke('native_file_finish', { request: { handle } })).ok);
    const foreign = {
      id: randomUUID(),
      kind: 'transfer',
      vaultId: await vaultIdForKey(generateVaultKey()),
      destination,
      localState: 'pending',
      status: 'uploading',
      byteLength: 5,
      metadata: { name: 'elsewhere.txt', mime: 'text/plain' },
      sourceNativeHandle: handle,
      createdAt: Date.now() - 1000,
    };
    // A record of this space that a page was sending itself when it went; its next attempt is
    // far ahead, so it stays pending where the test can see it.
    const stale = {
      id: randomUUID(),
      kind: 'transfer',
      vaultId,
      destination,
      localState: 'uploading',
      uploadPhase: 'uploading',
      status: 'uploading',
      encryptedMetadata: 'twtm1.stale',
      byteLength: 9,
      metadata: { name: 'stale.bin', mime: 'application/octet-stream' },
      nextAttemptAt: Date.now() + DAY_MS,
      createdAt: Date.now() - 2000,
    };
    for (const record of [foreign, stale]) {
      await device.execute('INSERT INTO transfer_records (id, record_json) VALUES ($1, $2)', [
        record.id,
        JSON.stringify(record),
      ]);
    }
    const foreignRow = (rows) => rows.find((row) => row.id === foreign.id)?.recordJson;
    const foreignBefore = foreignRow(await device.recordRows());

    const source = join(dir, 'large.bin');
    // Sealed for seconds, so the kill lands while it runs; sparse, so the test writes nothing.
    await writeFile(source, '');
    await truncate(source, 1024 * 1024 * 1024);
    await device.open('#open-transfers');
    device.dialogs.queue(choose(source));
    await device.click('#pick-transfer');
    const staging = await waitFor(
      async () =>
        (await device.records()).find(
          (record) => record.metadata?.name === 'large.bin' && record.localState === 'staging',
        ),
      { timeoutMs: 60_000, intervalMs: 50, what: 'the picked file being sealed' },
    );
    await device.killAndRestart();

    const records = await waitFor(
      async () => {
        const all = await device.records();
        const find = (id) => all.find((record) => record.id === id);
        return find(staging.id)?.localState === 'staging_failed' &&
          find(stale.id)?.localState === 'pending'
          ? all
          : null;
      },
      { timeoutMs: 60_000, what: 'the records repaired at the restart' },
    );
    const repaired = records.find((record) => record.id === stale.id);
    assert.equal(repaired.uploadPhase, null);
    assert.equal(repaired.encryptedMetadata, stale.encryptedMetadata);

    await device.open('#open-transfers');
    await waitFor(async () => (await cardText(device, staging.id))?.includes(STAGING_FAILED), {
      what: 'the card of the interrupted file',
    });
    assert.equal(await cardText(device, foreign.id), null, 'the other space is not listed');
    // Give the first local and remote refreshes their turn, then compare the other space's row.
    await waitFor(
      async () => (await device.statusTexts()).some((text) => text.startsWith('已更新。')),
      { timeoutMs: 60_000, what: 'a remote refresh after the restart' },
    );
    assert.equal(foreignRow(await device.recordRows()), foreignBefore, 'byte for byte');
    assert.equal(
      (await stat(join(device.media, `${handle}.bin`)).catch(() => null))?.size,
      5,
      'its file outlived the start-up prune',
    );
    assert.equal(await readFile(join(device.media, `${handle}.bin`), 'utf8'), 'there');
  });

  test('a new server address while a folder packs: refused, nothing goes to the new space', async (t) => {
    const next = await startTestServer({ tokens: [TOKEN] });
    t.after(() => next.close());
    const gate = join(dir, 'packing-gate');
    const trace = join(dir, 'commands.trace');
    await writeFile(gate, '');
    await writeFile(trace, '');
    const device = await startConfiguredDevice(
      { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY },
      { env: { TARNWICK_TEST_PACKING_GATE: gate, TARNWICK_TEST_COMMAND_TRACE: trace } },
    );
    t.after(() => device.close());
    t.after(() => rm(gate, { force: true }));

    const folder = join(dir, 'Album');
    await mkdir(folder, { recursive: true });
    for (const name of ['a.txt', 'b.txt', 'c.txt']) await writeFile(join(folder, name), name);

    await device.open('#open-transfers');
    device.dialogs.queue(choose(folder));
    await device.click('#pick-folder');
    await waitFor(async () => Boolean(await stat(`${gate}.held`).catch(() => null)), {
      what: 'the folder held in its packing',
    });

    // Only what the change sends from here on counts.
    await changeServerAddress(device, next.url, () => writeFile(trace, ''));

    await rm(gate);
    await waitFor(async () => (await device.statusTexts()).includes(SCOPE_CHANGED), {
      timeoutMs: 60_000,
      what: 'the folder pick refused for the changed space',
    });
    const newDestination = `${next.url}/api/transfers`;
    const records = await device.records();
    assert.deepEqual(
      records.filter((record) => record.destination === newDestination),
      [],
      'no record carries the new destination',
    );
    assert.deepEqual(
      records.filter((record) => record.metadata?.name === 'Album.zip'),
      [],
      'the packed folder was not filed',
    );
    // The new space's list may be read; nothing may be created or sent there.
    assert.deepEqual(
      next.log
        .filter((request) => request.path.startsWith('/api/transfers'))
        .filter((request) => request.method !== 'GET' && request.method !== 'OPTIONS')
        .map((request) => `${request.method} ${request.path}`),
      [],
      'nothing was sent to the new relay',
    );
    const commands = (await readFile(trace, 'utf8')).split('\n');
    assert.ok(commands.includes('native_upload_set_scope'), 'the upload queue moved');
    assert.ok(commands.includes('native_download_set_scope'), 'the download queue moved');
  });

  test('a new server address while a recording is staged: the job ends with the scope text', async (t) => {
    const next = await startTestServer({ tokens: [TOKEN] });
    t.after(() => next.close());
    const device = await startConfiguredDevice({
      serverUrl: server.url,
      serverToken: TOKEN,
      vaultKey: KEY,
    });
    t.after(() => device.close());
    const voice = join(dir, 'standup.m4a');
    await writeFile(voice, randomBytes(300_000));

    // The staging asks the relay whether it knows the recording; that answer is held.
    const lookup = server.hold({ method: 'POST', path: '/api/transfers/recording-dedup/lookup' });
    t.after(() => lookup.release());
    await device.open('#open-recordings');
    device.dialogs.queue(choose(voice));
    await device.click('#import-recording');
    await lookup.arrival;

    await changeServerAddress(device, next.url);
    await waitFor(async () => (await device.statusTexts()).includes(JOB_SCOPE_CHANGED), {
      timeoutMs: 60_000,
      what: 'the staging ended for the changed space',
    });
    assert.ok(!(await device.statusTexts()).includes(GENERIC_FAILURE));
    assert.deepEqual(
      (await device.records()).filter((record) => record.metadata?.name === 'standup.m4a'),
      [],
      'nothing of the recording was filed',
    );
    assert.deepEqual(
      next.log
        .filter((request) => request.path.startsWith('/api/transfers'))
        .filter((request) => request.method !== 'GET' && request.method !== 'OPTIONS')
        .map((request) => `${request.method} ${request.path}`),
      [],
      'nothing was sent to the new relay',
    );
  });
});
