// Ends or restarts the program. This window holds no grant for either, so the shell refuses them;
// callers handle the rejection.

import { invoke } from './core.js';

/** @param {number} [code] @returns {Promise<void>} */
export async function exit(code = 0) {
  await invoke('plugin:process|exit', { code });
}

/** @returns {Promise<void>} */
export async function relaunch() {
  await invoke('plugin:process|restart', {});
}
