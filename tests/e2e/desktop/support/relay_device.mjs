// One device of the relay dialog's desktop checks: the app on its own data folder with scripted
// file dialogs and a sync configuration stored, started again so it starts with it; its transfer
// records, its native file cache, and every text the dialog's status line showed.

import { readdir } from 'node:fs/promises';
import { join } from 'node:path';

import { startDialogScript } from '../../../support/dialog_script.mjs';
import { makeDataHome } from './app.mjs';
import { closeFirstStartSettings, pointerClick } from './page_input.mjs';
import { configureSync, launchAppIn, loadDatabase, reloadPage, select } from './sync_device.mjs';
import { waitFor } from './webdriver.mjs';

/**
 * One device: the app on its own data folder with scripted dialogs and the configuration.
 * @param {{serverUrl: string, serverToken: string, vaultKey: string}} config
 * @param {{env?: Record<string, string>}} [options] more of the app's environment
 */
export async function startConfiguredDevice({ serverUrl, serverToken, vaultKey }, { env = {} } = {}) {
  const data = await makeDataHome();
  const dialogs = await startDialogScript();
  const device = await launchAppIn(data.home, {
    env: { TARNWICK_TEST_DIALOGS: dialogs.socketPath, ...env },
  });
  const { session } = device;
  await closeFirstStartSettings(session);
  await loadDatabase(session);
  await configureSync(session, { serverUrl, serverToken, vaultKey });
  // Started again with the configuration stored, as after saving the settings and a restart.
  await reloadPage(session);
  await loadDatabase(session);
  // Every text the dialog's status line shows, in order, so a later text cannot hide one.
  await session.executeScript(`
    window.__statusTexts = [];
    const status = document.getElementById('utility-status');
    new MutationObserver(() => window.__statusTexts.push(status.textContent))
      .observe(status, { childList: true, characterData: true, subtree: true });`);
  const media = join(data.dataDir, 'native-media');
  return {
    session,
    dialogs,
    media,
    cached: async () => (await readdir(media).catch(() => [])).sort(),
    statusTexts: () => session.executeScript('return window.__statusTexts;'),
    records: async () =>
      (await select(session, 'SELECT record_json AS recordJson FROM transfer_records')).map(
        (row) => JSON.parse(row.recordJson),
      ),
    /** Whether the list shows the record's card with `name` on it. */
    showsCard: (id, name) =>
      session.executeScript(
        `const card = document.querySelector('article[data-transfer-id="' + arguments[0] + '"]');
         return Boolean(card && card.textContent.includes(arguments[1]));`,
        [id, name],
      ),
    async click(selector) {
      await session.executeScript(
        "document.querySelector(arguments[0]).scrollIntoView({ block: 'center' });",
        [selector],
      );
      await pointerClick(session, selector);
    },
    /** Opens the dialog by its entry, pressing again while the page is still starting. */
    async open(selector) {
      await waitFor(
        async () => {
          const open = await session.executeScript(
            "return document.getElementById('utility-dialog').open;",
          );
          if (!open) await pointerClick(session, selector);
          return open;
        },
        { what: `the dialog opened by ${selector}`, intervalMs: 500 },
      );
    },
    async close() {
      await device.stop();
      await dialogs.close();
      await data.remove();
    },
  };
}
