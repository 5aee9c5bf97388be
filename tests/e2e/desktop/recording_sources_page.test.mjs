// A new user of the desktop app registers a recording folder from the recordings tab: the scan
// finds two recordings (a third file is a copy of one), the first scan asks once about the older
// recordings, skipping them is remembered for this sync space under its key, and the next scan
// finds nothing new and imports nothing. The folder dialog is scripted.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, rm, utimes, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { startTestServer } from '../../server/test_server.mjs';
import { choose, startDialogScript } from '../../support/dialog_script.mjs';
import { launchApp } from './support/app.mjs';
import { closeFirstStartSettings, pointerClick } from './support/page_input.mjs';
import { configureSync, loadDatabase, select } from './support/sync_device.mjs';
import { waitFor } from './support/webdriver.mjs';

const TOKEN = 'relay-token';
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';

let dialogs;
let server;
let app;
let dir;
before(async () => {
  dir = await mkdtemp(join(tmpdir(), 'tarnwick-sources-page-'));
  dialogs = await startDialogScript();
  server = await startTestServer({ tokens: [TOKEN] });
  app = await launchApp({
    env: {
      TARNWICK_TEST_DIALOGS: dialogs.socketPath,
      TARNWICK_TEST_COMMAND_TRACE: join(dir, 'commands.txt'),
    },
  });
  // A first start opens the settings; the user closes them, and the configuration is then stored
  // as the settings would store it.
  await closeFirstStartSettings(app.session);
  await loadDatabase(app.session);
  await configureSync(app.session, { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY });
});
after(async () => {
  await app?.close();
  await server?.close();
  await dialogs?.close();
  await rm(dir, { recursive: true, force: true });
});

/** A pointer click on an element of the dialog, scrolled into view first. */
async function click(selector) {
  await app.session.executeScript(
    "document.querySelector(arguments[0]).scrollIntoView({ block: 'center' });",
    [selector],
  );
  await pointerClick(app.session, selector);
}

const sourceSection = () =>
  app.session.executeScript(`
    const root = document.getElementById('recording-sources');
    return {
      shown: !root.hidden && !root.closest('[hidden]'),
      rows: [...root.querySelectorAll('.recording-source-row span')].map((s) => s.textContent),
      status: root.querySelector('.recording-source-status').textContent,
      heading: root.querySelector('.recording-history-group h4')?.textContent ?? null,
      choices: [...root.querySelectorAll('.recording-history-choices label')].map((l) => l.textContent),
    };`);

test('register, choose once, and later scans find nothing new', { timeout: 300_000 }, async () => {
  const folder = join(dir, '会议录音');
  await mkdir(folder);
  const anHourAgo = new Date(Date.now() - 3_600_000);
  const files = {
    '周一.m4a': Buffer.from('monday '.repeat(3000)),
    '周一 副本.m4a': Buffer.from('monday '.repeat(3000)),
    '周二.mp3': Buffer.from('tuesday '.repeat(3000)),
  };
  for (const [name, bytes] of Object.entries(files)) {
    await writeFile(join(folder, name), bytes);
    await utimes(join(folder, name), anHourAgo, anHourAgo);
  }

  await pointerClick(app.session, '#open-recordings');
  await waitFor(async () => (await sourceSection()).shown, { what: 'the recording sources' });
  dialogs.queue(choose(folder));
  await click('#add-recording-source');
  const chooser = await waitFor(
    async () => {
      const section = await sourceSection();
      return section.heading && section;
    },
    { timeoutMs: 60_000, what: 'the history chooser' },
  );
  assert.deepEqual(chooser.rows, ['会议录音']);
  assert.equal(chooser.heading, '会议录音 · 首次发现 2 份录音');
  assert.equal(chooser.status, '首次扫描：请在下方选择历史录音。');
  assert.equal(chooser.choices.length, 2, 'one candidate per fingerprint');
  assert.ok(chooser.choices.includes('周二.mp3'));

  await app.session.executeScript(`
    [...document.querySelectorAll('.recording-history-group button')]
      .find((b) => b.textContent === '跳过现有，仅以后新增').id = 'skip-history';`);
  await click('#skip-history');
  await waitFor(
    async () => (await sourceSection()).status === '已记住现有录音，以后只检查新增；源文件未改动。',
    { what: 'the history skipped', timeoutMs: 30_000 },
  );

  const rows = await select(
    app.session,
    "SELECT key, value_json FROM meta WHERE key LIKE 'recording-source-v1:%'",
  );
  assert.equal(rows.length, 1);
  const [sourceId, destination, vaultId] = JSON.parse(
    rows[0].key.slice('recording-source-v1:'.length),
  );
  assert.equal(destination, `${server.url}/api/transfers`);
  assert.equal(vaultId, await vaultIdForKey(KEY));
  assert.match(sourceId, /^[0-9a-f-]{36}$/);
  const state = JSON.parse(rows[0].value_json);
  assert.deepEqual(
    [state.version, state.initialized, state.entries.map((e) => e.state)],
    [1, true, ['skipped', 'skipped']],
  );

  await click('#scan-recordings');
  await waitFor(async () => (await sourceSection()).status === '没有新的录音，不会重复生成笔记。', {
    timeoutMs: 60_000,
    what: 'the second scan',
  });
  const commands = (await readFile(join(dir, 'commands.txt'), 'utf8')).split('\n');
  assert.equal(commands.filter((c) => c === 'native_recording_sources_scan').length, 2);
  assert.deepEqual(
    commands.filter((c) => c === 'native_recording_sources_import'),
    [],
  );
});
