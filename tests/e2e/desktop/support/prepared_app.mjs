// Starts the app on a data folder the test prepared (launchApp makes a fresh one and removes it).
import { binary, waitForPage } from './app.mjs';
import { Session, startDriver } from './webdriver.mjs';

// We run as root, which passes every permission bit; without these two capabilities the app
// meets file modes as any user does (same uid, so the owner bits decide).
const OWNER_BITS_ONLY = ['/usr/bin/setpriv', '--bounding-set=-dac_override,-dac_read_search', '--'];

/**
 * @param {{home: string, dataDir: string}} data from makeDataHome; the caller removes it
 * @param {{env?: object, fileModes?: 'bypassed' | 'enforced'}} [options]
 */
export async function launchAppOn(data, { env = {}, fileModes = 'bypassed' } = {}) {
  const driver = await startDriver({ env: { XDG_DATA_HOME: data.home, ...env } });
  const command = fileModes === 'enforced' ? [...OWNER_BITS_ONLY, binary] : [binary];
  const [program, ...args] = [...command, '--automation'];
  let session;
  try {
    session = await Session.create(driver.url, { binary: program, args });
    await waitForPage(session);
  } catch (error) {
    await session?.delete().catch(() => {});
    await driver.stop();
    throw error;
  }
  return {
    session,
    driver,
    async close() {
      await session.delete().catch(() => {});
      await driver.stop();
    },
  };
}
