// The clipboard the page's copies go to. Inside the desktop shell the shell writes it: the web
// view lets a page write the clipboard itself only while a click is being handled, and our copies
// come after waits for storage.

import { isInsideShell, shellBridge } from './core.js';

/**
 * The shell's clipboard when its bridge offers one, else the browser's.
 * @param {Navigator} navigator
 * @returns {{writeText: (text: string) => Promise<void>} | undefined}
 */
export function pageClipboard(navigator) {
  return (isInsideShell() && shellBridge().clipboard) || navigator.clipboard;
}
