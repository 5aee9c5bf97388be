// A user of the browser edition receives a file whose name is 180 characters of one word: its
// card cuts the name to one line with the whole name in its title, and every control of the
// relay dialog stays inside it, at the normal width and in the single pane.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { createTransferClient } from '../../../web/src/relay/transfer_client.js';
import { startTestServer } from '../../server/test_server.mjs';
import { measureUtilityDialog } from '../../support/dialog_bounds.mjs';
import { sealFile, uploadSealed } from '../../web/relay/support/relay_fixture.mjs';
import { launchChromium } from './support/chromium.mjs';
import { openAppWithMeta } from './support/page_database.mjs';
import { startStaticServer } from './support/static_server.mjs';

const TOKEN = 'relay-token';
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const BLANK = '<!doctype html><link rel="icon" href="data:,"><title>blank</title>';
const LONG_NAME = `Quarterly-board-minutes-${'x'.repeat(152)}.pdf`;

let site;
let server;
let profile;
before(async () => {
  site = await startStaticServer(undefined, { pages: { '/blank': BLANK } });
  server = await startTestServer({ tokens: [TOKEN] });
  profile = await launchChromium();
});
after(async () => {
  await profile?.close();
  await server?.close();
  site?.close();
});

test('a 180-character file name keeps the card and the dialog inside their width', async () => {
  assert.equal(LONG_NAME.length, 180);
  const config = { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY };
  const sealed = await sealFile(new Uint8Array(4096).fill(3), { name: LONG_NAME });
  await uploadSealed(createTransferClient({ config }).request, sealed);

  const page = await profile.context.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  await openAppWithMeta(page, site.origin, { deviceId: 'device-a', ...config });
  await page.click('#open-transfers');
  const card = page.locator(`#transfer-list article[data-transfer-id="${sealed.shape.id}"]`);
  await card.locator('button').first().waitFor();
  assert.equal(await card.locator('h4').getAttribute('title'), LONG_NAME);
  assert.equal(await card.locator('h4').textContent(), LONG_NAME);

  for (const [width, dialogWidth] of [
    [1280, 800],
    [360, 360],
  ]) {
    await page.setViewportSize({ width, height: 900 });
    const seen = await page.evaluate(measureUtilityDialog);
    assert.deepEqual(seen, { dialogWidth, bodyOverflow: 0, outside: [] }, `${width} px wide`);
    const cut = await card
      .locator('h4')
      .evaluate((title) => title.scrollWidth > title.clientWidth && title.clientWidth > 0);
    assert.ok(cut, `the name is cut to the card at ${width} px`);
  }
});
