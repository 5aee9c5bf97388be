// What the page shows at start-up: the sync settings on a first start, the blocking panel when the
// database cannot be opened, migrated or written, and the typed text a close must not lose.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { chmod, mkdir, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';

import { invoke, makeDataHome, waitForPage } from './support/app.mjs';
import { pointerClick, typeKeys } from './support/page_input.mjs';
import { launchAppOn } from './support/prepared_app.mjs';
import { databaseFile, holdExclusiveLock, readRows, runScript } from './support/sqlite_file.mjs';
import { waitFor } from './support/webdriver.mjs';
import { armWindowClose, windowsTitled } from './support/window_closer.mjs';

const database = 'sqlite:tarnwick-client.db';
const settingsHidden = "document.getElementById('settings-overlay').hidden";
const uuidJson = /^"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"$/;

const needsServer = '需要设置云端同步';
const startupFailed = '本地数据库启动失败';
const panelTitle = '暂时无法打开笔记';
const panelSafety =
  '本机数据尚未完成打开，已停止新的写入。此页面不会删除、重建数据或更换同步配置。';
const shellNextStep =
  '请完整退出Tarnwick后重新打开；如果仍无法启动，请安装修正版。不要删除数据目录或重新生成保险库密钥。';

// The first migration's text: a file records its digest, and the file below must pass that check
// so that the second migration is the one that fails.
const createClientStore = `
CREATE TABLE IF NOT EXISTS notes (
    id TEXT PRIMARY KEY,
    body TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER,
    pinned INTEGER NOT NULL DEFAULT 0,
    server_revision INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS outbox (
    note_id TEXT PRIMARY KEY,
    operation_json TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL
);
`;

/**
 * A file as an earlier release left it: the first migration applied and recorded, one note.
 * `extra` runs last, e.g. to put in place what a later migration would create.
 */
async function writeEarlierRelease(dataDir, extra = '') {
  await mkdir(dataDir, { recursive: true, mode: 0o700 });
  const checksum = createHash('sha384').update(createClientStore).digest('hex');
  await runScript(
    databaseFile(dataDir),
    `PRAGMA journal_mode = WAL;
     ${createClientStore}
     CREATE TABLE _tarnwick_migrations (
         version BIGINT PRIMARY KEY,
         description TEXT NOT NULL,
         installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
         success BOOLEAN NOT NULL,
         checksum BLOB NOT NULL,
         execution_time BIGINT NOT NULL
     );
     INSERT INTO _tarnwick_migrations (version, description, success, checksum, execution_time)
         VALUES (1, 'create_client_store', TRUE, X'${checksum}', 1000);
     INSERT INTO notes (id, body, created_at, updated_at) VALUES ('kept', '旧笔记', 1, 1);
     ${extra}`,
  );
}

async function appliedVersions(dataDir) {
  const query = 'SELECT version FROM _tarnwick_migrations ORDER BY version';
  return (await readRows(databaseFile(dataDir), query)).flat();
}
const keptNotes = (dataDir) => readRows(databaseFile(dataDir), 'SELECT id, body FROM notes');

/** The settings overlay as a person sees it, and the sync status beside it. */
function readFirstStart(session) {
  return session.executeScript(`
    const overlay = document.getElementById('settings-overlay');
    const box = overlay.getBoundingClientRect();
    return {
      settingsShown: !overlay.hidden && getComputedStyle(overlay).display !== 'none' && box.width > 0,
      syncLabel: document.getElementById('sync-label').textContent,
      syncState: document.getElementById('sync-button').dataset.state,
      editorStatus: document.getElementById('editor-status').textContent,
    };`);
}

async function waitForSettings(session) {
  await waitFor(async () => (await readFirstStart(session)).settingsShown, {
    what: 'the settings overlay',
  });
  return readFirstStart(session);
}

async function serviceWorkers(session) {
  return session.executeAsyncScript(`
    const done = arguments[0];
    if (!navigator.serviceWorker) return done({ registrations: 0, controlled: false });
    navigator.serviceWorker.getRegistrations().then(
      (found) => done({ registrations: found.length, controlled: navigator.serviceWorker.controller !== null }),
      (error) => done({ error: String(error) }));`);
}

async function readDeviceId(dataDir) {
  const rows = await readRows(
    databaseFile(dataDir),
    "SELECT value_json FROM meta WHERE key = 'deviceId'",
  );
  return rows.map(([value]) => value);
}

