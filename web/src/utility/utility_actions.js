// What the buttons of a transfer card do: pausing and resuming a sealed upload, starting,
// verifying, saving, pausing and cancelling a download, the tick's step that carries downloads
// on, retrying an expiry clean-up, keeping a recording and opening a card's note. The queues do
// the work (inside the shell its native queues; outside it the page's own upload queue and a
// download fetched, checked and decrypted in the page); each action first makes sure the record
// still belongs to the sync space now configured, so nothing moves in the wrong space.

import { TransferError } from '../native/transfer_error.js';
import {
  createTransferClient,
  serverAdjustedNow,
  transferDestination,
} from '../relay/transfer_client.js';
import { downloadTransfer } from '../relay/browser_download.js';
import { createBrowserDownloadSink } from '../relay/transfer_files.js';
import { vaultIdForKey } from '../vault/vault_key.js';
import { ActionText, UtilityText } from './utility_texts.js';

const RESTARTABLE = new Set(['paused', 'blocked', 'cancelled']);
const RESUMABLE = new Set(['paused', 'blocked']);
const UPLOAD_ENDED = new Set(['uploaded', 'expired', 'cancelled']);

const isAbort = (error) => error?.name === 'AbortError' || error?.code === 'transfer_aborted';

/** Installs the actions that need no native queue: expiry retry, keep toggle, opening notes. */
export function installListActions(ctx) {
  const { state, store } = ctx;

  async function retryCleanup(record) {
    const config = await ctx.requireTransferConfig();
    await requireSpace(ctx, record.id, config, ActionText.cleanupScopeChanged);
    await ctx.assertTransferScope(config);
    await store.patchTransfer(record.id, {
      expiryCleanupState: 'pending',
      expiryCleanupAttempts: 0,
      expiryCleanupNextAttemptAt: 0,
    });
    state.lastRemoteStart = 0;
    await ctx.refresh.refreshRemoteList();
  }

  async function toggleKeep(record) {
    if (record.keep && record.expiresAt <= serverAdjustedNow(record, ctx.env.now())) {
      const accepted = await ctx.confirmDestructive(record, {
        title: ActionText.unkeepExpired,
        message: ActionText.unkeepExpiredMessage,
        confirmLabel: ActionText.unkeepExpired,
      });
      if (!accepted) return;
    }
    if (ctx.deps.appState.updateLocked || state.updateCountdown || state.pausingForUpdate) return;
    const config = await ctx.requireTransferConfig();
    await requireSpace(ctx, record.id, config, UtilityText.scopeChanged);
    const { request } = createTransferClient({ config, fetchImpl: ctx.fetchImpl });
    await request('POST', `/${record.id}/keep`, { keep: !record.keep });
    await ctx.refresh.refreshRemoteList();
  }

  const openNoteAfterClosing = async (noteId) => {
    await ctx.closeForNavigation();
    await ctx.deps.openNote(noteId);
  };
  const showNote = (record) => openNoteAfterClosing(record.noteId);

  Object.assign(ctx.actions, {
    retryCleanup,
    toggleKeep,
    showNote,
    showOriginalNote: showNote,
    showTranscript: (record) => openNoteAfterClosing(`recording-${record.id}-transcript`),
  });
}

/** Whether a record belongs to the sync space of `config`. */
export async function inSpace(record, config) {
  return (
    record?.vaultId === (await vaultIdForKey(config.vaultKey)) &&
    record?.destination === transferDestination(config)
  );
}

/** Reads the stored record and refuses, with `text`, one of another sync space than `config`'s. */
export async function requireSpace(ctx, id, config, text) {
  const stored = await ctx.store.getTransfer(id);
  if (!stored || !(await inSpace(stored, config))) {
    throw new TransferError(text, 'transfer_scope_changed');
  }
  return stored;
}

