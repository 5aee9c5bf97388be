// The full-window hint while files are dragged over the page, and the drop that hands them to
// the relay dialog. Inside the desktop shell the native side takes file drops itself and
// reports the drag as "tarnwick-transfer-drag"; forwardNativeDragState turns those reports
// into the window event this module listens to.

export const DRAG_STATE_EVENT = 'tarnwick-transfer-drag-state';
const NATIVE_DRAG_EVENT = 'tarnwick-transfer-drag';
const HINT_ID = 'transfer-drag-hint';
const TARGET_CLASS = 'is-transfer-drag-target';

/**
 * Whether a DOM drag carries files.
 * @param {DataTransfer | null | undefined} transfer
 */
export function hasDraggedFiles(transfer) {
  if (!transfer) return false;
  if (Array.from(transfer.types ?? []).includes('Files')) return true;
  if (Array.from(transfer.items ?? []).some((item) => item?.kind === 'file')) return true;
  return (transfer.files?.length ?? 0) > 0;
}

/**
 * @param {{
 *   target?: EventTarget,
 *   onDrop?: (transfer: DataTransfer) => unknown,
 *   nativeFiles?: boolean,
 *   canAccept?: () => boolean,
 *   onBlocked?: () => void,
 *   onError?: (error: unknown) => void,
 * }} [options]
 * @returns {{reset: () => void, dispose: () => void}}
 */
export function createTransferDropTarget({
  target = globalThis.document,
  onDrop = () => {},
  nativeFiles = false,
  canAccept = () => true,
  onBlocked = () => {},
  onError = () => {},
} = {}) {
  const view = globalThis.window;
  const page = globalThis.document;
  let depth = 0;
  let nativeDrag = false;

  const refresh = () => {
    const show = canAccept() === true && (depth > 0 || nativeDrag);
    page.documentElement.classList.toggle(TARGET_CLASS, show);
    const hint = page.getElementById(HINT_ID);
    if (hint) hint.hidden = !show;
  };
  const reset = () => {
    depth = 0;
    nativeDrag = false;
    refresh();
  };
  const withFiles = (handler) => (event) => {
    if (hasDraggedFiles(event.dataTransfer)) handler(event);
  };
  const onDragEnter = withFiles(() => {
    depth += 1;
    refresh();
  });
  const onDragOver = withFiles((event) => {
    event.preventDefault();
    event.dataTransfer.dropEffect = canAccept() === true ? 'copy' : 'none';
    if (depth === 0) depth = 1;
    refresh();
  });
  const onDragLeave = withFiles((event) => {
    // Leaving the window has no related target; moving between elements has one.
    depth = event.relatedTarget ? Math.max(0, depth - 1) : 0;
    refresh();
  });
  const onDropped = withFiles((event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
    reset();
    if (canAccept() !== true) {
      onBlocked();
      return;
    }
    if (nativeFiles) return;
    try {
      Promise.resolve(onDrop(event.dataTransfer)).catch((error) => onError(error));
    } catch (error) {
      onError(error);
    }
  });
  const onDragState = (event) => {
    nativeDrag = event.detail?.active === true;
    if (!nativeDrag) depth = 0;
    refresh();
  };

  const targetListeners = [
    ['dragenter', onDragEnter],
    ['dragover', onDragOver],
    ['dragleave', onDragLeave],
    ['drop', onDropped],
  ];
  const windowListeners = [
    [DRAG_STATE_EVENT, onDragState],
    ['blur', reset],
  ];
  for (const [type, listener] of targetListeners) target.addEventListener(type, listener, true);
  for (const [type, listener] of windowListeners) view.addEventListener(type, listener);

  return {
    reset,
    dispose() {
      for (const [type, listener] of targetListeners) target.removeEventListener(type, listener, true);
      for (const [type, listener] of windowListeners) view.removeEventListener(type, listener);
      reset();
    },
  };
}

/** The name the rest of the interface knows the drop target by. */
export const createDropTarget = createTransferDropTarget;

/**
 * Re-dispatches the shell's drag reports as the window event the drop target listens to.
 * @param {(event: string, handler: (event: {payload: any}) => void) => Promise<() => Promise<void>>} listen
 * @param {EventTarget} [view]
 */
export function forwardNativeDragState(listen, view = globalThis.window) {
  const Custom = view.CustomEvent ?? CustomEvent;
  return listen(NATIVE_DRAG_EVENT, (event) => {
    view.dispatchEvent(new Custom(DRAG_STATE_EVENT, { detail: { active: event.payload?.active === true } }));
  });
}