describe('a first start', { timeout: 360_000 }, () => {
  test('with an empty data folder opens the sync settings and stores one device id', async (t) => {
    const data = await makeDataHome();
    t.after(data.remove);

    const first = await launchAppOn(data);
    t.after(() => first.close());
    // The overlay comes 350 ms after the status line is set; the bound here only guards a hang.
    assert.deepEqual(await waitForSettings(first.session), {
      settingsShown: true,
      syncLabel: needsServer,
      syncState: 'error',
      editorStatus: needsServer,
    });
    // WebKit also refuses registration for our scheme; this holds the page to "none" regardless.
    assert.deepEqual(await serviceWorkers(first.session), { registrations: 0, controlled: false });
    const stored = await readDeviceId(data.dataDir);
    assert.equal(stored.length, 1);
    assert.match(stored[0], uuidJson);
    await first.close();

    const second = await launchAppOn(data);
    t.after(() => second.close());
    await waitForSettings(second.session);
    assert.deepEqual(await readDeviceId(data.dataDir), stored, 'a later start keeps the device id');
  });
});

describe('a stored note whose time a Date cannot hold', { timeout: 360_000 }, () => {
  test('is listed without a time, and the app starts as usual', async (t) => {
    const data = await makeDataHome();
    t.after(data.remove);
    const first = await launchAppOn(data);
    t.after(() => first.close());
    await waitForSettings(first.session);
    await first.close();
    // As a sync from a server that sent the time as given would have stored it.
    await runScript(
      databaseFile(data.dataDir),
      `INSERT INTO notes (id, body, created_at, updated_at) VALUES ('far', '很远的笔记', 1, 9000000000000000);
       INSERT INTO notes (id, body, created_at, updated_at) VALUES ('near', '近的笔记', 1, 1760000000000);`,
    );

    const second = await launchAppOn(data);
    t.after(() => second.close());
    const listed = await waitFor(
      () =>
        second.session.executeScript(`
          const far = document.querySelector('.note-card[data-note-id="far"] time');
          const near = document.querySelector('.note-card[data-note-id="near"] time');
          if (!far || !near) return null;
          return {
            far: [far.textContent, far.dateTime],
            nearShown: near.textContent !== '' && near.dateTime !== '',
            panelHidden: document.getElementById('startup-error').hidden,
          };`),
      { what: 'both notes in the list' },
    );
    assert.deepEqual(listed, { far: ['', ''], nearShown: true, panelHidden: true });
  });
});

/** The panel, its texts, and whether everything outside it is shut. */
function readPanel(session) {
  return session.executeScript(`
    const panel = document.getElementById('startup-error');
    const text = (id) => document.getElementById(id).textContent;
    const outside = Array.from(document.body.children).filter((child) => child !== panel);
    const box = panel.getBoundingClientRect();
    return {
      shown: !panel.hidden && getComputedStyle(panel).display !== 'none',
      coversWindow: box.left <= 0 && box.top <= 0 && box.right >= innerWidth && box.bottom >= innerHeight,
      focused: document.activeElement === panel,
      title: text('startup-error-title'),
      reason: text('startup-error-reason'),
      safety: text('startup-error-safety'),
      next: text('startup-error-next'),
      code: text('startup-error-code'),
      syncLabel: text('sync-label'),
      notInert: outside.filter((child) => !child.inert || child.getAttribute('aria-hidden') !== 'true')
        .map((child) => child.id || child.className),
      enabledControls: outside
        .flatMap((child) => Array.from(child.querySelectorAll('button, input, textarea, select')))
        .filter((control) => !control.disabled)
        .map((control) => control.id || control.className),
      openDialogs: Array.from(document.querySelectorAll('dialog[open]')).map((dialog) => dialog.id),
    };`);
}

async function clickThenType(session, selector, text) {
  await pointerClick(session, selector);
  await typeKeys(session, text);
}

