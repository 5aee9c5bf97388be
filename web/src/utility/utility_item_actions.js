// What the remaining buttons of a card do: retrying an upload that was never sealed, deleting a
// file or a recording through the deletion machine (with the two hooks by which the machine
// stops an item's transfers and cleans up what this device holds of it), and asking the relay
// to retry or cancel a recording's processing. As everywhere in the dialog, a record is first
// compared with the sync space now configured, so nothing is changed in another one.

import { TransferError } from '../native/transfer_error.js';
import { deletionStatusText } from '../relay/transfer_deletion.js';
import { requestProcessingControl } from '../relay/transfer_client.js';
import { createNativeFiles } from '../relay/transfer_files.js';
import { DELETED_REASON } from './job_chain.js';
import { actionBasics, inSpace, requireSpace } from './utility_actions.js';
import { UtilityText } from './utility_texts.js';

export const ItemText = Object.freeze({
  sourceRequired: '请重新选择原文件；浏览器重启后无法自动访问电脑源文件',
  deleteFolderTitle: '删除文件夹',
  deleteFileTitle: '删除中转文件',
  deleteLabel: '删除',
  folderWord: '文件夹',
  fileWord: '文件',
  thisFile: '此文件',
  deleteFileMessageTail:
    '”？未完成的上传或下载会先停止。云端删除后其他设备将无法再下载；原文件、成品笔记和已另存副本不会删除。',
  deletingOnline: '正在保存删除请求并停止传输…',
  deletingOffline: '当前离线，正在保存删除请求并停止传输…',
  deletedReady: '已从中转站删除，原文件和已另存副本保留。',
  deletedUpload: '已取消上传并删除Tarnwick副本；原文件和已另存副本保留。',
  deleteRecordingTitle: '删除录音素材',
  deleteRecordingMessage:
    '删除这次录音及随附照片在Tarnwick中的副本？上传和整理会先安全停止；成品笔记、原手机录音、电脑原文件、已另存副本以及其他原任务不受影响。',
  recordingCopyDeleted: '本次录音副本已删除，原任务和原笔记保留。',
  recordingDeleted: 'Tarnwick中的录音副本已删除，成品笔记和外部原文件保留。',
  recordingDeletePending: '已停止后续上传，正在等待安全停止和云端删除确认；未确认前原材料保留。',
  cleanupScopeChanged: '同步空间已切换，删除清理已暂停。',
  downloadStopping: '本机下载还在安全停止，原录音暂时保留。',
  retryConfirm:
    '从已完成的步骤继续整理？已保存的转写不会重做；若上次模型响应丢失，继续该步骤可能再次产生费用。',
  cancelTitle: '取消录音整理',
  cancelLabel: '取消整理',
  cancelMessage: '取消这份录音的后续整理？原材料仍保留。已经发出的模型请求可能仍然计费。',
  controlScopeChanged: '同步空间已切换，请回到原空间再操作此录音',
  retryRequested: '已请求继续处理，复用已保存的结果。Mac 在线后会领取任务。',
  cancelRequested: '已请求取消，停止确认前可能仍有正在返回的模型结果。',
});

const scopeError = (text) => new TransferError(text, 'transfer_scope_changed');

const hasDownloadTraces = (record) =>
  Boolean(record?.downloadState) ||
  (Array.isArray(record?.downloadChunks) && record.downloadChunks.length > 0) ||
  Boolean(record?.downloadOutputHandle) ||
  Boolean(record?.downloadPendingHandle);

const boundToSpace = (record) =>
  Boolean(record?.vaultId || record?.destination || record?.encryptedMetadata);

