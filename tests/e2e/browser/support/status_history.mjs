// The relay dialog's status history (see tests/support/status_history.mjs) in a Playwright page.

import {
  startStatusHistory,
  statusHistory,
  statusShown,
} from '../../../support/status_history.mjs';

/**
 * Starts the status line's history afresh, before the action whose text the test awaits; a
 * reloaded page needs it started again.
 * @param {import('playwright-core').Page} page
 */
export async function watchStatus(page) {
  await page.evaluate(startStatusHistory);
  const texts = () => page.evaluate(statusHistory);
  return {
    texts,
    /** Waits until the line has shown `text` since the watch began, even if it shows another now. */
    async shown(text, { timeout } = {}) {
      try {
        await page.waitForFunction(statusShown, text, { timeout });
      } catch (error) {
        const seen = JSON.stringify(await texts().catch(() => []));
        const message = `the status line never showed "${text}"; it showed ${seen}`;
        throw new Error(message, { cause: error });
      }
    },
  };
}
