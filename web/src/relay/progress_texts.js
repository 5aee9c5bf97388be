// What a relay card says about a transfer: sizes and times as text, a progress tracker that
// derives percent, speed and remaining time from a short history of samples, and the status
// line of an upload with the one action that helps.

import {
  MEASURING_SPEED,
  OTHER_PHASE_LABEL,
  UNKNOWN_SIZE,
  fillText,
  remainingTexts,
  transferPhaseLabels,
  uploadStatusTexts,
} from './relay_texts.js';

export { transferPhaseLabels };
export const activeTransferPhases = Object.freeze(['uploading', 'downloading']);
export const credentialErrorCodes = Object.freeze([
  'transfer_http_401',
  'transfer_http_403',
  'transfer_not_configured',
]);

const MAX_SAMPLES = 12;
const SAMPLE_WINDOW_MS = 10_000;
const MIN_RATE_SPAN_MS = 500;
const STALL_MS = 15_000;
const SERVER_WAIT_CODES = new Set([
  'transfer_http_429',
  'transfer_http_503',
  'transfer_unavailable',
]);

const roundHalfUp = (value) => Math.floor(value + 0.5);

/** @param {unknown} number bytes, in decimal units */
export function formatByteSize(number) {
  const value = Math.max(0, Number.isFinite(number) ? /** @type {number} */ (number) : 0);
  if (value >= 1e9) return `${(value / 1e9).toFixed(2)} GB`;
  if (value >= 1e6) return `${(value / 1e6).toFixed(1)} MB`;
  if (value >= 1e3) return `${roundHalfUp(value / 1e3)} KB`;
  return `${roundHalfUp(value)} B`;
}

/** @param {number} seconds */
export function formatRemainingTime(seconds) {
  const n = Number.isFinite(seconds) ? Math.max(1, Math.ceil(seconds)) : 1;
  if (n >= 3600) return fillText(remainingTexts.hours, { n: Math.ceil(n / 3600) });
  if (n >= 60) return fillText(remainingTexts.minutes, { n: Math.ceil(n / 60) });
  return fillText(remainingTexts.seconds, { n });
}

const phaseLabel = (phase) =>
  Object.hasOwn(transferPhaseLabels, phase) ? transferPhaseLabels[phase] : OTHER_PHASE_LABEL;

/**
 * @param {{now?: () => number}} [options] a monotonic clock in ms
 */
export function createProgressTracker({ now = () => performance.now() } = {}) {
  const entries = new Map();

  function snapshot(id) {
    const entry = entries.get(id);
    if (!entry) return null;
    const { samples } = entry;
    const oldest = samples[0];
    const newest = samples[samples.length - 1];
    const span = newest.at - oldest.at;
    const gain = newest.loaded - oldest.loaded;
    const active = activeTransferPhases.includes(entry.phase);
    const rate =
      active && span >= MIN_RATE_SPAN_MS && gain > 0 && now() - entry.lastMovementAt < STALL_MS
        ? (gain / span) * 1000
        : null;
    const { total, loaded } = entry;
    const percent = total === null ? null : Math.min(100, Math.floor((loaded / total) * 100));
    const remaining =
      rate !== null && total !== null && loaded < total
        ? formatRemainingTime((total - loaded) / rate)
        : null;
    let speed = null;
    if (rate !== null) speed = `${formatByteSize(rate)}/s`;
    else if (active) speed = MEASURING_SPEED;
    return {
      id: entry.id,
      phase: entry.phase,
      loaded,
      total,
      direction: entry.direction,
      lastMovementAt: entry.lastMovementAt,
      percent,
      rate,
      remaining,
      label: phaseLabel(entry.phase),
      detail: `${formatByteSize(loaded)} / ${total === null ? UNKNOWN_SIZE : formatByteSize(total)}`,
      speed,
    };
  }

  function observe({ id, phase, loaded, total, direction, cached = false }) {
    if (!id) return null;
    const t = now();
    const size = Number.isFinite(total) && total > 0 ? total : null;
    let held = Number.isFinite(loaded) && loaded >= 0 ? loaded : 0;
    if (size !== null) held = Math.min(held, size);
    const previous = entries.get(id);
    const reset =
      cached ||
      !previous ||
      previous.phase !== phase ||
      previous.direction !== direction ||
      held < previous.loaded;
    const samples = reset ? [] : previous.samples;
    if (samples.length === 0 || samples[samples.length - 1].loaded !== held) {
      samples.push({ at: t, loaded: held });
    }
    while (
      samples.length > 2 &&
      (samples.length > MAX_SAMPLES || samples[1].at < t - SAMPLE_WINDOW_MS)
    ) {
      samples.shift();
    }
    const rose = !reset && held > previous.loaded;
    entries.set(id, {
      id,
      phase,
      loaded: held,
      total: size,
      direction,
      samples,
      lastMovementAt: reset || rose ? t : previous.lastMovementAt,
    });
    return snapshot(id);
  }

  return {
    observe,
    snapshot,
    remove: (id) => void entries.delete(id),
    clear: () => entries.clear(),
  };
}

