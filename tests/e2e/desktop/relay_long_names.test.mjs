// A user of the desktop app registers a recording folder whose name is 180 characters of one
// word, holding a recording named as long, and receives a relay file named as long: the folder's
// row, the history chooser and the file's card cut or wrap the names (the whole name in a title),
// and every control of the dialog stays inside it at the normal width and at the window's
// narrowest. The folder dialog is scripted.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm, utimes, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { createTransferClient } from '../../../web/src/relay/transfer_client.js';
import { startTestServer } from '../../server/test_server.mjs';
import { measureUtilityDialogScript } from '../../support/dialog_bounds.mjs';
import { choose } from '../../support/dialog_script.mjs';
import { sealFile, uploadSealed } from '../../web/relay/support/relay_fixture.mjs';
import { startConfiguredDevice } from './support/relay_device.mjs';
import { waitFor } from './support/webdriver.mjs';

const TOKEN = 'relay-token';
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const FOLDER_NAME = `Meeting-recordings-${'f'.repeat(161)}`;
const RECORDING_NAME = `Weekly-sync-${'r'.repeat(164)}.m4a`;
const FILE_NAME = `Quarterly-board-minutes-${'x'.repeat(152)}.pdf`;
// The dialog's full width, and the app's narrowest window (it is never made smaller), where the
// dialog is narrower than that.
const WIDTHS = [1280, 780];

let server;
let app;
let dir;
let config;
before(async () => {
  dir = await mkdtemp(join(tmpdir(), 'tarnwick-long-names-'));
  server = await startTestServer({ tokens: [TOKEN] });
  config = { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY };
  app = await startConfiguredDevice(config);
});
after(async () => {
  await app?.close();
  await server?.close();
  await rm(dir, { recursive: true, force: true });
});

async function resizeWindow(width) {
  await app.session.setWindowRect({ width, height: 900 });
  await waitFor(
    async () => (await app.session.executeScript('return innerWidth;')) === width,
    { what: `the window ${width} px wide` },
  );
}

/** Checks the dialog at each width: nothing outside it, the body no wider than its box. */
async function checkBoundsAtEachWidth(tab) {
  for (const width of WIDTHS) {
    await resizeWindow(width);
    const { dialogWidth, bodyOverflow, outside } =
      await app.session.executeScript(measureUtilityDialogScript);
    const label = `the ${tab} tab, ${width} px wide (dialog ${dialogWidth} px)`;
    if (width === WIDTHS[0]) assert.equal(dialogWidth, 800, label);
    else assert.ok(dialogWidth < 800, label);
    assert.deepEqual({ bodyOverflow, outside }, { bodyOverflow: 0, outside: [] }, label);
  }
}

test('long names stay inside the recording section and the file cards', { timeout: 300_000 }, async () => {
  assert.deepEqual(
    [FOLDER_NAME, RECORDING_NAME, FILE_NAME].map((name) => name.length),
    [180, 180, 180],
  );
  const folder = join(dir, FOLDER_NAME);
  await mkdir(folder);
  await writeFile(join(folder, RECORDING_NAME), Buffer.from('monday '.repeat(3000)));
  const anHourAgo = new Date(Date.now() - 3_600_000);
  await utimes(join(folder, RECORDING_NAME), anHourAgo, anHourAgo);
  const sealed = await sealFile(new Uint8Array(4096).fill(3), { name: FILE_NAME });
  await uploadSealed(createTransferClient({ config }).request, sealed);
  await resizeWindow(WIDTHS[0]);

  await app.open('#open-recordings');
  await waitFor(
    () =>
      app.session.executeScript(
        "const root = document.getElementById('recording-sources'); return !root.closest('[hidden]');",
      ),
    { what: 'the recording sources' },
  );
  app.dialogs.queue(choose(folder));
  await app.click('#add-recording-source');
  const names = await waitFor(
    () =>
      app.session.executeScript(`
        const root = document.getElementById('recording-sources');
        if (!root.querySelector('.recording-history-group h4')) return null;
        return {
          row: root.querySelector('.recording-source-name').title,
          choice: root.querySelector('.recording-history-choices label span').title,
        };`),
    { timeoutMs: 60_000, what: 'the history chooser' },
  );
  assert.deepEqual(names, { row: FOLDER_NAME, choice: RECORDING_NAME });
  await checkBoundsAtEachWidth('recording');

  await resizeWindow(WIDTHS[0]);
  await app.click('[data-utility-view="transfer"]');
  const cardTitle = await waitFor(
    () =>
      app.session.executeScript(
        `const card = document.querySelector('article[data-transfer-id="' + arguments[0] + '"]');
         return (card && card.querySelector('button') && card.querySelector('h4').title) || null;`,
        [sealed.shape.id],
      ),
    { timeoutMs: 60_000, what: 'the card of the long-named file' },
  );
  assert.equal(cardTitle, FILE_NAME);
  await checkBoundsAtEachWidth('transfer');
});
