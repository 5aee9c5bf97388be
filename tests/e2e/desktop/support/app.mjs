// Starts the desktop app (a test build) under WebKitWebDriver with a data folder of its own.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Session, startDriver, waitFor } from './webdriver.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../../..');

export const buildDir = resolve(process.env.TARNWICK_BUILD_DIR ?? join(repo, 'build'));
export const binary = process.env.TARNWICK_BINARY ?? join(buildDir, 'src', 'tarnwick');
export const bundleId = process.env.TARNWICK_BUNDLE_ID ?? 'app.tarnwick.notes';
export const pageOrigin = 'tarnwick://localhost';

/** A fresh XDG_DATA_HOME; the app's data folder is `<home>/<bundle id>`. */
export async function makeDataHome() {
  const home = await mkdtemp(join(tmpdir(), 'tarnwick-e2e-'));
  return {
    home,
    dataDir: join(home, bundleId),
    // A test may remove the folder while its app still writes there (hooks run in the order they
    // were added); a retry lets the removal finish instead of failing the hook that must go on to
    // stop the app.
    remove: () => rm(home, { recursive: true, force: true, maxRetries: 10 }),
  };
}

/**
 * Launches the app through a WebDriver session and waits until the page is loaded and the
 * bridge is there.
 */
export async function launchApp({ env = {} } = {}) {
  const data = await makeDataHome();
  const driver = await startDriver({ env: { XDG_DATA_HOME: data.home, ...env } });
  let session;
  try {
    session = await Session.create(driver.url, { binary, args: ['--automation'] });
    await waitForPage(session);
  } catch (error) {
    await driver.stop();
    await data.remove();
    throw error;
  }
  return {
    session,
    driver,
    data,
    async close() {
      await session.delete().catch(() => {});
      await driver.stop();
      await data.remove();
    },
  };
}

export function waitForPage(session) {
  return waitFor(
    () =>
      session.executeScript(
        "return document.readyState === 'complete' && typeof globalThis.__TARNWICK_SHELL__ === 'object';",
      ),
    { what: 'the page and its bridge' },
  );
}

/** Calls the bridge's invoke in the page; answers {ok, value} or {ok: false, error, type}. */
export function invoke(session, command, args) {
  return session.executeAsyncScript(
    `const [command, args, done] = arguments;
     globalThis.__TARNWICK_SHELL__.invoke(command, args).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, error, type: typeof error }),
     );`,
    [command, args ?? {}],
  );
}
