// Files that reach the relay dialog by a drop or a paste. Inside the shell a drop on the window
// only announces a native ticket; the dialog claims it in a peek, and only while it can show the
// user where the files go: a ticket made before the controller was ready or before the last
// change of sync space is never adopted, and one that arrived while the dialog could not take it
// is remembered as seen and never imported. Every native file of a drop that no transfer record
// adopts is discarded again.

import { TransferError } from '../native/transfer_error.js';
import { readDroppedItems, snapshotDroppedItems } from '../folder_transfer/folder_readers.js';
import { forwardNativeDragState, hasDraggedFiles } from '../relay/transfer_drop_target.js';
import { createNativeFiles } from '../relay/transfer_files.js';

export const DropText = Object.freeze({
  dropWhileBusy: '请在Tarnwick就绪、关闭弹窗后重新拖入文件，以确认上传到当前同步空间。',
  dropAgain: '请关闭弹窗并回到Tarnwick后重新拖入文件。',
  importBusy: '请关闭弹窗并回到Tarnwick后重新拖入文件',
  otherSpace: '请在当前同步空间重新拖入文件',
  organizing: '正在整理拖入的文件和文件夹，请保持应用打开；原文件不会修改。',
  selectionLimit: '一次最多拖入 128 个文件或文件夹，请分批上传',
  queueFull: '拖入任务较多，请等待当前整理完成后再试',
  dropFailed: '这次拖入未完成，请重新拖入；原文件没有修改',
  pageBusy: '请先关闭当前弹窗或等待更新完成，再拖入文件',
  pageDialogOpen: '请先关闭当前弹窗，再拖入文件',
});

/** Drop ids looked at; the oldest leaves first. */
export const SEEN_DROP_LIMIT = 64;

const DROP_EVENT = 'tarnwick-transfer-drop';
const DROP_ERROR_EVENT = 'tarnwick-transfer-drop-error';
const DRAGGING_CLASS = 'is-dragging';

const dropErrorText = (code) =>
  code === 'drop_selection_limit'
    ? DropText.selectionLimit
    : code === 'drop_queue_full'
      ? DropText.queueFull
      : DropText.dropFailed;

