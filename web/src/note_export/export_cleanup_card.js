// The settings card that offers to discard the export's staged files whose discard failed; shown
// only while some remain.

import { NoteExportText } from './note_exporter.js';

/**
 * @param {object} deps
 * @param {any} deps.state
 * @param {HTMLElement} deps.card
 * @param {HTMLButtonElement} deps.retry
 * @param {{cleanup: () => Promise<unknown>, hasPendingCleanup: () => boolean}} deps.exporter
 * @param {(text: string) => void} deps.showToast
 */
export function createExportCleanupCard({ state, card, retry, exporter, showToast }) {
  const refresh = () => {
    card.hidden = !exporter.hasPendingCleanup();
  };

  retry.addEventListener('click', async () => {
    if (state.updateLocked || state.startupFailed || retry.disabled) return;
    retry.disabled = true;
    state.configurationSaves += 1;
    try {
      await exporter.cleanup();
      showToast(NoteExportText.cleaned);
    } catch {
      showToast(NoteExportText.cleanupFailed);
    } finally {
      retry.disabled = false;
      state.configurationSaves -= 1;
      refresh();
    }
  });

  return { refresh };
}
