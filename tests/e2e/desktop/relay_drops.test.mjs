// A user with a sync configuration drags files from another program onto the desktop app, with
// real pointer events, against the loopback relay: a folder of three files becomes one packed
// upload, listed and uploaded; a drop while the settings are open is refused with a text that
// asks to drop again, and is still not imported after the settings are closed and the dialog
// has looked at the queued drops again.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { startTestServer } from '../../server/test_server.mjs';
import { invoke } from './support/app.mjs';
import { pointerClick } from './support/page_input.mjs';
import { startConfiguredDevice } from './support/relay_device.mjs';
import { waitFor } from './support/webdriver.mjs';
import { buildDragSource, dragOntoWindow, haveTools } from './support/x11.mjs';

const TOKEN = 'relay-token';
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const DROP_WHILE_BUSY = '请在Tarnwick就绪、关闭弹窗后重新拖入文件，以确认上传到当前同步空间。';

// Every text the toast shows, in order.
const RECORD_TOASTS = `
  window.__toasts = [];
  const toast = document.getElementById('toast');
  new MutationObserver(() => window.__toasts.push(toast.textContent))
    .observe(toast, { childList: true, characterData: true, subtree: true });`;

describe('files dropped into the relay in the desktop app', { timeout: 600_000 }, () => {
  let server;
  let dir;
  let trace;
  let program;
  let device;
  let skip = null;
  before(async () => {
    if (!(await haveTools([['xdotool', 'version'], ['cc', '--version']]))) {
      skip = 'xdotool or cc is not installed';
      return;
    }
    dir = await mkdtemp(join(tmpdir(), 'tarnwick-relay-drops-'));
    trace = join(dir, 'commands.txt');
    program = await buildDragSource(dir);
    server = await startTestServer({ tokens: [TOKEN] });
    device = await startConfiguredDevice(
      { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY },
      { env: { TARNWICK_TEST_COMMAND_TRACE: trace } },
    );
    await device.session.executeScript(RECORD_TOASTS);
  });
  after(async () => {
    await device?.close();
    await server?.close();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  const sent = async (command) =>
    (await readFile(trace, 'utf8').catch(() => '')).split('\n').filter((line) => line === command)
      .length;

  test('a folder of three files becomes one packed upload', async (t) => {
    if (skip) return t.skip(skip);
    const folder = join(dir, 'Trip');
    await mkdir(join(folder, 'days'), { recursive: true });
    await writeFile(join(folder, 'plan.txt'), 'day one, day two');
    await writeFile(join(folder, 'days', 'one.txt'), 'the first day');
    await writeFile(join(folder, 'days', 'two.txt'), 'the second day');

    const source = await dragOntoWindow(device.session, program, [pathToFileURL(folder).href]);
    t.after(() => source.stop());
    const record = await waitFor(
      async () =>
        (await device.records()).find(
          (r) => r.metadata?.name === 'Trip.zip' && r.localState === 'uploaded',
        ),
      { timeoutMs: 120_000, intervalMs: 500, what: 'the dropped folder uploaded' },
    );
    assert.deepEqual(record.metadata.folder, {
      version: 1,
      name: 'Trip',
      entryCount: 5,
      fileCount: 3,
      directoryCount: 2,
    });
    assert.equal((await device.records()).length, 1, 'one record for the one dropped folder');
    assert.equal(await sent('native_drop_import'), 1);
    const completed = server.requestsTo(`/api/transfers/${record.id}/complete`, 'POST');
    assert.ok(completed.some((entry) => entry.status < 300), 'the relay has the whole file');
    assert.equal(
      await device.session.executeScript("return document.getElementById('utility-dialog').open;"),
      true,
      'the dialog opened to show where the files went',
    );
    await waitFor(() => device.showsCard(record.id, 'Trip.zip'), { what: 'the card of the dropped folder' });
    await device.session.executeScript("document.getElementById('close-utility').click();");
  });

  test('a drop while the settings are open is refused and never imported', async (t) => {
    if (skip) return t.skip(skip);
    const file = join(dir, 'later.txt');
    await writeFile(file, 'not now');
    const importsBefore = await sent('native_drop_import');
    await pointerClick(device.session, '#settings-button');
    const settingsHidden = "return document.getElementById('settings-overlay').hidden;";
    await waitFor(async () => !(await device.session.executeScript(settingsHidden)), {
      what: 'the settings to open',
    });

    const source = await dragOntoWindow(device.session, program, [pathToFileURL(file).href]);
    t.after(() => source.stop());
    await waitFor(
      async () =>
        (await device.session.executeScript('return window.__toasts;')).includes(DROP_WHILE_BUSY),
      { timeoutMs: 60_000, what: 'the refusal of the drop' },
    );
    const queued = await invoke(device.session, 'native_drop_peek', {});
    assert.equal(queued.value?.length, 1, JSON.stringify(queued));

    await pointerClick(device.session, '#close-settings');
    await waitFor(async () => device.session.executeScript(settingsHidden), {
      what: 'the settings to close',
    });
    // Three more peeks sent: the dialog has looked at the queued drop at least twice since.
    const peeks = await sent('native_drop_peek');
    await waitFor(async () => (await sent('native_drop_peek')) >= peeks + 3, {
      timeoutMs: 60_000,
      intervalMs: 500,
      what: 'two more looks at the queued drops',
    });
    assert.equal(await sent('native_drop_import'), importsBefore, 'the drop was not claimed');
    assert.equal(
      (await device.records()).some((r) => r.metadata?.name === 'later.txt'),
      false,
    );
    const still = await invoke(device.session, 'native_drop_peek', {});
    assert.deepEqual(
      still.value.map((ticket) => ticket.dropId),
      queued.value.map((ticket) => ticket.dropId),
      'the ticket is left to expire',
    );
  });
});
