import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { Window } from '../../../web/node_modules/happy-dom/lib/index.js';

import { createRecordingSourceController } from '../../../web/src/recordings/recording_source_controller.js';
import { TransferError } from '../../../web/src/native/transfer_error.js';
import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { ZERO_KEY } from './support.mjs';

// The section exactly as the page carries it.
const page = readFileSync(new URL('../../../web/index.html', import.meta.url), 'utf8');
const SECTION = page.match(/<section id="recording-sources"[\s\S]*?<\/section>/)[0];

const SOURCE_ID = '11111111-1111-4111-8111-111111111111';
const OTHER_KEY = `twk1.${'A'.repeat(42)}E`;
const sha = (n) => createHash('sha256').update(`recording ${n}`).digest('hex');
const item = (n) => ({
  itemId: `item-${n}`,
  name: `录音 ${n}.m4a`,
  mime: 'audio/mp4',
  byteLength: 1000 + n,
  modifiedAt: 1,
  sha256: sha(n),
});
const items = (from, to) => Array.from({ length: to - from }, (_, i) => item(from + i));
const taskId = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

async function keyFor(vaultKey = ZERO_KEY, sourceId = SOURCE_ID) {
  return `recording-source-v1:["${sourceId}","https://h.example/api/transfers","${await vaultIdForKey(vaultKey)}"]`;
}

