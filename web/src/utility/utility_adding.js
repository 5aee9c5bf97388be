// Adding files and recordings to the relay dialog: the file and folder pickers, the page's file
// inputs, recordings imported from registered folders, and the one staging path all of them end
// in. Staging seals a source into the transfer store and hands the sealed record to the upload
// queue. A change of sync space during any wait refuses the rest, and a native file that no
// record adopted is discarded, so the cache never fills with orphans.

import { TransferError } from '../native/transfer_error.js';
import { readDirectoryInputFiles, readPickedDirectory } from '../folder_transfer/folder_readers.js';
import { packFolderAsZip } from '../folder_transfer/folder_zip.js';
import {
  computeDedupToken,
  findLocalRecordingDuplicate,
  mayDiscardImportedFile,
  recordingDuplicateTexts,
  relayDuplicateRecord,
} from '../recordings/dedup_token.js';
import { runBrowserUpload } from '../relay/browser_upload.js';
import { isDeleteRequested } from '../relay/processor_presence.js';
import { stageTransfer } from '../relay/staging.js';
import { lookupRecordingDedup, transferDestination } from '../relay/transfer_client.js';
import { blobTransferSource, createNativeFiles } from '../relay/transfer_files.js';
import { vaultIdForKey } from '../vault/vault_key.js';
import { isBeingDeleted } from './card_model.js';
import { DELETED_REASON } from './job_chain.js';

export const AddingText = Object.freeze({
  invalidAudio: '请选择录音文件',
  folderInputHint: '此浏览器通过文件夹选择上传；空文件夹如无法选择，请使用Tarnwick客户端。',
  folderPacking: '正在读取并整理所选文件夹；大文件夹需要一些时间，请保持应用打开。原文件不会修改。',
  pausedHere: '此文件已暂停，其他文件继续整理；稍后可继续上传。',
  handedOff:
    '已交给后台传输。可切换应用或锁屏，上传状态会在列表中更新；系统强制停止时需重新打开Tarnwick。',
  uploadedDuplicate: '发现相同录音，已复用原任务，不会再次调用 AI 或生成另一篇笔记。',
  duplicatePhotos: '本次照片没有自动合并到原任务，本机副本暂时保留。',
  uploadedRecording: '录音素材已加密上传，等待 Mac 处理。处理结果会自动同步成笔记。',
  uploadedFile: '上传成功，其他在线设备几秒内可见。24 小时倒计时已开始。',
});

const AUDIO_ENDING = /\.(m4a|ogg|opus|mp3|wav|webm|aac|amr)$/i;
const SEALED_OR_DUPLICATE = (record) =>
  Boolean(record?.encryptedMetadata) || record?.localState === 'duplicate';
const FINISHED = new Set(['uploaded', 'duplicate']);
const NOT_PAUSABLE = new Set(['uploaded', 'expired', 'cancelled']);
const QUIET_UPLOAD_CODES = new Set([
  'transfer_retry_deferred',
  'transfer_retry_exhausted',
  'transfer_interrupted',
  'transfer_delete_pending',
  'recording_delete_pending',
]);
const PAGE_UPLOAD_FAILURES = 8;

/** Whether a picked or given file is a recording: an audio type, or one of the audio endings. */
export const isRecordingFile = (file) =>
  String(file?.mime ?? file?.type ?? '').startsWith('audio/') ||
  AUDIO_ENDING.test(String(file?.name ?? ''));

const isAbort = (error) =>
  error?.name === 'AbortError' || error?.code === 'transfer_aborted' || error === DELETED_REASON;

const invalidAudio = () => new TransferError(AddingText.invalidAudio, 'invalid_audio_file');

