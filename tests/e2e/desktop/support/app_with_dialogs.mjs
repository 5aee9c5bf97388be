// The desktop app with scripted file dialogs and its database loaded, for tests of what the page
// stages in the native file cache and saves through the save dialog.

import { readFile, readdir, rm, stat, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

import { startDialogScript } from '../../../support/dialog_script.mjs';
import { launchApp } from './app.mjs';
import { loadDatabase } from './sync_device.mjs';

export async function launchAppWithDialogs() {
  const dialogs = await startDialogScript();
  let app;
  try {
    app = await launchApp({ env: { TARNWICK_TEST_DIALOGS: dialogs.socketPath } });
    await loadDatabase(app.session);
  } catch (error) {
    await app?.close();
    await dialogs.close();
    throw error;
  }
  const media = join(app.data.dataDir, 'native-media');
  const staged = async () => (await readdir(media).catch(() => [])).filter((name) => /^[0-9a-f-]{36}\./.test(name));
  return {
    app,
    dialogs,
    media,
    staged,
    /**
     * Once a save dialog is held open, gives the file staged for it a relay pin, so that its
     * discard fails; answers the function that takes the pin away.
     */
    pinHeldFile: async () => {
      await dialogs.held();
      const [bin] = (await staged()).filter((name) => name.endsWith('.bin'));
      const pin = join(media, bin.replace(/\.bin$/, '.upload-pin.json'));
      await writeFile(pin, '{}');
      return () => rm(pin);
    },
    close: async () => {
      await app.close();
      await dialogs.close();
    },
  };
}

/**
 * The mode of `path` and the mode the user's own programs give a new file (0666 less the umask
 * this test runs under, which the app inherits through the driver), both in octal.
 */
export async function userFileModes(path) {
  const status = await readFile('/proc/self/status', 'utf8');
  const umask = parseInt(/^Umask:\s*([0-7]+)$/m.exec(status)[1], 8);
  const actual = (await stat(path)).mode & 0o777;
  return [actual.toString(8), (0o666 & ~umask).toString(8)];
}