/** The section in happy-dom, a fake command channel and meta table, and the controller. */
function fixture({
  nativeMac = false,
  native = true,
  sources = [{ sourceId: SOURCE_ID, kind: 'folder', name: '录音', createdAt: 1 }],
} = {}) {
  const window = new Window();
  const { document } = window;
  document.body.innerHTML = SECTION;
  const meta = new Map();
  const calls = [];
  const f = {
    document,
    meta,
    calls,
    sources,
    scanItems: new Map([[SOURCE_ID, []]]),
    scanExtra: {},
    added: null,
    imports: [],
    importAnswer: () => ({ saved: true, id: taskId(f.imports.length) }),
    reports: [],
    confirmAnswer: true,
    config: { serverUrl: 'https://h.example/', serverToken: 'token', vaultKey: ZERO_KEY },
    stored: async (key) => JSON.parse(meta.get(key ?? (await keyFor(f.config.vaultKey))) ?? 'null'),
    commands: (name) => calls.filter(([command]) => command === name),
    $: (selector) => document.querySelector(selector),
    status: () => document.querySelector('.recording-source-status').textContent,
    boxes: () => [...document.querySelectorAll('.recording-history-choices input')],
    async click(target) {
      (typeof target === 'string' ? document.querySelector(target) : target).click();
      await f.settle();
    },
    async settle() {
      for (let i = 0; i < 10_000 && f.controller.isBusy(); i += 1) {
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
      assert.equal(f.controller.isBusy(), false, 'the action ends');
    },
    button: (text) => [...document.querySelectorAll('button')].find((b) => b.textContent === text),
  };
  f.controller = createRecordingSourceController({
    configuration: async () => (f.configuration ? f.configuration() : f.config),
    importCandidate: async (source, candidate, configuration) => {
      assert.equal(configuration, f.config);
      f.imports.push(candidate.sha256);
      return f.importAnswer(candidate, f.imports.length);
    },
    report: (error) => f.reports.push(error),
    nativeMac,
    native,
    document,
    confirm: () => f.confirmAnswer,
    now: () => 1234,
    readMeta: async (key, fallback) => (meta.has(key) ? JSON.parse(meta.get(key)) : fallback),
    writeMeta: async (key, value) => {
      meta.set(key, JSON.stringify(value));
    },
    callNative: async (command, request) => {
      calls.push([command, request]);
      switch (command) {
        case 'native_recording_sources_list':
          return f.sources;
        case 'native_recording_sources_scan':
          return {
            sourceId: request.sourceId,
            items: f.scanItems.get(request.sourceId) ?? [],
            skipped: 0,
            truncated: false,
            ...f.scanExtra,
          };
        case 'native_recording_sources_add':
          if (f.added) f.sources = [...f.sources, f.added];
          return f.added;
        case 'native_recording_sources_remove':
          f.sources = f.sources.filter((s) => s.sourceId !== request.sourceId);
          return { removed: true };
        default:
          throw new Error(`unexpected command ${command}`);
      }
    },
  });
  return f;
}

/** Settles the first scan of the source with nothing to choose. */
async function settledEmpty(f) {
  await f.click('#scan-recordings');
  assert.equal(f.status(), '没有新的录音，不会重复生成笔记。');
  assert.deepEqual(await f.stored(), { version: 1, initialized: true, entries: [] });
}

test('first scan of 35: the chooser, the 21st check refused, 3 processed and 32 skipped', async () => {
  const f = fixture();
  f.scanItems.set(SOURCE_ID, items(0, 35));
  await f.click('#scan-recordings');
  assert.equal(f.status(), '首次扫描：请在下方选择历史录音。');
  assert.equal(f.meta.size, 0, 'nothing is stored while the chooser is open');
  assert.equal(f.$('.recording-history-group h4').textContent, '录音 · 首次发现 35 份录音');
  const boxes = f.boxes();
  assert.deepEqual(
    [...f.document.querySelectorAll('.recording-history-choices label')].map((l) => l.textContent),
    items(0, 35).map((i) => i.name),
  );
  for (const box of boxes.slice(0, 21)) box.click();
  assert.equal(boxes[20].checked, false);
  assert.equal(boxes[19].checked, true);
  assert.equal(f.status(), '每批最多选择 20 份，其他历史录音以后仍可手动导入。');
  for (const box of boxes.slice(3, 20)) box.click();
  await f.click(f.button('整理所选，略过其他历史'));
  assert.equal(f.status(), '已保存 3 份整理任务，以后点击只检查新增。已有相同内容会复用原任务。');
  assert.equal(f.$('.recording-history-group'), null);
  assert.deepEqual(f.imports, [sha(0), sha(1), sha(2)]);
  const stored = JSON.parse(f.meta.get(await keyFor()));
  assert.equal(stored.entries.length, 35);
  assert.deepEqual(
    stored.entries.filter((e) => e.state === 'submitted'),
    [0, 1, 2].map((n) => ({ sha256: sha(n), state: 'submitted', at: 1234, taskId: taskId(n + 1) })),
  );
  assert.equal(stored.entries.filter((e) => e.state === 'skipped').length, 32);

  f.imports.length = 0;
  await f.click('#scan-recordings');
  assert.equal(f.status(), '没有新的录音，不会重复生成笔记。');
  assert.deepEqual(f.imports, [], 'a pass over an unchanged folder imports nothing');
});

test('later passes submit at most 20 and finish the rest next time', async () => {
  const f = fixture();
  await settledEmpty(f);
  f.scanItems.set(SOURCE_ID, items(0, 25));
  await f.click('#scan-recordings');
  assert.equal(f.status(), '发现 25 份新增，已保存 20 份任务，其余下次点击继续。');
  assert.deepEqual(
    f.imports,
    items(0, 20).map((i) => i.sha256),
  );
  await f.click('#scan-recordings');
  assert.equal(f.status(), '发现 5 份新增，已保存 5 份任务。');
  assert.deepEqual(
    f.imports.slice(20),
    items(20, 25).map((i) => i.sha256),
  );
  assert.equal(f.$('.recording-history-group'), null, 'no chooser once settled');
});

test('a failure at the 4th of 10 keeps 3 and offers the other 7 next time', async () => {
  const f = fixture();
  await settledEmpty(f);
  f.scanItems.set(SOURCE_ID, items(0, 10));
  f.importAnswer = (candidate, n) => (n === 4 ? { saved: false } : { saved: true, id: taskId(n) });
  await f.click('#scan-recordings');
  assert.equal(f.status(), '未完成，已选择的源文件没有被修改或删除。');
  assert.deepEqual(
    f.reports.map((e) => e.message),
    ['recording_source_not_saved'],
  );
  assert.equal((await f.stored()).entries.length, 3);
  assert.ok(f.$('#scan-recordings').disabled === false, 'the buttons come back');
  f.importAnswer = (candidate, n) => ({ saved: true, id: taskId(n) });
  f.imports.length = 0;
  await f.click('#scan-recordings');
  assert.deepEqual(
    f.imports,
    items(3, 10).map((i) => i.sha256),
  );
  assert.equal(f.status(), '发现 7 份新增，已保存 7 份任务。');
});

test('another vault key is a new sync space: the chooser shows again', async () => {
  const f = fixture();
  f.scanItems.set(SOURCE_ID, items(0, 2));
  await f.click('#scan-recordings');
  await f.click(f.button('跳过现有，仅以后新增'));
  assert.equal(f.status(), '已记住现有录音，以后只检查新增；源文件未改动。');
  assert.equal((await f.stored()).entries.length, 2);
  f.config = { ...f.config, vaultKey: OTHER_KEY };
  await f.click('#scan-recordings');
  assert.equal(f.status(), '首次扫描：请在下方选择历史录音。');
  assert.equal(f.boxes().length, 2);
  assert.equal(await f.stored(await keyFor(OTHER_KEY)), null);
});

test('the chooser reads the stored state again, so a state written in between survives', async () => {
  const f = fixture();
  f.scanItems.set(SOURCE_ID, items(0, 3));
  await f.click('#scan-recordings');
  const key = await keyFor();
  const between = {
    version: 1,
    initialized: true,
    entries: [
      { sha256: sha(1), state: 'submitted', at: 7, taskId: taskId(9) },
      { sha256: sha(50), state: 'skipped', at: 7 },
    ],
  };
  f.meta.set(key, JSON.stringify(between));
  await f.click(f.button('跳过现有，仅以后新增'));
  const stored = await f.stored();
  assert.deepEqual(stored.entries, [
    between.entries[0],
    between.entries[1],
    { sha256: sha(0), state: 'skipped', at: 1234 },
    { sha256: sha(2), state: 'skipped', at: 1234 },
  ]);
});

test('nothing chosen stores nothing; a failed choice stays on screen with its selection', async () => {
  const f = fixture();
  f.scanItems.set(SOURCE_ID, items(0, 3));
  await f.click('#scan-recordings');
  await f.click(f.button('整理所选，略过其他历史'));
  assert.equal(f.status(), '请勾选历史录音，或点击“跳过现有，仅以后新增”。');
  assert.equal(f.meta.size, 0);
  f.boxes()[0].click();
  f.boxes()[2].click();
  f.importAnswer = (candidate, n) => (n === 2 ? { saved: false } : { saved: true, id: taskId(n) });
  await f.click(f.button('整理所选，略过其他历史'));
  assert.equal(f.status(), '未完成，已选择的源文件没有被修改或删除。');
  assert.ok(f.$('.recording-history-group'), 'the chooser stays');
  assert.equal(f.boxes()[2].checked, true);
  f.importAnswer = (candidate, n) => ({ saved: true, id: taskId(n) });
  await f.click(f.button('整理所选，略过其他历史'));
  assert.deepEqual(f.imports, [sha(0), sha(2), sha(0), sha(2)]);
  assert.deepEqual(
    (await f.stored()).entries.map((e) => [e.state, e.taskId]),
    [
      ['skipped', undefined],
      ['submitted', taskId(3)],
      ['submitted', taskId(4)],
    ],
  );
});

test('one action at a time: a click while a pass runs is ignored and buttons are disabled', async () => {
  const f = fixture();
  await settledEmpty(f);
  f.scanItems.set(SOURCE_ID, items(0, 1));
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  f.importAnswer = async (candidate, n) => {
    await held;
    return { saved: true, id: taskId(n) };
  };
  f.$('#scan-recordings').click();
  for (let i = 0; i < 1000 && f.imports.length === 0; i += 1)
    await new Promise((r) => setTimeout(r, 0));
  assert.equal(f.controller.isBusy(), true);
  assert.ok([...f.document.querySelectorAll('#recording-sources button')].every((b) => b.disabled));
  const scans = f.commands('native_recording_sources_scan').length;
  f.$('#scan-recordings').dispatchEvent(new f.document.defaultView.Event('click'));
  f.$('#add-recording-source').dispatchEvent(new f.document.defaultView.Event('click'));
  assert.equal(f.commands('native_recording_sources_add').length, 0);
  release();
  await f.settle();
  assert.deepEqual(f.imports, [sha(0)]);
  f.scanItems.set(SOURCE_ID, items(0, 2));
  await f.click('#scan-recordings');
  assert.equal(
    f.commands('native_recording_sources_scan').length,
    scans + 1,
    'only the next click scanned',
  );
  assert.deepEqual(f.imports, [sha(0), sha(1)]);
});

test('sources: listing, names as text, removing after confirmation, adding then scanning', async () => {
  const hostile = '<img src=x onerror="alert(1)">';
  const f = fixture({ sources: [] });
  await f.controller.initialize();
  assert.equal(
    f.$('.recording-source-list').textContent,
    '先添加一个录音来源，只读取你授权的文件。',
  );
  await f.click('#scan-recordings');
  assert.equal(f.status(), '请选择录音文件夹。');
  assert.equal(f.commands('native_recording_sources_scan').length, 0);
  assert.equal(f.$('#connect-voice-memos').hidden, true);

  f.added = null;
  await f.click('#add-recording-source');
  assert.deepEqual(f.commands('native_recording_sources_add').at(-1), [
    'native_recording_sources_add',
    { kind: 'folder' },
  ]);
  assert.equal(
    f.commands('native_recording_sources_scan').length,
    0,
    'a cancelled pick scans nothing',
  );

  f.added = { sourceId: SOURCE_ID, kind: 'folder', name: hostile, createdAt: 2 };
  f.scanItems.set(SOURCE_ID, [{ ...item(0), name: hostile }]);
  await f.click('#add-recording-source');
  assert.equal(f.commands('native_recording_sources_scan').length, 1, 'adding scans at once');
  assert.equal(f.$('.recording-source-row span').textContent, hostile);
  assert.equal(f.$('.recording-history-choices label').textContent, hostile);
  assert.equal(f.$('.recording-history-group h4').textContent, `${hostile} · 首次发现 1 份录音`);
  assert.equal(f.document.querySelector('img'), null);

  f.confirmAnswer = false;
  await f.click(f.button('移除来源'));
  assert.equal(
    f.commands('native_recording_sources_remove').length,
    0,
    'refused: the source stays',
  );
  assert.ok(f.$('.recording-history-group'));
  f.confirmAnswer = true;
  await f.click(f.button('移除来源'));
  assert.deepEqual(f.commands('native_recording_sources_remove'), [
    ['native_recording_sources_remove', { sourceId: SOURCE_ID }],
  ]);
  assert.equal(f.$('.recording-history-group'), null, 'the chooser goes with it');
  assert.equal(f.$('.recording-source-row'), null);
  assert.equal(
    f.$('.recording-source-list').textContent,
    '先添加一个录音来源，只读取你授权的文件。',
  );
});

test('voice memos only on the Mac; outside the shell nothing is listed', async () => {
  const mac = fixture({ nativeMac: true, sources: [] });
  assert.equal(mac.$('#connect-voice-memos').hidden, false);
  await mac.click('#scan-recordings');
  assert.equal(mac.status(), '请选择录音文件夹，或连接 Mac 语音备忘录。');
  await mac.click('#connect-voice-memos');
  assert.deepEqual(mac.commands('native_recording_sources_add'), [
    ['native_recording_sources_add', { kind: 'voiceMemos' }],
  ]);

  const windows = fixture();
  await windows.click('#connect-voice-memos');
  assert.equal(windows.commands('native_recording_sources_add').length, 0);

  const browser = fixture({ native: false });
  await browser.controller.initialize();
  assert.equal(browser.$('#recording-sources').hidden, true);
  assert.equal(browser.calls.length, 0);
});

test('failures: no configuration, a refused relay address, a failed listing', async () => {
  const f = fixture();
  f.scanItems.set(SOURCE_ID, items(0, 1));
  const configured = f.config;
  const notConfigured = new TransferError(
    '先配置同步，才能在其他设备接收文件；录音仍可保存在本机',
    'transfer_not_configured',
  );
  f.configuration = async () => {
    throw notConfigured;
  };
  f.config = undefined;
  await f.click('#scan-recordings');
  assert.equal(f.reports.at(-1), notConfigured);
  assert.equal(f.calls.length, 0, 'no command before the configuration');
  delete f.configuration;
  f.config = { ...configured, serverUrl: 'http://h.example' };
  await f.click('#scan-recordings');
  assert.equal(f.reports.at(-1).code, 'invalid_transfer_server');
  assert.equal(
    f.commands('native_recording_sources_scan').length,
    1,
    'stopped after the first scan',
  );
  assert.equal(f.status(), '未完成，已选择的源文件没有被修改或删除。');

  const failing = fixture();
  failing.sources = Promise.reject(
    new TransferError('录音来源暂时不可用', 'recording_source_unavailable'),
  );
  failing.sources.catch(() => {});
  await failing.controller.initialize();
  assert.equal(failing.reports[0].code, 'recording_source_unavailable');
});
