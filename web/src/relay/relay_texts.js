// The texts the relay cards show, as they stand: phase labels, upload status lines and the lines
// of a record under deletion. "{n}" and "{size}" mark what is filled in.

export const transferPhaseLabels = Object.freeze({
  preparing_folder: '整理文件夹',
  encrypting: '加密保存',
  fingerprinting: '本机判重',
  uploading: '上传中',
  downloading: '下载中',
  verifying: '校验文件',
  exporting: '准备另存',
  queued: '已排队',
  waiting_network: '等待网络，恢复后续传',
  paused: '已暂停',
  blocked: '传输受阻，可重试',
  downloaded: '已接收，等待校验',
  ready: '上传完成',
  completed: '下载完成',
  duplicate: '已找到相同录音',
});
export const OTHER_PHASE_LABEL = '处理中';
export const UNKNOWN_SIZE = '大小待确认';
export const MEASURING_SPEED = '计算速度中';

export const remainingTexts = Object.freeze({
  hours: '约 {n} 小时',
  minutes: '约 {n} 分钟',
  seconds: '约 {n} 秒',
});

export const uploadStatusTexts = Object.freeze({
  progressDetail: '已确认 {n}%，完成分块不会重传。',
  storedDetail: '已加密保存在本机，断线不需要重新选择文件。',
  scopePaused: '同步空间已切换，上传暂停',
  userPaused: '上传已暂停，等待你继续',
  credentials: '同步设置需要检查，上传未继续',
  credentialsDetail: '访问凭据或权限无效，不会反复自动重试；原文件与已完成分块保留。',
  notification: '需要通知权限才能后台上传',
  notificationDetail: '请在系统设置中允许Tarnwick显示通知，再继续；原文件仍保留。',
  timeLimit: '已达到系统后台运行时限',
  timeLimitDetail: '回到Tarnwick后可继续，已完成分块保留。',
  serverWait: '服务器要求等待 {n} 秒后续传',
  serverWaitDetail: '等待期间不会反复请求服务器。',
  blocked: '自动重试已暂停，可手动继续',
  networkWait: '网络暂时中断，{n} 秒后自动续传',
  reconnecting: '正在重新连接，稍后自动续传',
  offline: '当前离线，联网后自动续传',
  queued: '已排队，等待上传',
  confirming: '文件已发送，正在确认上传结果',
  uploading: '正在上传',
  uploadingDetail: '断线会保留完成分块并自动重连。',
});

const UNTOUCHED = '原文件、成品笔记和已另存副本';

export const deleteStatusTexts = Object.freeze({
  saving: '正在保存删除请求',
  savingOnline: `正在提交删除；${UNTOUCHED}不受影响。`,
  savingOffline: '当前离线，正在保存删除请求并停止后续上传。',
  offline: '已停止上传，等待联网删除',
  offlineDetail: `删除请求已记住，不会自动恢复上传。联网后可重试确认云端删除；确认前Tarnwick副本暂时保留，${UNTOUCHED}不受影响。`,
  blockedRecording: '删除尚未确认，可重试',
  blockedFile: '删除尚未完成，可重试',
  blockedScope: `此{what}属于原同步空间，请切回原空间后重试删除。不会恢复上传，${UNTOUCHED}保留。`,
  blockedSettings: `请检查原同步空间的连接设置，再重试删除。不会恢复上传，${UNTOUCHED}保留。`,
  blockedOther: `删除确认暂未完成，Tarnwick副本仍保留；不会恢复上传。请重试删除，${UNTOUCHED}不受影响。`,
  recordingWord: '录音',
  fileWord: '文件',
  cleaning: '正在清理Tarnwick副本',
  cleaningDetail: '正在清理本机临时缓存；不会删除原文件、成品笔记或已另存副本。',
  waitingNetwork: '等待联网确认删除',
  waitingNetworkDetail: `删除请求已记住，不会自动恢复上传。网络恢复后会继续确认，也可重试删除；确认前Tarnwick副本暂时保留，${UNTOUCHED}不受影响。`,
  stoppingRecording: '正在安全删除录音',
  stoppingFile: '正在安全停止并删除文件',
  waitingServerRecording: '正在等待安全停止并删除原材料',
  confirming: '正在确认云端删除',
  runningDetail:
    '删除请求已保存，不会继续上传。传输安全停止且云端删除确认后，才清理Tarnwick缓存；原文件和已另存副本保留。',
});

/**
 * @param {string} text
 * @param {Record<string, string | number>} values
 */
export const fillText = (text, values) =>
  text.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