/** @param {ReturnType<ReturnType<typeof createProgressTracker>['snapshot']>} snapshot */
export function formatProgressSummary(snapshot) {
  if (!snapshot) return '';
  const percent = snapshot.percent === null ? '' : ` · ${snapshot.percent}%`;
  return `${snapshot.label}${percent} · ${snapshot.detail}`;
}

const positiveInteger = (value) => (Number.isSafeInteger(value) && value > 0 ? value : null);
const timeOrZero = (value) => (Number.isSafeInteger(value) ? value : 0);

/**
 * @param {any} record the interface's transfer record
 * @param {{now?: number, online?: boolean}} [options]
 * @returns {{label: string, detail: string, action: 'resume' | 'settings' | 'retry' | null}}
 */
export function uploadStatusText(record, { now = Date.now(), online = true } = {}) {
  const texts = uploadStatusTexts;
  const state = record.nativeOwned ? record.nativeState : record.uploadPhase || record.localState;
  const loaded =
    positiveInteger(record.nativeOwned ? record.nativeLoaded : record.uploadLoaded) ?? 0;
  const size = positiveInteger(record.byteLength);
  const base =
    loaded > 0 && size !== null
      ? fillText(texts.progressDetail, { n: Math.floor((Math.min(loaded, size) / size) * 100) })
      : texts.storedDetail;
  const due = Math.max(timeOrZero(record.nextAttemptAt), timeOrZero(record.serverRetryAt));
  const wait = Math.max(0, Math.ceil((due - now) / 1000));
  const { lastError } = record;

  if (record.userPaused || state === 'paused') {
    const label = record.nativePauseReason === 'scope' ? texts.scopePaused : texts.userPaused;
    return { label, detail: base, action: 'resume' };
  }
  if (credentialErrorCodes.includes(lastError)) {
    return { label: texts.credentials, detail: texts.credentialsDetail, action: 'settings' };
  }
  if (lastError === 'background_notification_required') {
    return { label: texts.notification, detail: texts.notificationDetail, action: 'resume' };
  }
  if (lastError === 'background_time_limit') {
    return { label: texts.timeLimit, detail: texts.timeLimitDetail, action: 'resume' };
  }
  if (wait > 0 && SERVER_WAIT_CODES.has(lastError)) {
    return {
      label: fillText(texts.serverWait, { n: wait }),
      detail: `${base} ${texts.serverWaitDetail}`,
      action: null,
    };
  }
  if (state === 'blocked' || (record.uploadRetryable === false && state === 'pending')) {
    return { label: texts.blocked, detail: base, action: 'resume' };
  }
  if (state === 'waiting_network' || (state === 'pending' && lastError)) {
    let label = texts.offline;
    if (online) label = wait > 0 ? fillText(texts.networkWait, { n: wait }) : texts.reconnecting;
    return { label, detail: base, action: 'retry' };
  }
  if (state === 'queued' || state === 'pending') {
    return { label: texts.queued, detail: base, action: null };
  }
  const sent = size !== null && loaded >= size;
  return {
    label: sent ? texts.confirming : texts.uploading,
    detail: texts.uploadingDetail,
    action: null,
  };
}
