// What one card of the relay dialog shows for a transfer record, as plain data: the size,
// duration, state, download and expiry texts and the buttons, each decided from the record and
// the dialog's own knowledge of what runs for it. The view turns this into elements.

import { fillText } from '../relay/relay_texts.js';
import { uploadStatusText } from '../relay/progress_texts.js';
import { serverAdjustedNow } from '../relay/transfer_client.js';
import { deletionStatusText } from '../relay/transfer_deletion.js';
import { ButtonText, CardText, DownloadExtraText, DownloadText } from './utility_texts.js';

const MINUTE_MS = 60_000;
const UPLOADING_STATES = new Set(['pending', 'uploading', 'background_uploading']);
const NATIVE_LIVE = new Set(['queued', 'uploading', 'waiting_network']);
const DOWNLOAD_LIVE = new Set(['queued', 'downloading', 'waiting_network']);
const DOWNLOAD_RECEIVED = new Set(['downloaded', 'verifying', 'ready', 'saved']);
const DOWNLOAD_CANCELLABLE = new Set([
  'queued',
  'downloading',
  'waiting_network',
  'paused',
  'blocked',
  'downloaded',
  'verifying',
  'ready',
]);

/** @param {unknown} bytes */
export function sizeText(bytes) {
  const value = Number.isFinite(bytes) ? Math.max(0, /** @type {number} */ (bytes)) : 0;
  if (value >= 1e9) return `${(value / 1e9).toFixed(2)} GB`;
  if (value >= 1e6) return `${(value / 1e6).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(value / 1000))} KB`;
}

