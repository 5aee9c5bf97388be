// The settings' update card as a new user meets it in the desktop app: the running version, the
// desktop status text and a download-page button that asks the system's opener for the maker's
// site alone, and a command channel that never carries an update or Markdown folder command.
import assert from 'node:assert/strict';
import { accessSync, constants } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

// The app below runs with a PATH that holds no launcher; the driver is found before that.
process.env.TARNWICK_WEBDRIVER ??= (process.env.PATH ?? '')
  .split(delimiter)
  .map((dir) => join(dir, 'WebKitWebDriver'))
  .find((file) => {
    try {
      accessSync(file, constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
const { launchApp } = await import('./support/app.mjs');
const { pointerClick, typeKeys } = await import('./support/page_input.mjs');
const { waitFor } = await import('./support/webdriver.mjs');

const SITE_ORIGIN = 'https://tarnwick.example';
const WINDOWS_STATUS = 'Windows 暂不支持应用内自动更新，请前往官方下载页面手动安装。';
const USE_MS = 60_000;
const USE_ROUNDS = 200;

const readLines = (file) =>
  readFile(file, 'utf8').then(
    (text) => text.split('\n').filter(Boolean),
    () => [],
  );

// A folder for PATH whose xdg-open records each address it is asked to open, or none at all.
async function makeOpenerDir({ withOpener }) {
  const dir = await mkdtemp(join(tmpdir(), 'tarnwick-update-'));
  const log = join(dir, 'opened.txt');
  if (withOpener) {
    await writeFile(
      join(dir, 'xdg-open'),
      `#!/bin/sh\nfor address in "$@"; do printf '%s\\n' "$address" >> '${log}'; done\n`,
      { mode: 0o755 },
    );
  }
  return {
    dir,
    trace: join(dir, 'commands.txt'),
    opened: () => readLines(log),
    remove: () => rm(dir, { recursive: true, force: true }),
  };
}

const card = (session) =>
  session.executeScript(`
    const byId = (id) => document.getElementById(id);
    return {
      settingsOpen: !byId('settings-overlay').hidden,
      version: byId('current-version').textContent,
      button: byId('check-update').textContent,
      buttonShown: !byId('check-update').hidden && !byId('check-update').disabled,
      status: byId('update-status').textContent,
      automaticRowHidden: byId('automatic-updates-row').hidden,
      cancelHidden: byId('cancel-update-wait').hidden,
      noticeHidden: byId('update-notice').hidden,
      markdownCardHidden: byId('markdown-vault-card').hidden,
      toast: byId('toast').classList.contains('is-visible') ? byId('toast').textContent : null,
    };`);

// The card lies below the sync fields: scrolled into view, and clicked once the settings'
// opening animation has ended (a click on the moving card is lost).
async function clickInSettings(session, selector) {
  await waitFor(
    () =>
      session.executeScript(
        `document.querySelector(arguments[0]).scrollIntoView({ block: 'center', behavior: 'instant' });
         return document.getElementById('settings-overlay').getAnimations({ subtree: true }).length === 0;`,
        [selector],
      ),
    { what: 'the settings to stand still' },
  );
  await pointerClick(session, selector);
}

// A first start opens the settings by itself; later the settings button does.
async function openSettings(session, { click = true } = {}) {
  if (click) await pointerClick(session, '#settings-button');
  return waitFor(
    async () => {
      const shown = await card(session);
      return shown.settingsOpen && shown.version === 'v0.9.14' && shown;
    },
    { what: 'the settings with the running version' },
  );
}

async function closeSettings(session) {
  await pointerClick(session, '#close-settings');
  await waitFor(() => session.executeScript("return document.getElementById('settings-overlay').hidden"), {
    what: 'the settings to close',
  });
}

describe('the update card in the desktop app', { timeout: 300_000 }, () => {
  let app;
  let folder;
  before(async () => {
    folder = await makeOpenerDir({ withOpener: true });
    app = await launchApp({
      env: { PATH: `${folder.dir}:${process.env.PATH}`, TARNWICK_TEST_COMMAND_TRACE: folder.trace },
    });
  });
  after(async () => {
    await app?.close();
    await folder?.remove();
  });

  test('a new user sees the version, the desktop text and the download-page button', async () => {
    const shown = await openSettings(app.session, { click: false });
    assert.deepEqual(shown, {
      settingsOpen: true,
      version: 'v0.9.14',
      button: '前往下载页面',
      buttonShown: true,
      status: WINDOWS_STATUS,
      automaticRowHidden: true,
      cancelHidden: true,
      noticeHidden: true,
      markdownCardHidden: true,
      toast: null,
    });
  });

  test('the button asks the opener for the maker’s site origin and nothing else', async () => {
    await clickInSettings(app.session, '#check-update');
    const opened = await waitFor(async () => {
      const lines = await folder.opened();
      return lines.length > 0 && lines;
    }, { what: 'the opener to be asked' });
    assert.deepEqual(opened.map((address) => new URL(address).href), [`${SITE_ORIGIN}/`]);
    assert.equal(new URL(opened[0]).pathname, '/');
    assert.equal((await card(app.session)).toast, null);
  });

  test('a minute of use sends no update and no Markdown folder command', async () => {
    const started = Date.now();
    await closeSettings(app.session);
    await pointerClick(app.session, '#new-note');
    await waitFor(() => app.session.executeScript("return document.activeElement?.id === 'editor'"), {
      what: 'the editor of a new note',
    });
    for (let round = 0; round < USE_ROUNDS && Date.now() - started < USE_MS; round += 1) {
      await pointerClick(app.session, '#editor');
      await typeKeys(app.session, `round ${round} `);
      await openSettings(app.session);
      await closeSettings(app.session);
      await app.session.executeScript("window.dispatchEvent(new Event('online')); return true;");
    }
    const commands = await readLines(folder.trace);
    assert.ok(commands.includes('plugin:app|version'), 'the trace records the page’s commands');
    assert.deepEqual(
      commands.filter((name) => name === 'native_app_update' || name.startsWith('native_markdown_')),
      [],
    );
  });
});

describe('the download page with no launcher on the system', { timeout: 120_000 }, () => {
  let app;
  let folder;
  before(async () => {
    folder = await makeOpenerDir({ withOpener: false });
    // Only an empty folder on PATH: the opener finds no handler to start.
    app = await launchApp({ env: { PATH: folder.dir } });
  });
  after(async () => {
    await app?.close();
    await folder?.remove();
  });

  test('a click tells the user where to download by hand', async () => {
    await openSettings(app.session, { click: false });
    await clickInSettings(app.session, '#check-update');
    const toast = await waitFor(async () => (await card(app.session)).toast, { what: 'the toast' });
    assert.equal(toast, '下载页面暂时无法打开，请在浏览器访问 tarnwick.example。');
  });
});