/** Installs the deletion hooks and the delete, retry-upload and processing-control actions. */
export function installItemActions(ctx) {
  const { state, store, env, flags } = ctx;
  const { updateFlag, renderAll, refreshQuietly } = actionBasics(ctx);
  const nativeFiles = createNativeFiles(ctx.callNative);

  // The deletion machine's hooks.

  async function stopForDeletion(record, config) {
    const id = record.id;
    const job = ctx.jobs.jobFor(id);
    job?.controller.abort(DELETED_REASON);
    ctx.saves.revoke(id);
    // The clean-up comes after the job ended, so no chunk write of it lands behind the clean-up.
    // The queues stop meanwhile: a staging waiting for its turn in one ends with that stop.
    await Promise.all([
      job?.started ? job.promise.catch(() => {}) : null,
      ctx.uploadQueue.stop(id),
      ctx.verifyQueue.stop(id),
      ctx.admissionQueue.stop(id),
    ]);
    let transportStopped = true;
    if (flags.insideShell && record.encryptedMetadata) {
      const answer = await ctx.uploads.cancel(id, config);
      transportStopped = answer?.transportStopped !== false;
    }
    return { transportStopped };
  }

  async function cleanupAfterDeletion(record, config) {
    const id = record.id;
    const bound = boundToSpace(record);
    const check = async () => {
      if (!bound) return;
      await ctx.assertTransferScope(config);
      const stored = await store.getTransfer(id);
      if (!(await inSpace(stored ?? record, config))) {
        throw scopeError(ItemText.cleanupScopeChanged);
      }
    };
    await check();
    if (bound && hasDownloadTraces(await store.getTransfer(id))) {
      if (flags.insideShell) {
        await ctx.downloads.cancel(id, config);
        const after = await store.getTransfer(id);
        const chunks = Array.isArray(after?.downloadChunks) ? after.downloadChunks : [];
        if (chunks.length > 0 || after?.downloadOutputHandle || after?.downloadPendingHandle) {
          throw new TransferError(ItemText.downloadStopping, 'recording_delete_download_pending');
        }
      } else {
        await store.downloadCache?.(config)?.clear?.(record);
      }
      await check();
    }
    await store.deleteTransferChunks(id);
    await check();
    if (record.kind === 'recording' && record.sourceRecordingId) {
      await ctx.recorder.cancel?.(record.sourceRecordingId);
    } else if (record.sourceNativeHandle) {
      await ctx.callNative('native_file_discard', { handle: record.sourceNativeHandle });
    }
    const share = state.shareEntries.find(
      (entry) => entry?.id === id && entry?.handle && entry.handle === record.sourceNativeHandle,
    );
    if (share && flags.insideShell) {
      await ctx.callNative('native_file_shared_consume', { shareId: share.shareId ?? share.id });
    }
    state.keptSources.delete(id);
    state.saveHints.delete(id);
  }

  // Deleting.

  function deletionDetail(stored) {
    return stored
      ? deletionStatusText(stored, { running: ctx.deletion.has(stored.id), online: env.isOnline() })
          .detail
      : '';
  }

  async function deleteTransfer(record) {
    const id = record.id;
    if (state.deletingHere.has(id) || ctx.deletion.has(id)) return;
    const earlier = (await store.getTransfer(id))?.localDeleteRequested === true;
    if (!earlier) {
      const folder = Boolean(record.metadata?.folder);
      const name = record.metadata?.name || ItemText.thisFile;
      const accepted = await ctx.confirmDestructive(record, {
        title: folder ? ItemText.deleteFolderTitle : ItemText.deleteFileTitle,
        message: `删除${folder ? ItemText.folderWord : ItemText.fileWord}“${name}${ItemText.deleteFileMessageTail}`,
        confirmLabel: ItemText.deleteLabel,
      });
      if (!accepted) return;
    }
    if (updateFlag()) return;
    state.deletingHere.add(id);
    ctx.setStatus(env.isOnline() ? ItemText.deletingOnline : ItemText.deletingOffline);
    renderAll();
    try {
      const result = earlier
        ? await ctx.deletion.resume(id, { force: true })
        : await ctx.deletion.request(record);
      const text = result?.complete
        ? record.status === 'ready'
          ? ItemText.deletedReady
          : ItemText.deletedUpload
        : deletionDetail(await store.getTransfer(id));
      ctx.setStatus(text);
      ctx.deps.showToast(text);
    } catch (error) {
      const stored = await store.getTransfer(id).catch(() => null);
      if (stored?.localDeleteRequested === true) ctx.setStatus(deletionDetail(stored));
      else ctx.reportUtilityError(error);
    } finally {
      state.deletingHere.delete(id);
      await refreshQuietly();
      renderAll();
      state.lastRemoteStart = 0;
      if (env.isOnline()) ctx.refresh.refreshRemoteList();
    }
  }

  async function deleteRecording(record) {
    const id = record.id;
    if (ctx.deletion.has(id)) return;
    const earlier = (await store.getTransfer(id))?.localDeleteRequested === true;
    if (!earlier) {
      const accepted = await ctx.confirmDestructive(record, {
        title: ItemText.deleteRecordingTitle,
        message: ItemText.deleteRecordingMessage,
        confirmLabel: ItemText.deleteLabel,
      });
      if (!accepted) return;
    }
    if (updateFlag()) return;
    try {
      const result = earlier
        ? await ctx.deletion.resume(id, { force: true })
        : await ctx.deletion.request(record);
      let text = ItemText.recordingDeletePending;
      if (result?.complete) {
        text = result.canonicalSkipped ? ItemText.recordingCopyDeleted : ItemText.recordingDeleted;
      }
      ctx.deps.showToast(text);
    } catch (error) {
      ctx.reportUtilityError(error);
    } finally {
      await refreshQuietly();
      ctx.view.renderRecordingControls();
      renderAll();
      state.lastRemoteStart = 0;
      ctx.refresh.refreshRemoteList();
    }
  }

  // Processing control.

  async function requestRecordingControl(record, action) {
    const id = record.id;
    if (state.controlsRunning.has(id)) return;
    const accepted =
      action === 'retry'
        ? Boolean(env.window.confirm(ItemText.retryConfirm))
        : await ctx.confirmDestructive(record, {
            title: ItemText.cancelTitle,
            message: ItemText.cancelMessage,
            confirmLabel: ItemText.cancelLabel,
          });
    if (!accepted || updateFlag()) return;
    state.controlsRunning.add(id);
    renderAll();
    try {
      const config = await ctx.requireTransferConfig();
      const stored = await requireSpace(ctx, id, config, ItemText.controlScopeChanged);
      const kept = stored.pendingControl;
      // A request whose answer was lost is sent again under its id, so the relay runs it once.
      const control =
        kept?.action === action && kept.controlRevision === record.controlRevision
          ? kept
          : {
              action,
              controlRevision: record.controlRevision,
              requestId: globalThis.crypto.randomUUID(),
            };
      await store.patchTransfer(id, { pendingControl: control });
      const answer = await requestProcessingControl({
        item: { ...stored, controlRevision: control.controlRevision },
        action,
        requestId: control.requestId,
        config,
        fetchImpl: ctx.fetchImpl,
      });
      await ctx.assertTransferScope(config);
      await store.patchTransfer(id, { ...answer, pendingControl: null });
      const text = action === 'retry' ? ItemText.retryRequested : ItemText.cancelRequested;
      ctx.setStatus(text);
      ctx.deps.showToast(text);
    } finally {
      state.controlsRunning.delete(id);
      state.lastRemoteStart = 0;
      await refreshQuietly();
      renderAll();
      ctx.refresh.refreshRemoteList();
    }
  }

  // Retrying an upload that was never sealed.

  async function retryUpload(record) {
    const id = record.id;
    const config = await ctx.requireTransferConfig();
    const stored = await store.getTransfer(id);
    // A record already bound to a sync space is staged and sent only in that space.
    if ((stored?.vaultId || stored?.destination) && !(await inSpace(stored, config))) {
      throw scopeError(UtilityText.scopeChanged);
    }
    if (stored) await store.patchTransfer(id, { userPaused: false });
    const asJob = (task) => ctx.runUtilityJob(task, { key: id });
    if (stored?.encryptedMetadata) {
      return asJob((signal) => ctx.hooks.submitUpload(id, config, signal, { resume: true }));
    }
    const kept = state.keptSources.get(id);
    if (kept) {
      return asJob((signal) =>
        ctx.hooks.stageAndSubmit(kept.source, kept.kind, signal, kept.handle ?? null, {
          id,
          config: kept.config ?? config,
        }),
      );
    }
    const handle = stored?.sourceNativeHandle;
    if (handle) {
      const file = await ctx.callNative('native_file_stat', { handle });
      return asJob((signal) =>
        ctx.hooks.stageAndSubmit(
          nativeFiles.nativeTransferSource({ ...file, handle }),
          stored.kind,
          signal,
          handle,
          { id, config },
        ),
      );
    }
    throw new TransferError(ItemText.sourceRequired, 'transfer_source_required');
  }

  Object.assign(ctx.hooks, { stopForDeletion, cleanupAfterDeletion });
  Object.assign(ctx.actions, {
    deleteFile: deleteTransfer,
    deleteRecording,
    deleteRecordingCopy: deleteRecording,
    processingRetry: (record) => requestRecordingControl(record, 'retry'),
    processingCancel: (record) => requestRecordingControl(record, 'cancel'),
  });
  // Offered only once the adding of files is there to stage and hand off again.
  Object.defineProperty(ctx.actions, 'retryUpload', {
    configurable: true,
    enumerable: true,
    get: () => (ctx.hooks.submitUpload && ctx.hooks.stageAndSubmit ? retryUpload : undefined),
  });
  Object.assign(ctx, { deleteTransfer, deleteRecording, requestRecordingControl, retryUpload });
}