/** Installs the adding paths on the context and wires the dialog's pick controls. */
export function installAdding(ctx) {
  const { state, store, flags, env } = ctx;
  const doc = env.document;
  const nativeFiles = createNativeFiles(ctx.callNative);
  const updateFlag = () =>
    Boolean(ctx.deps.appState.updateLocked || state.updateCountdown || state.pausingForUpdate);

  /** Discards a native cache file nobody adopted; a failure leaves it for the start-up prune. */
  const discardHandle = async (handle) => {
    if (!handle) return;
    await Promise.resolve(ctx.callNative('native_file_discard', { handle })).catch(() => {});
  };

  /** Starts a job; one refused (an update is being prepared) lets its native file go. */
  const startJob = (task, options, handle = null) =>
    ctx.runUtilityJob(task, options).catch(async (error) => {
      await discardHandle(handle);
      ctx.reportUtilityError(error);
    });

  const renderAll = () => {
    ctx.view.renderUtilityList();
    ctx.view.renderProgressArea?.();
  };

  async function dedupRecording({ source, id, config, handle, signal, kind }) {
    const dedupToken = await computeDedupToken({ source, vaultKey: config.vaultKey, signal });
    const vaultId = await vaultIdForKey(config.vaultKey);
    const destination = transferDestination(config);
    const local = findLocalRecordingDuplicate(await store.listTransfers(), {
      id,
      dedupToken,
      vaultId,
      destination,
    });
    if (local) {
      if (mayDiscardImportedFile(local, handle)) await discardHandle(handle);
      ctx.setStatus(recordingDuplicateTexts.local);
      return { dedupToken, answer: local };
    }
    if (!env.isOnline()) return { dedupToken };
    let receipt = null;
    try {
      receipt = await lookupRecordingDedup({
        dedupToken,
        config,
        fetchImpl: ctx.fetchImpl,
        signal,
      });
    } catch (error) {
      if (error?.code === 'recording_dedup_unavailable' || signal.aborted) throw error;
      return { dedupToken };
    }
    if (!receipt) return { dedupToken };
    const record = relayDuplicateRecord({
      id,
      kind,
      dedupToken,
      vaultId,
      destination,
      receipt,
      createdAt: env.now(),
      byteLength: source.byteLength,
      name: source.name,
      mime: source.mime,
    });
    await store.putTransfer(record);
    await discardHandle(handle);
    ctx.setStatus(recordingDuplicateTexts.relay);
    return { dedupToken, answer: record };
  }

  /**
   * Seals a source as a transfer record and hands it to the upload queue.
   * @param {any} source
   * @param {'transfer' | 'recording'} kind
   * @param {AbortSignal | undefined} parentSignal
   * @param {string | null} nativeHandle
   * @param {{id?: string, config?: any, dedupToken?: string | null, onStaged?: () => unknown,
   *   job?: any, durationMs?: number}} [options]
   */
  async function stageAndSubmit(source, kind, parentSignal, nativeHandle, options = {}) {
    const id = options.id ?? crypto.randomUUID();
    const parentJob = options.job ?? ctx.jobs.current;
    return ctx.jobs.runSubJob(id, parentSignal, (signal, subJob) =>
      stageInSubJob({ source, kind, nativeHandle, options, id, parentJob, signal, subJob }),
    );
  }

  /** The staging itself, run as the sub-job registered under the record's id. */
  async function stageInSubJob({
    source,
    kind,
    nativeHandle,
    options,
    id,
    parentJob,
    signal,
    subJob,
  }) {
    const keepHandle = async () =>
      Boolean(options.onStaged) || Boolean(await store.getTransfer(id).catch(() => null));
    try {
      let config;
      try {
        config = options.config ?? (await ctx.requireTransferConfig());
        await ctx.assertTransferScope(config);
        if (signal.aborted) throw signal.reason;
      } catch (error) {
        if (!(await keepHandle())) await discardHandle(nativeHandle);
        throw error;
      }

      let dedupToken = options.dedupToken ?? null;
      if (kind === 'recording' && !dedupToken) {
        let found;
        try {
          found = await dedupRecording({ source, id, config, handle: nativeHandle, signal, kind });
        } catch (error) {
          if (!(await keepHandle())) await discardHandle(nativeHandle);
          throw error;
        }
        if (found.answer) return found.answer;
        dedupToken = found.dedupToken;
      }

      state.keptSources.set(id, { source, kind, handle: nativeHandle, config });
      const stored = await store.getTransfer(id);
      if (FINISHED.has(stored?.localState)) {
        await options.onStaged?.();
        return stored;
      }
      let sealed = stored;
      if (!stored?.encryptedMetadata) {
        try {
          sealed = await stageTransfer({
            source,
            kind,
            id,
            endedAt: kind === 'recording' ? env.now() : undefined,
            durationMs: options.durationMs,
            destination: transferDestination(config),
            sourceNativeHandle: nativeHandle ?? null,
            dedupToken,
            vaultKey: config.vaultKey,
            store,
            onProgress: (progress) => ctx.view.reportTransferProgress({ ...progress, id }),
            signal,
            now: env.now,
          });
        } catch (error) {
          if (!(await store.getTransfer(id).catch(() => null))) await discardHandle(nativeHandle);
          throw error;
        }
      }
      await options.onStaged?.();
      const result = await ctx.hooks.submitUpload(sealed.id, config, signal);
      state.keptSources.delete(id);
      return result;
    } catch (error) {
      if (signal.aborted && signal.reason === DELETED_REASON) {
        const record = await store.getTransfer(id).catch(() => null);
        if (isDeleteRequested(record) || isBeingDeleted(record)) return record;
      }
      if (signal.aborted && (subJob.paused ?? parentJob?.paused)?.id === id) {
        const record = await store.getTransfer(id).catch(() => null);
        if (record && !NOT_PAUSABLE.has(record.localState)) {
          await store.patchTransfer(id, { userPaused: true });
        }
        ctx.setStatus(AddingText.pausedHere);
        return store.getTransfer(id);
      }
      throw error;
    }
  }

  /** The record still wants an upload: present, not deleting, not cancelled, not held. */
  const wantsUpload = (record) =>
    Boolean(record) &&
    !isBeingDeleted(record) &&
    !isDeleteRequested(record) &&
    record.localState !== 'cancelled' &&
    !state.confirming.has(record.id) &&
    !updateFlag();

  /**
   * Hands a sealed record to the upload queue: the shell's native queue, or the page's own.
   * @param {string} id
   * @param {any} config
   * @param {AbortSignal} [signal]
   * @param {{resume?: boolean, controlledAdmission?: boolean}} [options]
   */
  async function submitUpload(id, config, signal, { resume = false, controlledAdmission } = {}) {
    let record = await store.getTransfer(id);
    if (!wantsUpload(record)) return record;
    const current = await ctx.assertTransferScope(config);
    if (signal?.aborted) throw signal.reason;
    record = await store.getTransfer(id);
    if (!wantsUpload(record)) return record;

    if (flags.insideShell) {
      const result = await ctx.uploads.enqueue(id, current, { resume });
      if (signal?.aborted) await ctx.uploads.pause(id, current);
      ctx.setStatus(AddingText.handedOff);
      await ctx.refresh.refreshLocalState().catch(() => {});
      renderAll();
      return result;
    }
    if (ctx.uploadQueue.has(id) && !controlledAdmission) return record;
    try {
      const finished = await ctx.uploadQueue.run(id, (queueSignal) =>
        runBrowserUpload({
          id,
          config: current,
          store,
          fetchImpl: ctx.fetchImpl,
          onProgress: (progress) => ctx.view.reportTransferProgress({ ...progress, id }),
          signal: signal ? AbortSignal.any([signal, queueSignal]) : queueSignal,
          maxFailures: PAGE_UPLOAD_FAILURES,
          resume,
          now: env.now,
        }),
      );
      await store.deleteTransferChunks(id);
      if (finished?.localState === 'duplicate') {
        const photos = finished.photoCount > 0;
        ctx.setStatus(AddingText.uploadedDuplicate + (photos ? AddingText.duplicatePhotos : ''));
      } else {
        ctx.setStatus(
          finished?.kind === 'recording' ? AddingText.uploadedRecording : AddingText.uploadedFile,
        );
      }
      ctx.refresh.refreshRemoteList();
      return finished;
    } catch (error) {
      if (isAbort(error) || QUIET_UPLOAD_CODES.has(error?.code)) return store.getTransfer(id);
      throw error;
    }
  }

  /** Starts one staging job per picked or given file, after the configuration check. */
  async function importPageFiles(files, kind) {
    let config;
    try {
      config = await ctx.requireTransferConfig();
    } catch (error) {
      ctx.reportUtilityError(error);
      return;
    }
    for (const file of Array.from(files ?? [])) {
      if (kind === 'recording' && !isRecordingFile(file)) {
        ctx.reportUtilityError(invalidAudio());
        continue;
      }
      startJob((signal, job) =>
        stageAndSubmit(blobTransferSource(file), kind, signal, null, { config, job }),
      );
    }
  }

  const inputs = {
    transfer: doc.getElementById('transfer-file-input'),
    recording: doc.getElementById('recording-file-input'),
    folder: doc.getElementById('transfer-folder-input'),
  };

  /** The file picker of a kind; the picker needs no ready dialog. */
  async function pickFiles(kind) {
    if (!flags.insideShell) {
      inputs[kind]?.click();
      return;
    }
    try {
      const config = await ctx.requireTransferConfig();
      const file = await ctx.callNative('native_file_pick');
      if (!file) return;
      if (kind === 'recording' && !isRecordingFile(file)) {
        await discardHandle(file.handle);
        throw invalidAudio();
      }
      startJob(
        (signal, job) =>
          stageAndSubmit(nativeFiles.nativeTransferSource(file), kind, signal, file.handle, {
            config,
            job,
          }),
        {},
        file.handle,
      );
    } catch (error) {
      ctx.reportUtilityError(error);
    }
  }

  /** The folder picker: a packed folder from the shell, or the browser's directory picker. */
  async function pickFolder() {
    if (!ctx.isReadyForFiles()) return;
    const directoryPicker = env.window.showDirectoryPicker;
    if (!flags.insideShell && typeof directoryPicker !== 'function') {
      ctx.setStatus(AddingText.folderInputHint);
      inputs.folder?.click();
      return;
    }
    const generation = ctx.scopeGuard.capture();
    state.importBusy += 1;
    let handle = null;
    try {
      if (!flags.insideShell) {
        const directory = await directoryPicker.call(env.window, { mode: 'read' });
        const config = await ctx.requireTransferConfig();
        ctx.scopeGuard.assert(generation);
        await stagePageFolder(directory, config, generation);
        return;
      }
      const config = await ctx.requireTransferConfig();
      ctx.scopeGuard.assert(generation);
      ctx.setStatus(AddingText.folderPacking);
      const file = await ctx.callNative('native_folder_pick');
      if (!file) return;
      handle = file.handle;
      ctx.scopeGuard.assert(generation);
      await ctx.assertTransferScope(config);
      const id = crypto.randomUUID();
      const given = handle;
      handle = null;
      startJob(
        (signal, job) => {
          ctx.scopeGuard.assert(generation);
          return stageAndSubmit(nativeFiles.nativeTransferSource(file), 'transfer', signal, given, {
            id,
            config,
            job,
          });
        },
        {
          key: id,
          onFailure: async () => {
            if (!(await store.getTransfer(id).catch(() => null))) await discardHandle(given);
          },
        },
        given,
      );
    } catch (error) {
      await discardHandle(handle);
      if (!isAbort(error)) ctx.reportUtilityError(error);
    } finally {
      state.importBusy -= 1;
    }
  }

  /**
   * Stages read page items one after another: a folder packed into a ZIP in the page, a file as
   * it is. The sync space is checked again around each packing.
   * @param {({kind: 'folder', name: string, entries: any[]} | {kind: 'file', file: File})[]} items
   * @param {{config: any, generation: number, signal: AbortSignal, job: any}} context
   */
  async function stagePageItems(items, { config, generation, signal, job }) {
    let last;
    for (const item of items) {
      ctx.scopeGuard.assert(generation);
      await ctx.assertTransferScope(config);
      const id = crypto.randomUUID();
      const source =
        item.kind === 'folder'
          ? await packFolderAsZip({
              name: item.name,
              entries: item.entries,
              signal,
              onProgress: (progress) => ctx.view.reportTransferProgress({ ...progress, id }),
            })
          : blobTransferSource(item.file);
      ctx.scopeGuard.assert(generation);
      await ctx.assertTransferScope(config);
      last = await stageAndSubmit(source, 'transfer', signal, null, { id, config, job });
    }
    return last;
  }

  /** Reads page items (a picked directory, a folder input's files) and stages them, as one job. */
  function stagePageRead(read, config, generation) {
    state.importBusy += 1;
    return ctx
      .runUtilityJob(async (signal, job) => {
        ctx.scopeGuard.assert(generation);
        const items = await read(signal);
        return stagePageItems(items, { config, generation, signal, job });
      })
      .finally(() => {
        state.importBusy -= 1;
      });
  }

  const stagePageFolder = (directory, config, generation) =>
    stagePageRead(
      async (signal) => [await readPickedDirectory(directory, { signal })],
      config,
      generation,
    );

  /** The folder input outside the shell: its files, read as folders, staged without the dialog. */
  async function importFolderInput(files) {
    if (files.length === 0 || !ctx.isReadyForFiles()) return;
    const generation = ctx.scopeGuard.capture();
    state.importBusy += 1;
    try {
      const config = await ctx.requireTransferConfig();
      ctx.scopeGuard.assert(generation);
      await stagePageRead(
        (signal) => readDirectoryInputFiles(files, { signal }),
        config,
        generation,
      );
    } catch (error) {
      if (!isAbort(error)) ctx.reportUtilityError(error);
    } finally {
      state.importBusy -= 1;
    }
  }

  /** A scanned recording of a registered folder, copied into the cache and staged once. */
  async function importCandidate(source, item, config) {
    await ctx.assertTransferScope(config);
    const file = await ctx.callNative('native_recording_sources_import', {
      sourceId: source.sourceId,
      itemId: item.itemId,
    });
    const id = crypto.randomUUID();
    const result = await ctx
      .runUtilityJob(
        (signal, job) =>
          stageAndSubmit(nativeFiles.nativeTransferSource(file), 'recording', signal, file.handle, {
            id,
            config,
            job,
          }),
        { key: id },
      )
      .catch(async (error) => {
        await discardHandle(file.handle);
        throw error;
      });
    // A recording sealed and stored is saved even when its hand-off to the upload failed: the
    // failed job answers nothing, so the store tells.
    const record = SEALED_OR_DUPLICATE(result)
      ? result
      : await store.getTransfer(id).catch(() => null);
    if (!SEALED_OR_DUPLICATE(record)) return { saved: false };
    return { saved: true, id: record.canonicalId ?? record.id };
  }

  Object.assign(ctx, {
    stageAndSubmit,
    stagePageItems,
    stagePageRead,
    importPageFiles,
    importFolderInput,
    pickFiles,
    pickFolder,
  });
  Object.assign(ctx.hooks, { stageAndSubmit, submitUpload, importCandidate });

  const on = (id, handler) => doc.getElementById(id)?.addEventListener('click', handler);
  on('pick-transfer', () => pickFiles('transfer'));
  on('import-recording', () => pickFiles('recording'));
  on('pick-folder', () => pickFolder());
  for (const kind of /** @type {const} */ (['transfer', 'recording'])) {
    inputs[kind]?.addEventListener('change', () => {
      const files = Array.from(inputs[kind].files ?? []);
      inputs[kind].value = '';
      importPageFiles(files, kind);
    });
  }
  inputs.folder?.addEventListener('change', () => {
    const files = Array.from(inputs.folder.files ?? []);
    inputs.folder.value = '';
    importFolderInput(files);
  });
}
