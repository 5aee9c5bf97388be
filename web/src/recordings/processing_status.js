// What a recording's card says of its processing: a pure function of one relay item and the
// local time. Times the relay sets (leases, retries, the host's lease) are compared with the
// relay's clock as estimated from the answer that carried the item.

import { validateProcessorPresence } from '../relay/processor_presence.js';
import { estimateServerTime } from '../relay/transfer_client.js';

const FAILED_LABEL = '处理未完成，可查看转写或继续处理';

/** Label of each processing phase the relay reports. */
export const processingPhaseLabels = Object.freeze({
  queued: '等待 Mac 处理',
  downloading: '正在读取录音素材',
  preparing: '正在准备音频',
  ocr: '正在识别材料照片',
  transcribing: '正在转写录音',
  organizing: '转写已完成 · 正在整理笔记',
  syncing: '整理已完成 · 正在同步成品笔记',
  completed: '图文笔记已就绪',
  waiting_retry: '等待自动重试',
  // Never shown: a failed task takes the failure label first.
  failed: FAILED_LABEL,
  cancelled: '已取消整理',
});

/** Detail of each processing failure the processing host reports. */
export const processingErrorDetails = Object.freeze({
  charge_unknown: '上次响应未完整确认，已保留完成的内容，可继续处理。',
  budget_unsettled: '旧版费用保护曾暂停此任务，新版不再要求核账后继续。',
  budget_exceeded: '旧版费用上限曾暂停此任务，新版已取消应用费用上限。',
  provider_not_configured: 'Mac 处理服务尚未配置模型凭据。',
  ark_not_authorized: '请检查 Mac 处理端的语音模型授权。',
  asr_not_authorized: '请检查 Mac 处理端的语音资源授权。',
  invalid_note_output: '整理结果未通过内容校验，未发布不可靠的笔记。',
  model_incomplete: 'AI 整理未完成，转写内容已保留；可以先查看转写，稍后继续整理。',
  model_output_limit: 'AI 整理输出未完整，转写内容已保留；可以先查看转写，调整整理后再继续。',
  model_service_error: 'AI 整理服务暂时失败，转写内容已保留，等待重试。',
  model_content_filter: 'AI 整理未通过内容检查，转写内容已保留；请先核对材料，再决定是否继续。',
  model_request_failed: 'AI 整理请求未完成，转写内容已保留，稍后可继续处理。',
  model_request_incomplete: 'AI 整理响应未完整返回，转写内容已保留，稍后可继续处理。',
  model_invalid_response: 'AI 整理结果无法读取，转写内容已保留，可以先查看转写。',
  model_invalid_stream: 'AI 整理响应未完整确认，转写内容已保留，稍后可继续处理。',
  model_no_response: 'AI 整理未返回结果，转写内容已保留，稍后可继续处理。',
  note_id_conflict: '成品笔记已被编辑，未覆盖已有内容。',
  transfer_network_error: '处理端网络暂不可用，已保存完成的进度。',
  transfer_interrupted: '连接中断或超时，已保存完成的进度。',
  lease_lost: '处理端连接中断，等待重新领取任务。',
  no_speech: '未识别到可整理的人声，原录音仍保留。',
  recording_cancelled: '已停止后续处理，原材料仍可下载或删除。',
});

const GENERAL_ERROR_DETAIL = '上次处理未完成，原素材和已完成步骤仍保留。';
const TRANSCRIPT_PHASES = new Set(['organizing', 'syncing', 'completed']);

/** A table's text for a key it holds itself: "constructor" or "__proto__" find nothing. */
const ownText = (table, key) =>
  typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : undefined;

/** @param {any} item @param {number} now */
function deriveFacts(item, now) {
  const serverNow = estimateServerTime(item, now);
  const presence = validateProcessorPresence(item.processorPresence);
  const control = item.controlState || 'active';
  const completed = item.processingStatus === 'completed';
  const stopping = control === 'cancel_requested' || item.cancelRequested === true;
  const cancelled = control === 'cancelled';
  const leaseAlive = Number.isFinite(item.leaseUntil) && item.leaseUntil > serverNow;
  const { progressCompleted: done, progressTotal: total } = item;
  const wholeCounts = Number.isInteger(done) && Number.isInteger(total) && total > 0;
  const allSegments = wholeCounts && done === total;
  return {
    presence,
    hostOffline:
      presence !== null &&
      (presence.state === 'offline' ||
        (presence.state === 'online' && presence.leaseUntil <= serverNow)),
    controls: item.processingVersion === 2,
    leaseAlive,
    control,
    completed,
    stopping,
    cancelled,
    stale:
      item.processingStatus === 'processing' &&
      !leaseAlive &&
      !completed &&
      !stopping &&
      !cancelled,
    retrySeconds: Number.isFinite(item.nextRetryAt)
      ? Math.max(0, Math.ceil((item.nextRetryAt - serverNow) / 1000))
      : 0,
    segmentsKnown: wholeCounts && done >= 0 && done <= total,
    transcriptReady:
      completed ||
      TRANSCRIPT_PHASES.has(item.phase) ||
      (item.phase === 'transcribing' && allSegments),
    failed: item.processingStatus === 'failed' || item.phase === 'failed',
  };
}

