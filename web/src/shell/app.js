// Application information from the shell.

import { invoke } from './core.js';

/** The program's version, e.g. "0.9.14". @returns {Promise<string>} */
export function getVersion() {
  return invoke('plugin:app|version');
}