const failures = [
  {
    name: 'a database whose second migration fails',
    prepare: (data) =>
      writeEarlierRelease(data.dataDir, 'ALTER TABLE notes ADD COLUMN synced_body TEXT;'),
    code: 'TW-STARTUP-MIGRATION',
    reason: '本机数据的版本检查未通过，可能与当前安装包不兼容。',
    loadError: /^while executing migration 2: duplicate column name: synced_body \(SQLITE_ERROR\)$/,
    async untouched(data) {
      assert.deepEqual(await appliedVersions(data.dataDir), [1]);
      assert.deepEqual(await keptNotes(data.dataDir), [['kept', '旧笔记']]);
    },
  },
  {
    name: 'a database that another process holds under an exclusive lock',
    async prepare(data, t) {
      await writeEarlierRelease(data.dataDir);
      const lock = await holdExclusiveLock(databaseFile(data.dataDir));
      t.after(() => lock.release());
      return lock;
    },
    code: 'TW-STARTUP-BUSY',
    reason: '本机笔记存储暂时被占用，请先退出其他Tarnwick窗口。',
    loadError: /^database is locked \(SQLITE_BUSY\)$/,
    // Once the other process lets go, reloading the page starts normally on the same file.
    async untouched(data, lock, session) {
      await lock.release();
      await session.navigate(await session.currentUrl());
      await waitForPage(session);
      assert.equal((await waitForSettings(session)).syncLabel, needsServer);
      assert.deepEqual(await appliedVersions(data.dataDir), [1, 2, 3, 4, 5]);
      assert.deepEqual(await keptNotes(data.dataDir), [['kept', '旧笔记']]);
    },
  },
  {
    name: 'a data folder the process cannot write',
    async prepare(data) {
      // The web view's and the file cache's folders exist and stay writable, so the window
      // opens; only the database cannot be created.
      for (const folder of ['webview', 'native-media']) {
        await mkdir(join(data.dataDir, folder), { recursive: true, mode: 0o700 });
      }
      await chmod(data.dataDir, 0o500);
    },
    launch: { fileModes: 'enforced' },
    code: 'TW-STARTUP-ACCESS',
    reason: '当前无法访问本机笔记存储，请检查设备或浏览器的存储权限。',
    loadError: /^unable to open database file \(SQLITE_CANTOPEN, os error 13: Permission denied\)$/,
    async untouched(data) {
      assert.equal(existsSync(databaseFile(data.dataDir)), false);
      assert.deepEqual((await readdir(data.dataDir)).sort(), ['native-media', 'webview']);
    },
  },
];

describe('a start-up that cannot open the database', { timeout: 540_000 }, () => {
  for (const failure of failures) {
    test(`${failure.name} shows ${failure.code} and shuts the page`, async (t) => {
      const data = await makeDataHome();
      t.after(data.remove);
      const prepared = await failure.prepare(data, t);
      const app = await launchAppOn(data, failure.launch);
      t.after(() => app.close());
      const { session } = app;

      await waitFor(async () => (await readPanel(session)).shown, {
        what: 'the start-up panel',
        timeoutMs: 30_000,
      });
      assert.deepEqual(await readPanel(session), {
        shown: true,
        coversWindow: true,
        focused: true,
        title: panelTitle,
        reason: failure.reason,
        safety: panelSafety,
        next: shellNextStep,
        code: failure.code,
        syncLabel: startupFailed,
        notInert: [],
        enabledControls: [],
        openDialogs: [],
      });

      // A person clicking the settings button or typing into the search field gets nowhere.
      await clickThenType(session, '#settings-button', 'x');
      await clickThenType(session, '#search', 'abc');
      assert.deepEqual(
        await session.executeScript(
          `return { settingsHidden: ${settingsHidden},
                    search: document.getElementById('search').value,
                    focused: document.activeElement === document.getElementById('startup-error') };`,
        ),
        { settingsHidden: true, search: '', focused: true },
      );

      // The load fails again the same way, so the panel reflects this fixture's failure.
      const again = await invoke(session, 'plugin:sql|load', { db: database });
      assert.equal(again.ok, false);
      assert.match(again.error, failure.loadError);

      await failure.untouched(data, prepared, session);
    });
  }
});

describe('closing the window', { timeout: 360_000 }, () => {
  test('100 ms after typing keeps the typed text for the next start', async (t) => {
    const data = await makeDataHome();
    t.after(data.remove);
    const first = await launchAppOn(data);
    t.after(() => first.close());
    const { session } = first;

    await waitForSettings(session);
    await pointerClick(session, '#close-settings');
    await waitFor(() => session.executeScript(`return ${settingsHidden}`), {
      what: 'the settings to close',
    });
    await pointerClick(session, '#new-note');
    await waitFor(() => session.executeScript("return document.activeElement?.id === 'editor'"), {
      what: 'the editor of the new note',
    });
    const [window] = await waitFor(
      async () => {
        const found = await windowsTitled('Tarnwick');
        return found.length === 1 ? found : null;
      },
      { what: 'the window' },
    );
    // Readied first, so the close goes out 100 ms after the last key, well inside the save delay.
    const closer = await armWindowClose(window);
    t.after(() => closer.dispose());

    const text = '关窗前写下的字 kept';
    await typeKeys(session, text);
    await delay(100);
    await closer.close();
    await waitFor(async () => (await windowsTitled('Tarnwick')).length === 0, {
      what: 'the window to close',
    });
    await first.close();

    const second = await launchAppOn(data);
    t.after(() => second.close());
    await waitFor(
      () =>
        second.session.executeScript(
          "return document.getElementById('editor').value === arguments[0]",
          [text],
        ),
      { what: 'the typed text in the editor after the restart' },
    );
    assert.deepEqual(await readRows(databaseFile(data.dataDir), 'SELECT body FROM notes'), [
      [text],
    ]);
  });
});