/** Installs the drop and paste paths and the native drop events' handlers. */
export function installDrops(ctx) {
  const { state, store, flags, env } = ctx;
  const nativeFiles = createNativeFiles(ctx.callNative);
  const canTakeFiles = () => ctx.isReadyForFiles() && env.isVisible();

  function rememberDropId(dropId) {
    state.seenDropIds.push(dropId);
    if (state.seenDropIds.length > SEEN_DROP_LIMIT) state.seenDropIds.shift();
  }

  async function discardUnadopted(files) {
    const handles = files.map((file) => file?.handle).filter(Boolean);
    if (handles.length === 0) return;
    const named = new Set(
      (await store.listTransfers().catch(() => [])).map((record) => record.sourceNativeHandle),
    );
    for (const handle of handles) {
      if (named.has(handle)) continue;
      await Promise.resolve(ctx.callNative('native_file_discard', { handle })).catch(() => {});
    }
  }

  /** Claims one accepted ticket and stages its files, as a job of the serial chain. */
  function importTicket(ticket, config, generation) {
    return ctx.runUtilityJob(async (signal, job) => {
      if (signal.aborted) return;
      ctx.scopeGuard.assert(generation);
      await ctx.assertTransferScope(config);
      if (!canTakeFiles()) throw new TransferError(DropText.importBusy, 'transfer_import_busy');
      if (!ctx.scopeGuard.acceptsTicket(ticket)) {
        throw new TransferError(DropText.otherSpace, 'transfer_scope_changed');
      }
      ctx.setStatus(DropText.organizing);
      const answer = await ctx.callNative('native_drop_import', { dropId: ticket.dropId });
      const files = Array.isArray(answer?.files) ? answer.files : [];
      try {
        for (const file of files) {
          if (signal.aborted) return;
          ctx.scopeGuard.assert(generation);
          await ctx.assertTransferScope(config);
          await ctx.stageAndSubmit(
            nativeFiles.nativeTransferSource(file),
            'transfer',
            signal,
            file.handle,
            { config, job },
          );
        }
      } finally {
        await discardUnadopted(files);
      }
    });
  }

  /** Looks at the queued tickets once; one pass at a time. */
  async function peekNativeDrops() {
    if (!flags.insideShell || state.peekRunning || !canTakeFiles()) return;
    state.lastPeek = env.now();
    state.peekRunning = true;
    try {
      const tickets = await ctx.callNative('native_drop_peek');
      for (const ticket of Array.isArray(tickets) ? tickets : []) {
        const dropId = ticket?.dropId;
        if (typeof dropId !== 'string' || state.seenDropIds.includes(dropId)) continue;
        rememberDropId(dropId);
        if (!ctx.scopeGuard.acceptsTicket(ticket)) continue;
        if (!canTakeFiles()) {
          ctx.deps.showToast(DropText.dropAgain);
          continue;
        }
        const generation = ctx.scopeGuard.capture();
        const config = await ctx.requireTransferConfig();
        ctx.scopeGuard.assert(generation);
        if (!canTakeFiles()) {
          ctx.deps.showToast(DropText.dropAgain);
          continue;
        }
        ctx.openUtilityDialog('transfer');
        await importTicket(ticket, config, generation);
      }
    } catch (error) {
      ctx.reportUtilityError(error);
    } finally {
      state.peekRunning = false;
    }
  }

  function onNativeDrop(event) {
    const dropId = event?.payload?.dropId;
    if (!canTakeFiles()) {
      if (typeof dropId === 'string' && !state.seenDropIds.includes(dropId)) {
        rememberDropId(dropId);
      }
      ctx.deps.showToast(DropText.dropWhileBusy);
      return;
    }
    peekNativeDrops();
  }

  function onDropError(event) {
    const text = dropErrorText(event?.payload?.code);
    ctx.reportUtilityError(new TransferError(text, 'transfer_drop_failed'));
  }

  /** Subscribes to the shell's drop events (a failed subscription is made up for by the tick). */
  async function watchNativeDrops() {
    if (!flags.insideShell) return;
    const listen = env.listen;
    await Promise.allSettled([
      listen(DROP_EVENT, onNativeDrop),
      forwardNativeDragState(listen, env.window),
      listen(DROP_ERROR_EVENT, onDropError),
    ]);
    // Every ticket queued by now predates the controller, so this pass only marks them seen.
    await peekNativeDrops();
  }

  /** A drop of page files: on the drop zone, or on the window outside the shell. */
  async function importDropped(dataTransfer) {
    let snapshot;
    try {
      snapshot = snapshotDroppedItems(dataTransfer);
    } catch (error) {
      ctx.reportUtilityError(error);
      return;
    }
    const generation = ctx.scopeGuard.capture();
    state.importBusy += 1;
    try {
      if (!ctx.isReadyForFiles()) {
        throw new TransferError(DropText.pageBusy, 'transfer_import_busy');
      }
      const config = await ctx.requireTransferConfig();
      ctx.scopeGuard.assert(generation);
      if (!ctx.isReadyForFiles()) {
        throw new TransferError(DropText.pageDialogOpen, 'transfer_import_busy');
      }
      ctx.openUtilityDialog('transfer');
      await ctx.stagePageRead(
        (signal) => readDroppedItems(snapshot, { signal }),
        config,
        generation,
      );
    } catch (error) {
      ctx.reportUtilityError(error);
    } finally {
      state.importBusy -= 1;
    }
  }

  const { dropzone, dialog } = ctx.el;
  const dragging = (on) => dropzone?.classList.toggle(DRAGGING_CLASS, on);
  const withFiles = (handler) => (event) => {
    if (hasDraggedFiles(event.dataTransfer)) handler(event);
  };
  for (const type of ['dragenter', 'dragover']) {
    dropzone?.addEventListener(
      type,
      withFiles((event) => {
        event.preventDefault();
        dragging(true);
      }),
    );
  }
  dropzone?.addEventListener(
    'dragleave',
    withFiles((event) => {
      if (!dropzone.contains(event.relatedTarget)) dragging(false);
    }),
  );
  // The window's drop overlay takes a drop in the document's capture phase and stops it there,
  // so the zone would never see its own drop; the window's capture phase comes first.
  if (dropzone) {
    for (const type of ['drop', 'dragend']) {
      env.window.addEventListener(type, () => dragging(false), true);
    }
  }
  dropzone?.addEventListener(
    'drop',
    withFiles((event) => {
      event.preventDefault();
      dragging(false);
      // Inside the shell the dropped files arrive as a native ticket.
      if (!flags.insideShell) importDropped(event.dataTransfer);
    }),
  );
  dialog?.addEventListener('paste', (event) => {
    const files = Array.from(event.clipboardData?.files ?? []);
    if (state.tab !== 'transfer' || files.length === 0) return;
    event.preventDefault();
    ctx.importPageFiles(files, 'transfer');
  });

  Object.assign(ctx, { peekNativeDrops, watchNativeDrops, importDropped });
  Object.assign(ctx.hooks, { peekDrops: peekNativeDrops, importDropped });
}