const STATUS_LABELS = { pending: '等待 Mac 处理', processing: '正在处理录音' };

/** @param {any} item @param {ReturnType<typeof deriveFacts>} facts */
function labelAndDetail(item, facts) {
  const { presence, hostOffline, completed, stopping, cancelled, stale, failed } = facts;
  const segments = item.phase === 'transcribing' && facts.segmentsKnown;
  let label = completed
    ? processingPhaseLabels.completed
    : failed
      ? FAILED_LABEL
      : (ownText(processingPhaseLabels, item.phase) ??
        ownText(STATUS_LABELS, item.processingStatus) ??
        '等待处理');
  const code = item.errorCode;
  let detail =
    code === null || code === undefined || code === ''
      ? ''
      : (ownText(processingErrorDetails, code) ?? GENERAL_ERROR_DETAIL);
  if (segments) label += ` · 已完成 ${item.progressCompleted}/${item.progressTotal} 段`;
  const seconds = facts.retrySeconds;
  if (seconds > 0 && !completed) {
    label =
      seconds < 60
        ? `等待自动重试 · 约 ${seconds} 秒`
        : `等待自动重试 · 约 ${Math.ceil(seconds / 60)} 分钟`;
  }
  if (stale) {
    label = '处理端暂无响应';
    detail = '任务已保留；请确认 Mac 已开机并联网，也可以继续处理或取消。';
  }
  const waitingForHost =
    !failed &&
    (item.processingStatus === 'pending' ||
      item.phase === 'queued' ||
      stale ||
      (hostOffline && item.processingStatus === 'processing'));
  if (presence !== null && waitingForHost && !completed && !stopping && !cancelled) {
    if (hostOffline) {
      label = '等待 Mac mini 处理主机重新上线';
      detail =
        (segments ? `已确认 ${item.progressCompleted}/${item.progressTotal} 段。` : '') +
        '主机暂未在线响应，可能关机、休眠或断网。任务已保留，主机重新开机、登录并联网后会自动接续，无需重复上传。';
    } else if (presence.state === 'unknown') {
      label = '等待 Mac mini 处理主机响应';
      detail =
        '尚未收到主机在线确认，录音已保留；请确认 Mac mini 已开机、登录并联网，不需要重新上传。';
    } else if (!stale) {
      label = '已排队，等待 Mac mini 整理';
      detail ||= '处理主机在线，完成后会自动同步为笔记。';
    }
  }
  if (cancelled) {
    label = '已取消整理';
    detail = '不会继续调用 AI；可以下载原材料、重新整理或删除。';
  }
  if (stopping) {
    label = item.deleteRequested === true ? '正在停止并删除原材料' : '正在停止处理';
    detail = '已请求停止后续步骤，正在等待安全确认；已发出的模型请求可能仍然计费。';
  }
  if (completed) detail = '成品笔记已同步，删除原材料不会删除笔记。';
  return { label, detail };
}

/** @param {any} item @param {ReturnType<typeof deriveFacts>} facts */
function viewOf(item, facts) {
  const { controls, completed, stopping, cancelled, control } = facts;
  const { label, detail } = labelAndDetail(item, facts);
  const progress = item.progress;
  const showProgress =
    Number.isFinite(progress) &&
    progress >= 0 &&
    progress <= 100 &&
    !facts.hostOffline &&
    !facts.stale &&
    !completed &&
    !stopping &&
    !cancelled;
  return {
    label,
    detail,
    canViewTranscript:
      item.kind !== 'transfer' &&
      control !== 'deleted' &&
      item.status !== 'deleted' &&
      item.status !== 'expired' &&
      (facts.failed || facts.transcriptReady),
    canRetry: controls && !completed && !stopping && !facts.leaseAlive && control !== 'deleted',
    canCancel: controls && !completed && !stopping && !cancelled && control !== 'deleted',
    progress: showProgress ? progress : null,
  };
}

/**
 * @typedef {{label: string, detail: string, canViewTranscript: boolean, canRetry: boolean,
 *   canCancel: boolean, progress: number | null}} ProcessingStatusView
 */

/**
 * @param {any} item a relay item as the transfer client decodes it
 * @param {number} [now] local milliseconds
 * @returns {ProcessingStatusView}
 */
export function describeProcessingStatus(item, now = Date.now()) {
  const source = item ?? {};
  return viewOf(source, deriveFacts(source, now));
}

/**
 * The same view with the facts the dialog's card also needs.
 * @param {any} record
 * @param {number} [now]
 */
export function processingStatusText(record, now = Date.now()) {
  const source = record ?? {};
  const facts = deriveFacts(source, now);
  const view = viewOf(source, facts);
  return {
    label: view.label,
    detail: view.detail,
    stale: facts.stale,
    retrySeconds: facts.retrySeconds,
    canViewTranscript: view.canViewTranscript,
    canRetry: view.canRetry,
    canCancel: view.canCancel,
    canDelete: !facts.stopping && facts.control !== 'deleted',
    progress: view.progress,
  };
}
