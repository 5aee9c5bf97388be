// Closes an X window at a chosen instant: the closer is started and made ready beforehand.
import { execFile, spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { waitFor } from './webdriver.mjs';

const run = promisify(execFile);
const tool = join(dirname(fileURLToPath(import.meta.url)), 'window_closer.py');

/**
 * Ids of the visible top-level windows titled exactly `title` on this display. GTK gives the
 * web view's tooltips the program's name as their title, so only normal windows count.
 */
export async function windowsTitled(title) {
  let ids;
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]);
    ids = stdout.split('\n').filter(Boolean);
  } catch (error) {
    if (error.code === 1) return []; // xdotool found none
    throw error;
  }
  const normal = await Promise.all(ids.map(isNormalWindow));
  return ids.filter((_, index) => normal[index]);
}

/** Waits for the app's one window titled "Tarnwick" and gives it the keyboard focus. */
export async function focusAppWindow() {
  const [window] = await waitFor(
    async () => {
      const found = await windowsTitled('Tarnwick');
      return found.length === 1 ? found : null;
    },
    { what: 'the window' },
  );
  await run('xdotool', ['windowfocus', '--sync', window]);
  return window;
}

async function isNormalWindow(id) {
  try {
    const { stdout } = await run('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE']);
    return stdout.includes('_NET_WM_WINDOW_TYPE_NORMAL');
  } catch {
    return false; // gone meanwhile
  }
}

/** Readies a close of window `id`; `close()` sends it at once and resolves once it went out. */
export async function armWindowClose(id) {
  const child = spawn('python3', [tool, id], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once('close', resolve));
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => String(chunk).includes('armed') && resolve());
    exited.then((code) => reject(new Error(`the window closer exited ${code}: ${stderr}`)));
  });
  return {
    async close() {
      child.stdin.end('close\n');
      const code = await exited;
      if (code !== 0) throw new Error(`the window closer failed: ${stderr}`);
    },
    dispose() {
      if (child.exitCode === null) child.stdin.end();
    },
  };
}