/** What every card action needs: the update flag, a full render and a quiet local refresh. */
export function actionBasics(ctx) {
  const { state } = ctx;
  return {
    updateFlag: () =>
      Boolean(ctx.deps.appState.updateLocked || state.updateCountdown || state.pausingForUpdate),
    renderAll: () => {
      ctx.view.renderUtilityList();
      ctx.view.renderProgressArea();
    },
    refreshQuietly: () => ctx.refresh.refreshLocalState().catch(() => {}),
  };
}

/** Installs the upload and download actions on the context, for the shell or the page. */
export function installTransferActions(ctx) {
  const { state, store, env } = ctx;
  const insideShell = ctx.flags.insideShell;
  /** Where a page download writes: a private browser file offered as a browser download. */
  ctx.pageDownloadSink ??= (file) => createBrowserDownloadSink(file);
  const { updateFlag, renderAll, refreshQuietly } = actionBasics(ctx);

  const requireSameSpace = (id, config, text) => requireSpace(ctx, id, config, text);
  /** A download step waiting in a queue does nothing once an update, clean-up or stop holds. */
  const stepSkipped = (id) =>
    updateFlag() || state.cleanupHeld.has(id) || state.downloadsStopping.has(id);

  async function setUploadPaused(record, { pause }) {
    const id = record.id;
    if (state.uploadsToggling.has(id) || state.confirming.has(id) || updateFlag()) return;
    state.uploadsToggling.add(id);
    renderAll();
    try {
      const config = await ctx.requireTransferConfig();
      await ctx.assertTransferScope(config);
      await requireSameSpace(id, config, ActionText.uploadScopeChanged);
      if (insideShell) {
        if (pause) await ctx.uploads.pause(id, config);
        else await ctx.uploads.enqueue(id, config, { resume: true });
      } else {
        await setPageUploadPaused(id, config, pause);
      }
    } finally {
      state.uploadsToggling.delete(id);
      await refreshQuietly();
      renderAll();
    }
  }

  async function setPageUploadPaused(id, config, pause) {
    const fields = pause
      ? { userPaused: true, uploadRetryable: false, uploadPhase: null }
      : { userPaused: false };
    const storeFields = async () => {
      const stored = await store.getTransfer(id);
      if (stored && !UPLOAD_ENDED.has(stored.localState)) await store.patchTransfer(id, fields);
    };
    await storeFields();
    await ctx.uploadQueue.stop(id);
    // The stopped run settles its own fields; the user's pause is written over them.
    if (pause) {
      await storeFields();
      return;
    }
    // The upload runs on in its queue; its end is reported there, not by this press.
    ctx.hooks
      .submitUpload?.(id, config, undefined, { resume: true, controlledAdmission: true })
      ?.catch((error) => ctx.reportUtilityError(error));
  }

  /**
   * Fetches, checks and decrypts a download in the page into a browser download. The chunks stay
   * in the browser download cache, so a save deferred because nobody watched needs no refetch.
   */
  async function runPageDownload(id, config, token, signal) {
    if (stepSkipped(id)) return;
    const stored = await store.getTransfer(id);
    const cache = store.downloadCache(config);
    const sink = await ctx.pageDownloadSink({
      id,
      byteLength: stored.byteLength,
      metadata: stored.metadata,
    });
    await store.patchTransfer(id, { downloadState: 'downloading' });
    try {
      await downloadTransfer({
        id,
        config,
        cache,
        signal,
        fetchImpl: ctx.fetchImpl,
        writeChunk: (plain) => sink.write(plain),
        onProgress: (progress) =>
          ctx.view.reportTransferProgress({ ...progress, id, direction: 'download' }),
      });
    } catch (error) {
      await sink.abort();
      await store.patchTransfer(id, {
        downloadState: isAbort(error) || signal.aborted ? 'paused' : 'blocked',
        downloadLoaded: state.pageDownloadBytes.get(id) ?? 0,
      });
      throw error;
    }
    if (!ctx.isOpen() || !env.isVisible() || !ctx.saves.current(id, token)) {
      await sink.abort();
      await store.patchTransfer(id, { downloadState: 'paused', downloadLoaded: stored.byteLength });
      state.saveHints.set(id, ActionText.pageSaveDeferred);
      return;
    }
    await sink.finish();
    await store.patchTransfer(id, { downloadState: 'saved', downloadLoaded: stored.byteLength });
    state.saveHints.delete(id);
    ctx.setStatus(ActionText.pageSaved);
  }

  async function saveDownload(id, config) {
    if (!ctx.saves.has(id)) return;
    try {
      await ctx.assertTransferScope(config);
      const saving = ctx.saves.save(id, (claim) =>
        ctx.downloads.export(id, config, { shouldExport: claim }),
      );
      renderAll();
      const { attempted, saved } = await saving;
      if (saved) {
        state.saveHints.delete(id);
        ctx.setStatus(ActionText.saved);
      } else if (attempted) {
        state.saveHints.set(id, ActionText.saveNotDone);
      }
    } catch (error) {
      ctx.saves.revoke(id);
      ctx.reportUtilityError(error);
    } finally {
      await refreshQuietly();
      renderAll();
    }
  }

  /** Verifies a received download in the verify queue, with its progress on the card. */
  function verifyDownload(id, config) {
    return ctx.verifyQueue.run(id, async (signal) => {
      if (stepSkipped(id)) return;
      await ctx.downloads.prepare(id, config, {
        signal,
        onProgress: (progress) =>
          ctx.view.reportTransferProgress({ ...progress, id, direction: 'download' }),
      });
    });
  }

  async function startDownload(record) {
    const id = record.id;
    // A start or check of this file already running saves what it makes ready while a save
    // request stands. A press meanwhile (the card under the pointer is held, so it still shows
    // its button) asks for that save instead of being dropped.
    if (
      insideShell &&
      (state.downloadsStarting.has(id) || ctx.verifyQueue.has(id)) &&
      !updateFlag() &&
      !state.downloadsStopping.has(id) &&
      !state.cleanupHeld.has(id)
    ) {
      if (!ctx.saves.has(id)) ctx.saves.request(id);
      return;
    }
    if (
      updateFlag() ||
      state.downloadsStarting.has(id) ||
      state.downloadsStopping.has(id) ||
      ctx.verifyQueue.has(id) ||
      ctx.saves.isSaving(id) ||
      state.cleanupHeld.has(id) ||
      (ctx.saves.has(id) && !RESTARTABLE.has(record.downloadState))
    ) {
      return;
    }
    state.downloadsStarting.add(id);
    state.saveHints.delete(id);
    const token = ctx.saves.request(id);
    ctx.view.reportTransferProgress({
      phase: 'queued',
      loaded: Number(record.downloadLoaded) || 0,
      total: Number(record.byteLength) || null,
      id,
      direction: 'download',
    });
    renderAll();
    try {
      const config = await ctx.requireTransferConfig();
      await requireSameSpace(id, config, ActionText.downloadScopeChanged);
      if (!ctx.saves.current(id, token)) return;
      if (!insideShell) {
        try {
          await ctx.verifyQueue.run(id, (signal) => runPageDownload(id, config, token, signal));
        } finally {
          ctx.saves.revoke(id);
        }
        return;
      }
      await ctx.admissionQueue.run(id, async (signal) => {
        if (stepSkipped(id)) return;
        await ctx.assertTransferScope(config);
        const stored = await store.getTransfer(id);
        const prepared =
          (stored?.downloadState === 'ready' || stored?.downloadState === 'saved') &&
          stored.downloadOutputHandle;
        if (prepared || stored?.downloadState === 'downloaded') return;
        await ctx.downloads.enqueue(id, config, {
          resume: RESUMABLE.has(stored?.downloadState),
          signal,
        });
        ctx.setStatus(ActionText.downloadQueued);
      });
      let stored = await store.getTransfer(id);
      if (stored?.downloadState === 'downloaded' && ctx.saves.current(id, token)) {
        await verifyDownload(id, config);
        stored = await store.getTransfer(id);
      }
      if (
        (stored?.downloadState === 'ready' || stored?.downloadState === 'saved') &&
        stored.downloadOutputHandle
      ) {
        await saveDownload(id, config);
      }
    } catch (error) {
      ctx.saves.revoke(id);
      if (!isAbort(error)) ctx.reportUtilityError(error);
    } finally {
      state.downloadsStarting.delete(id);
      await refreshQuietly();
      renderAll();
    }
  }

  async function stopDownload(record, { cancel }) {
    const id = record.id;
    if (state.downloadsStopping.has(id)) return;
    if (cancel) {
      const accepted = await ctx.confirmDestructive(record, {
        title: ActionText.cancelDownloadTitle,
        message: ActionText.cancelDownloadMessage,
        confirmLabel: ActionText.cancelDownloadLabel,
      });
      if (!accepted) return;
    }
    ctx.saves.revoke(id);
    state.downloadsStopping.add(id);
    renderAll();
    try {
      const config = await ctx.requireTransferConfig();
      await ctx.assertTransferScope(config);
      await requireSameSpace(id, config, ActionText.stopScopeChanged);
      await Promise.all([ctx.verifyQueue.stop(id), ctx.admissionQueue.stop(id)]);
      await ctx.assertTransferScope(config);
      if (insideShell) {
        if (cancel) await ctx.downloads.cancel(id, config);
        else await ctx.downloads.pause(id, config);
      } else if (cancel) {
        const stored = await store.getTransfer(id);
        await store.downloadCache(config).clear(stored);
        state.pageDownloadBytes.delete(id);
        await store.patchTransfer(id, { downloadState: 'cancelled', downloadLoaded: 0 });
      } else {
        await store.patchTransfer(id, { downloadState: 'paused' });
      }
      state.saveHints.delete(id);
      ctx.setStatus(cancel ? ActionText.downloadCancelled : ActionText.downloadPaused);
    } finally {
      state.downloadsStopping.delete(id);
      await refreshQuietly();
      renderAll();
    }
  }

  /** Ids the tick checks, from the check until the listing read after it. */
  const advancing = new Set();

  /** On each tick inside the shell: saves what is ready and verifies what has arrived. */
  async function advanceDownloads(config) {
    if (updateFlag() || !config?.serverUrl || !config.serverToken || !config.vaultKey) return;
    for (const record of state.listed) {
      const id = record.id;
      if (
        record.expiryCleanupState ||
        state.cleanupHeld.has(id) ||
        state.downloadsStopping.has(id) ||
        ctx.verifyQueue.has(id) ||
        state.downloadsStarting.has(id)
      ) {
        continue;
      }
      if (record.downloadState === 'ready' && ctx.saves.has(id) && !ctx.saves.isSaving(id)) {
        saveDownload(id, config);
      } else if (
        record.downloadState === 'downloaded' &&
        !record.downloadLastError &&
        !advancing.has(id)
      ) {
        // Until the listing read after the check, the list still calls the file received: the
        // next tick must not check it once more (the card would flip back under the pointer).
        advancing.add(id);
        verifyDownload(id, config)
          .then(() => saveDownload(id, config))
          // Quiet on the tick, but a failed step gives up the user's save as a pressed one does.
          .catch((error) => {
            if (!isAbort(error)) ctx.saves.revoke(id);
          })
          .finally(() => refreshQuietly().then(renderAll).finally(() => advancing.delete(id)));
      }
    }
  }

  Object.assign(ctx.actions, {
    pauseUpload: (record) => setUploadPaused(record, { pause: true }),
    resumeUpload: (record) => setUploadPaused(record, { pause: false }),
    startDownload,
    pauseDownload: (record) => stopDownload(record, { cancel: false }),
    cancelDownload: (record) => stopDownload(record, { cancel: true }),
  });
  if (insideShell) ctx.hooks.advanceDownloads = advanceDownloads;
  Object.assign(ctx, { setUploadPaused, startDownload, stopDownload, saveDownload });
}
