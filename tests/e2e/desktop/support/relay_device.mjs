// One device of the relay dialog's desktop checks: the app on its own data folder with scripted
// file dialogs and a sync configuration stored, started again so it starts with it; its transfer
// records, its native file cache, every text the dialog's status line showed, and a restart
// (after a close or a kill -9) on the same data.

import { readdir } from 'node:fs/promises';
import { join } from 'node:path';

import { startDialogScript } from '../../../support/dialog_script.mjs';
import {
  startStatusHistory,
  statusHistory,
  statusShown,
} from '../../../support/status_history.mjs';
import { invoke, makeDataHome } from './app.mjs';
import { closeFirstStartSettings, pointerClick } from './page_input.mjs';
import {
  configureSync,
  execute as executeSql,
  killApp,
  launchAppIn,
  loadDatabase,
  reloadPage,
  select as selectRows,
} from './sync_device.mjs';
import { waitFor } from './webdriver.mjs';

/** Every text the dialog's status line shows from now on, so a later text cannot hide one. */
const watchStatusTexts = (session) => session.executeScript(`(${startStatusHistory})();`);

/**
 * One device: the app on its own data folder with scripted dialogs and the configuration.
 * @param {{serverUrl: string, serverToken: string, vaultKey: string}} config
 * @param {{env?: Record<string, string>}} [options] more of the app's environment
 */
export async function startConfiguredDevice(
  { serverUrl, serverToken, vaultKey },
  { env = {} } = {},
) {
  const data = await makeDataHome();
  const dialogs = await startDialogScript();
  const appEnv = { TARNWICK_TEST_DIALOGS: dialogs.socketPath, ...env };
  let device = await launchAppIn(data.home, { env: appEnv });
  await closeFirstStartSettings(device.session);
  await loadDatabase(device.session);
  await configureSync(device.session, { serverUrl, serverToken, vaultKey });
  // Started again with the configuration stored, as after saving the settings and a restart.
  await reloadPage(device.session);
  await loadDatabase(device.session);
  await watchStatusTexts(device.session);
  const media = join(data.dataDir, 'native-media');
  const select = (query, values) => selectRows(device.session, query, values);
  return {
    get session() {
      return device.session;
    },
    dialogs,
    media,
    /** The app's own process id (its web and network processes are its children). */
    pid: () => device.pid(),
    cached: async () => (await readdir(media).catch(() => [])).sort(),
    /** The status line's texts since the (re)start, or since the last watchStatus(). */
    statusTexts: () => device.session.executeScript(`return (${statusHistory})();`),
    /** Starts the status line's history afresh, before an action whose text a test awaits. */
    watchStatus: () => watchStatusTexts(device.session),
    /** Waits until the status line has shown `text` since the history started. */
    async waitForStatus(text, { timeoutMs, what = `the status text "${text}"` } = {}) {
      const shown = () =>
        device.session.executeScript(`return (${statusShown})(arguments[0]);`, [text]);
      await waitFor(shown, { timeoutMs, what }).catch(async (error) => {
        const seen = await this.statusTexts().catch(() => []);
        throw new Error(`${error.message}; it showed ${JSON.stringify(seen)}`, { cause: error });
      });
    },
    /** The stored rows of the transfer records, as their JSON text. */
    recordRows: () => select('SELECT id, record_json AS recordJson FROM transfer_records'),
    records: async () =>
      (await select('SELECT record_json AS recordJson FROM transfer_records')).map((row) =>
        JSON.parse(row.recordJson),
      ),
    /** Whether the list shows the record's card with `name` on it. */
    showsCard: (id, name) =>
      device.session.executeScript(
        `const card = document.querySelector('article[data-transfer-id="' + arguments[0] + '"]');
         return Boolean(card && card.textContent.includes(arguments[1]));`,
        [id, name],
      ),
    execute: (query, values) => executeSql(device.session, query, values),
    invoke: (command, args) => invoke(device.session, command, args),
    async click(selector) {
      await device.session.executeScript(
        "document.querySelector(arguments[0]).scrollIntoView({ block: 'center' });",
        [selector],
      );
      await pointerClick(device.session, selector);
    },
    /** Opens the dialog by its entry, pressing again while the page is still starting. */
    async open(selector) {
      await waitFor(
        async () => {
          const open = await device.session.executeScript(
            "return document.getElementById('utility-dialog').open;",
          );
          if (!open) await pointerClick(device.session, selector);
          return open;
        },
        { what: `the dialog opened by ${selector}`, intervalMs: 500 },
      );
    },
    /** kill -9 of the app, then the app started again on the same data folder. */
    async killAndRestart() {
      await killApp(await device.pid());
      await device.stop();
      device = await launchAppIn(data.home, { env: appEnv });
      await loadDatabase(device.session);
      await watchStatusTexts(device.session);
    },
    /** The app closed and started again on the same data folder. */
    async restart() {
      await device.stop();
      device = await launchAppIn(data.home, { env: appEnv });
      await loadDatabase(device.session);
      await watchStatusTexts(device.session);
    },
    async close() {
      await device.stop();
      await dialogs.close();
      await data.remove();
    },
  };
}
