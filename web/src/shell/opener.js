// Opens an address with the system's handler; the shell allows only the addresses its grant names.

import { invoke } from './core.js';

/** @param {string} url @returns {Promise<void>} */
export async function openUrl(url) {
  await invoke('plugin:opener|open_url', { url });
}