/** @param {unknown} milliseconds */
export function durationText(milliseconds) {
  const ms = Number.isFinite(milliseconds) ? Math.max(0, /** @type {number} */ (milliseconds)) : 0;
  const seconds = Math.floor(ms / 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(Math.floor(seconds / 60))}:${two(seconds % 60)}`;
}

/** @param {any} record */
export const isBeingDeleted = (record) =>
  record?.localDeleteRequested === true && record.localDeleteState !== 'complete';

/** @param {any} record */
export const hasExpiryCleanup = (record) =>
  record?.expiryCleanupState === 'pending' || record?.expiryCleanupState === 'blocked';

const isSealed = (record) => Boolean(record.encryptedMetadata);
const isFolder = (record) => Boolean(record.metadata?.folder);

/**
 * @param {any} record
 * @param {{now?: number, deleting?: boolean}} [options]
 */
export function expiryText(record, { now = Date.now(), deleting = isBeingDeleted(record) } = {}) {
  const t = CardText;
  if (deleting) return t.expiryDeleting;
  if (hasExpiryCleanup(record)) return t.expiryCleanup;
  if (record.localState === 'draft') return t.expiryDraft;
  if (record.localState === 'duplicate') return t.expiryDuplicate;
  if (record.deleteRequested) return t.expiryDeleteRequested;
  if (record.controlState === 'cancelled') return t.expiryControlCancelled;
  if (record.keep) return t.expiryKept;
  if (!Number.isFinite(record.expiresAt)) {
    return record.kind === 'recording' ? t.expiryRecordingUnscheduled : t.expiryFileUnscheduled;
  }
  const left = record.expiresAt - serverAdjustedNow(record, now);
  if (!(left > 0)) return t.expiryDue;
  const minutes = Math.ceil(left / MINUTE_MS);
  if (minutes >= 60) {
    return fillText(t.expiryHours, { h: Math.floor(minutes / 60), m: minutes % 60 });
  }
  return fillText(t.expiryMinutes, { m: minutes });
}

/**
 * @typedef {object} DownloadFacts
 * @property {boolean} [saving] its save runs
 * @property {'queued' | 'running'} [verify] its place in the verify queue
 * @property {'queued' | 'running'} [admission] its place in the admission queue
 * @property {boolean} [starting] its download is being started
 * @property {boolean} [insideShell]
 */

/**
 * @param {any} record
 * @param {DownloadFacts} facts
 * @returns {string | null}
 */
export function downloadViewState(record, facts) {
  if (facts.saving) return 'saving';
  if (facts.insideShell && facts.verify === 'queued') return 'verify_queued';
  if (facts.verify === 'queued' || facts.admission === 'queued') return 'queued';
  if (facts.starting && !facts.verify) return 'connecting';
  return record.downloadState || null;
}

/**
 * @param {string} view
 * @param {{insideShell?: boolean, lastError?: unknown}} [options]
 */
export function downloadStateText(view, { insideShell = true, lastError = null } = {}) {
  if (view === 'downloaded' && lastError) return DownloadExtraText.downloadedFailed;
  if (view === 'saved')
    return insideShell ? DownloadExtraText.savedShell : DownloadExtraText.savedPage;
  return Object.hasOwn(DownloadText, view) ? DownloadText[view] : DownloadExtraText.unknown;
}

/**
 * Whether the download of the record counts as running (it has a pause button).
 * @param {any} record
 * @param {DownloadFacts} facts
 */
export function downloadRunning(record, facts) {
  if (facts.saving) return false;
  const state = record.downloadState;
  if (facts.insideShell) {
    return (
      (!facts.verify && DOWNLOAD_LIVE.has(state)) ||
      (Boolean(facts.starting) && !DOWNLOAD_RECEIVED.has(state))
    );
  }
  return (
    DOWNLOAD_LIVE.has(downloadViewState(record, facts) ?? '') ||
    Boolean(facts.starting) ||
    Boolean(facts.verify)
  );
}

/**
 * @typedef {DownloadFacts & {
 *   now?: number, online?: boolean, deletingHere?: boolean, deletionRunning?: boolean,
 *   inUploadQueue?: boolean, busy?: boolean, isProgressId?: boolean, recorderEntry?: any,
 *   saveHint?: string | null, receiptUnconfirmed?: boolean,
 *   processingStatusText?: (record: any) => any}} CardFacts
 */

/**
 * @param {any} record
 * @param {CardFacts} facts
 * @param {{upload: any, processing: any, deleting: boolean}} derived
 */
function stateText(record, facts, { upload, processing, deleting }) {
  const t = CardText;
  if (deleting) {
    return deletionStatusText(record, {
      running: Boolean(facts.deletionRunning),
      submitting: Boolean(facts.deletingHere),
      online: facts.online !== false,
    }).label;
  }
  if (record.expiryCleanupState === 'blocked') return t.cleanupBlocked;
  if (record.expiryCleanupState === 'pending') return t.cleanupPending;
  if (facts.recorderEntry?.errorCode === 'recording_storage_backpressure') return t.backpressure;
  if (record.userPaused) return t.userPaused;
  switch (record.localState) {
    case 'draft':
      return t.draft;
    case 'duplicate':
      return record.duplicateReceipt?.noteId ? t.duplicateLinked : t.duplicateWaiting;
    case 'staging':
      return t.staging;
    case 'staging_failed':
      return t.stagingFailed;
    case 'pending':
      return upload?.label || t.pendingFallback;
    case 'uploading':
      return upload?.label || t.uploadingFallback;
    case 'background_uploading':
      return (
        upload?.label ?? uploadStatusText(record, { now: facts.now, online: facts.online }).label
      );
    case 'remote_uploading':
      return t.remoteUploading;
    case 'interrupted':
      return t.interrupted;
    default:
      if (record.kind === 'recording') return processing?.label ?? '';
      return t.downloadable;
  }
}

/**
 * @param {any} record
 * @param {CardFacts} facts
 * @param {{upload: any, processing: any}} derived
 */
function cardButtons(record, facts, { upload, processing }) {
  const t = ButtonText;
  const buttons = [];
  const add = (action, label, options = {}) => buttons.push({ action, label, ...options });
  const recording = record.kind === 'recording';
  const ready = record.status === 'ready';
  const cleanup = hasExpiryCleanup(record);
  const sealedUploading = isSealed(record) && UPLOADING_STATES.has(record.localState);

  if (record.expiryCleanupState === 'blocked') add('retryCleanup', t.retryCleanup);
  if (recording && record.localState === 'duplicate' && record.noteId) {
    add('showOriginalNote', t.showOriginalNote);
  }
  if (
    isSealed(record) &&
    ((record.localState === 'background_uploading' && NATIVE_LIVE.has(record.nativeState)) ||
      facts.inUploadQueue)
  ) {
    add('pauseUpload', t.pauseUpload);
  }
  if (sealedUploading && upload?.action) {
    if (upload.action === 'settings') add('openSettings', t.checkSettings);
    else add('resumeUpload', upload.action === 'retry' ? t.retryNow : t.resumeUpload);
  }
  if (ready && !cleanup) {
    const running = downloadRunning(record, facts);
    if (running) add('pauseDownload', t.pauseDownload);
    if (!running && !facts.verify && !facts.saving) {
      const state = record.downloadState;
      const folder = isFolder(record);
      if (
        (state === 'ready' || state === 'saved') &&
        record.downloadOutputHandle &&
        facts.insideShell
      ) {
        add('startDownload', folder ? t.saveFolder : t.saveFile);
      } else if (state === 'paused' || state === 'blocked') {
        add('startDownload', t.continueDownload);
      } else if (state === 'downloaded') {
        add('startDownload', t.continueVerify);
      } else if (state === 'saved') {
        add('startDownload', t.downloadAgain);
      } else if (state !== 'verifying' && state !== 'cancelling') {
        add('startDownload', folder ? t.downloadFolder : t.download);
      }
    }
    if (
      !facts.saving &&
      (running || Boolean(facts.verify) || DOWNLOAD_CANCELLABLE.has(record.downloadState))
    ) {
      add('cancelDownload', t.cancelDownload, { danger: true });
    }
    if (recording) {
      if (record.noteId) add('showNote', t.showNote);
      if (processing?.canViewTranscript) add('showTranscript', t.showTranscript);
      if (processing?.canRetry) {
        add(
          'processingRetry',
          record.controlState === 'cancelled' ? t.reprocess : t.continueProcessing,
        );
      }
      if (processing?.canCancel) add('processingCancel', t.cancelProcessing);
      add('toggleKeep', record.keep ? t.unkeep : t.keep);
    }
  }
  if (
    (!ready || cleanup) &&
    !sealedUploading &&
    ['pending', 'uploading', 'staging_failed'].includes(record.localState)
  ) {
    add('retryUpload', record.userPaused ? t.resumeUpload : t.retryUpload);
  }
  if (!recording) {
    add('deleteFile', ready ? t.deleteFile : t.cancelAndDelete, {
      danger: true,
      deleteAction: true,
    });
  } else {
    if (
      !cleanup &&
      record.localState !== 'duplicate' &&
      !record.deleteRequested &&
      (!ready || record.processingVersion === 2)
    ) {
      add('deleteRecording', t.deleteRecording, { danger: true });
    }
    if (
      record.localState === 'duplicate' &&
      !record.photoCount &&
      (facts.recorderEntry || record.sourceNativeHandle)
    ) {
      add('deleteRecordingCopy', t.deleteCopy, { danger: true });
    }
  }
  const disabled = Boolean(facts.busy);
  return buttons.map((button) => ({ danger: false, deleteAction: false, disabled, ...button }));
}

/** @param {unknown} time */
function localDateTime(time) {
  if (!Number.isFinite(time)) return null;
  const date = new Date(/** @type {number} */ (time));
  if (Number.isNaN(date.getTime())) return null;
  return date.toLocaleString('zh-CN', {
    month: 'numeric',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

/**
 * The whole content of one card.
 * @param {any} record
 * @param {CardFacts} facts
 */
export function describeCard(record, facts) {
  const t = CardText;
  const now = facts.now ?? Date.now();
  const online = facts.online !== false;
  const deleting = isBeingDeleted(record) || Boolean(facts.deletingHere);
  const recording = record.kind === 'recording';
  const folder = record.metadata?.folder;
  const upload =
    isSealed(record) && UPLOADING_STATES.has(record.localState)
      ? uploadStatusText(record, { now, online })
      : null;
  const processing =
    recording && record.status === 'ready' ? (facts.processingStatusText?.(record) ?? null) : null;

  let meta = sizeText(record.byteLength);
  if (Number.isFinite(record.metadata?.durationMs)) {
    meta += ` · ${durationText(record.metadata.durationMs)}`;
  }
  meta += ` · ${stateText(record, facts, { upload, processing, deleting })}`;

  const card = {
    id: record.id,
    icon: recording ? t.iconRecording : folder ? t.iconFolder : t.iconFile,
    title: record.metadata?.name || t.untitled,
    folderLine: folder
      ? fillText(t.folderLine, {
          files: folder.fileCount ?? 0,
          folders: folder.directoryCount ?? 0,
        })
      : null,
    meta,
    deleting,
    deletingState: deleting ? record.localDeleteState || 'submitting' : null,
    deleteStatus: null,
    uploadDetail: null,
    downloadLine: null,
    saveHint: facts.saveHint || null,
    showProgress: false,
    receiptNote: null,
    expiry: null,
    processing: null,
    buttons: [],
  };

  if (deleting) {
    const status = deletionStatusText(record, {
      running: Boolean(facts.deletionRunning),
      submitting: Boolean(facts.deletingHere),
      online,
    });
    card.deleteStatus = status.detail;
    card.saveHint = null;
    card.buttons = [
      {
        action: recording ? 'deleteRecording' : 'deleteFile',
        label: status.retry ? ButtonText.retryDelete : ButtonText.deleting,
        danger: true,
        deleteAction: true,
        disabled: !status.retry || Boolean(facts.busy),
      },
    ];
    return card;
  }

  if (upload) card.uploadDetail = upload.detail;
  const view = downloadViewState(record, facts);
  if (view) {
    card.downloadLine = downloadStateText(view, {
      insideShell: facts.insideShell !== false,
      lastError: record.downloadLastError,
    });
  }
  card.showProgress =
    record.expiryCleanupState !== 'pending' &&
    (Boolean(facts.starting) ||
      Boolean(facts.verify) ||
      Boolean(facts.inUploadQueue) ||
      (Boolean(record.downloadState) &&
        record.downloadState !== 'saved' &&
        record.downloadState !== 'cancelled') ||
      record.localState === 'background_uploading' ||
      Boolean(facts.isProgressId));
  if (facts.receiptUnconfirmed) card.receiptNote = t.receiptPending;
  card.expiry = expiryText(record, { now, deleting: false });
  if (processing) {
    card.processing = {
      detail: processing.detail || null,
      progress: Number.isFinite(processing.progress) ? processing.progress : null,
      progressLabel: `${processing.label ?? ''}${t.progressSuffix}`,
      lastResponse: localDateTime(record.updatedAt),
    };
    if (card.processing.lastResponse) {
      card.processing.lastResponse = `${t.lastResponse}${card.processing.lastResponse}`;
    }
  }
  card.buttons = cardButtons(record, facts, { upload, processing });
  return card;
}
