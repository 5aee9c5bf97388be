// What every "彻底删除" control calls. The flow is serialised by `trashBusy` and re-checks, after
// each wait, that nothing it relies on moved: the capability generation (a settings save, a
// pairing import or going offline raise it), the update lock, running configuration saves, the
// online flag, and a fingerprint of each chosen note. It flushes the saves, runs one forced sync
// so that what it sends matches the server's latest revision, and then purges in batches of the
// server's size. Whatever happens, the notes are read back from the store at the end.

import { visibleNotes } from '../notes/visible_notes.js';
import { getPurgeCapabilities, purgeNotes } from './purge_client.js';

/** Texts of the permanent-delete flow. */
export const PurgeText = Object.freeze({
  needsCapability: '请联网并确认同步服务支持彻底删除后再操作。',
  selectionChanged: '所选笔记已变化，请刷新后重新选择，未彻底删除。',
  confirmTitle: (count) => `彻底删除 ${count} 篇笔记？`,
  confirmLabel: '彻底删除',
  confirmMessage: (count) =>
    `彻底删除所选 ${count} 篇笔记？这将清除Tarnwick中的正文、回收站副本和云端历史，其他设备同步后也无法恢复。外部 Markdown 原件、笔记图片和另存文件不受影响。此操作无法撤销。`,
  conditionsChanged: '连接或应用状态已变化，未彻底删除，请重新确认。',
  someDeletedPrefix: (count) => `已删除 ${count} 篇，`,
  remainderChanged: '连接或应用状态已变化，剩余未删除，请重新确认。',
  done: (count) => `已彻底删除 ${count} 篇笔记，无法恢复。`,
  partFailedPrefix: (count) => `已删除 ${count} 篇，剩余未删除。`,
  receiptUnconfirmed: '删除回执暂未确认，请同步后检查；未确认的原稿仍保留。',
});

/** What a note looked like when the user chose it. */
const fingerprint = (note) =>
  JSON.stringify([note.id, note.body, note.createdAt, note.updatedAt, note.deletedAt, Boolean(note.pinned)]);

const inTrash = (note) => note.deletedAt != null && note.deletedAt !== 0 && note.purgedAt == null;

/**
 * @typedef {object} PermanentDeleteDeps
 * @property {import('../app/app_state.js').AppState} state
 * @property {import('./purge_client.js').PurgeAdapter & {getAllNotes: () => Promise<any[]>}} adapter
 *   the sync adapter: the store and fetch
 * @property {{waitForLocalSaves: () => Promise<void>,
 *   requestSync: (options: {quiet?: boolean, force?: boolean, retry?: boolean}) => Promise<void>,
 *   reportLocalSaveFailure: () => void}} runner
 * @property {(options: {title: string, message: string, confirmLabel: string,
 *   danger: boolean}) => Promise<boolean>} confirmAction
 * @property {(text: string) => void} showToast
 * @property {() => boolean} isOnline
 * @property {() => void} renderList
 * @property {(options?: {preserveCaret?: boolean}) => void} renderEditor
 * @property {() => unknown} [refreshMarkdownMirror]
 */

/** @param {PermanentDeleteDeps} deps */
export function createPermanentDelete(deps) {
  const { state, adapter, runner, showToast } = deps;

  function draw() {
    deps.renderList();
    deps.renderEditor({ preserveCaret: true });
  }

  /** The chosen notes as held in memory, or null when any is gone, restored or purged. */
  function chosenNotes(ids) {
    const notes = ids.map((id) => state.notes.find((note) => note.id === id));
    return notes.every((note) => note !== undefined && inTrash(note)) ? notes : null;
  }

  async function reloadNotes() {
    try {
      state.notes = await adapter.getAllNotes();
      state.unreadNoteCount = 0;
      const visible = visibleNotes(state.notes, state);
      if (!visible.some((note) => note.id === state.activeId)) {
        state.activeId = visible[0]?.id ?? null;
      }
    } catch {
      runner.reportLocalSaveFailure();
    }
  }

  /**
   * @param {string[]} ids
   * @returns {Promise<void>}
   */
  async function permanentlyDeleteNotes(ids) {
    const chosen = [...new Set((ids ?? []).filter((id) => typeof id === 'string' && id !== ''))];
    if (state.trashBusy || chosen.length === 0) return;
    if (!deps.isOnline() || state.purgeCapability !== true) {
      showToast(PurgeText.needsCapability);
      return;
    }
    state.trashBusy = true;
    draw();
    let purged = 0;
    try {
      const generation = state.purgeCapabilityGeneration;
      const conditionsHold = () =>
        state.purgeCapabilityGeneration === generation &&
        !state.updateLocked &&
        state.configurationSaves === 0 &&
        deps.isOnline();

      const first = chosenNotes(chosen);
      if (first === null) {
        showToast(PurgeText.selectionChanged);
        return;
      }
      const fingerprints = first.map(fingerprint);
      const confirmed = await deps.confirmAction({
        title: PurgeText.confirmTitle(chosen.length),
        message: PurgeText.confirmMessage(chosen.length),
        confirmLabel: PurgeText.confirmLabel,
        danger: true,
      });
      if (!confirmed) return;
      if (!conditionsHold()) {
        showToast(PurgeText.conditionsChanged);
        return;
      }

      await runner.waitForLocalSaves();
      while (state.syncPromise !== null) await state.syncPromise;
      await runner.requestSync({ quiet: true, force: true, retry: true });
      if (!conditionsHold()) {
        showToast(PurgeText.conditionsChanged);
        return;
      }
      const current = chosenNotes(chosen);
      const changed = (note, index) => fingerprint(note) !== fingerprints[index];
      if (current === null || current.some(changed)) {
        showToast(PurgeText.selectionChanged);
        return;
      }

      const { maxNotes } = await getPurgeCapabilities(adapter);
      for (let start = 0; start < current.length; start += maxNotes) {
        if (!conditionsHold()) {
          showToast(
            (purged > 0 ? PurgeText.someDeletedPrefix(purged) : '') + PurgeText.remainderChanged,
          );
          return;
        }
        const result = await purgeNotes({
          adapter,
          notes: current.slice(start, start + maxNotes),
          deviceId: /** @type {string} */ (state.deviceId),
          confirmDelete: true,
        });
        purged += result.purged;
        for (const id of result.ids) state.trashSelected.delete(id);
      }
      showToast(PurgeText.done(purged));
    } catch (error) {
      const text =
        /** @type {any} */ (error)?.name === 'NotePurgeError'
          ? /** @type {Error} */ (error).message
          : PurgeText.receiptUnconfirmed;
      showToast((purged > 0 ? PurgeText.partFailedPrefix(purged) : '') + text);
    } finally {
      await reloadNotes();
      state.trashBusy = false;
      draw();
      // Dormant on this edition; its failure is the mirror's own to report.
      Promise.resolve()
        .then(() => deps.refreshMarkdownMirror?.())
        .catch(() => {});
    }
  }

  return { permanentlyDeleteNotes };
}
