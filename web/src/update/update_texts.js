// What the update card and the update notice say for a controller state.

const REASON_TEXTS = {
  recording: '录音结束',
  transfer: '传输结束',
  saving: '笔记保存',
  syncing: '当前同步结束',
  importing: '文件导入结束',
  dialog: '关闭当前面板',
  editing: '空闲一分钟',
  hidden: '回到应用',
  not_ready: '应用初始化',
  safety_unavailable: '安全检查恢复',
  postponed: '你手动重启更新',
};
const SYNC_STAGE_TEXTS = {
  'local-save': '本机保存',
  'local-queue': '待同步队列读取',
  'network-and-commit': '云端请求或本机同步确认',
  'local-merge': '本机合并保存',
};
const ERROR_TEXTS = {
  intent_clear_failed: '取消等待尚未安全保存；重开应用仍可能恢复之前的更新请求，请先重试取消。',
  save_failed: '本地保存或安全检查尚未完成，更新已暂缓；请检查笔记文件夹和传输状态。',
  intent_save_failed: '更新请求尚未安全保存，未开始安装；请检查本机空间后重试。',
};

export const UpdateText = Object.freeze({
  intentSaving: '正在安全保存更新或取消请求，请稍候…',
  unknownPhase: '等待更新。',
  checkFailed: '暂时无法检查更新，已有笔记不受影响。',
  downloadPageFailed: (host) => `下载页面暂时无法打开，请在浏览器访问 ${host}。`,
  automaticNotSaved: '自动更新设置尚未保存，请重试。',
  refusedSaving: '本地保存或文件夹检查尚未完成，更新已暂缓',
  refusedMarkdown: '请先完成本地 Markdown 保存，再安装更新',
  detailDefault: '只有安装后新版完成启动，才会确认升级成功。',
  detailReceiptError: '启动回执尚未保存，不能确认本次升级完成；已有笔记仍保留。',
  detailConfirmed: (version) => `已确认 v${version} 完成启动。`,
  detailCode: (code) => `升级诊断代码：${code}。原笔记和登录仍保留。`,
});

const reasonText = (reason) => REASON_TEXTS[reason] ?? '安全空闲时机';

function percentText({ downloaded, total }) {
  if (!total) return '';
  return ` ${Math.min(100, Math.round((downloaded / total) * 100))}%`;
}

/**
 * @param {object} update the controller's state
 * @param {{syncStage?: string, syncInProgress?: boolean}} [sync] the running sync, for its stage
 */
export function updatePhaseText(update, sync = {}) {
  if (update.intentSaving) return UpdateText.intentSaving;
  const version = update.version;
  switch (update.phase) {
    case 'idle':
      return update.platform === 'android' ? '点击检查更新，下载后由系统确认安装。' : 'Mac 会自动检查新版本。';
    case 'unsupported':
      return update.platform === 'windows'
        ? 'Windows 暂不支持应用内自动更新，请前往官方下载页面手动安装。'
        : '网页版会自动更新。';
    case 'checking':
      return '正在检查新版本…';
    case 'current':
      return '当前已经是最新版本。';
    case 'available':
      return `发现 v${version}${update.notes ? `：${update.notes}` : ''}`;
    case 'downloading':
      return `正在下载并验证更新…${percentText(update)}`;
    case 'ready':
      return `v${version} 已下载并验签${
        update.autoUpdate ? `，等待${reasonText(update.blockedReason)}后更新。` : '，可点击重启更新。'
      }`;
    case 'waiting': {
      const stage = SYNC_STAGE_TEXTS[sync.syncStage];
      const stageText = update.blockedReason === 'syncing' && sync.syncInProgress && stage ? `（${stage}）` : '';
      const manual = update.installIntent === 'manual' ? '已记住本次更新请求，' : '';
      const waited =
        update.waitDiagnostic === 'long_wait'
          ? `已等待 ${Math.max(0, Math.floor((update.waitedMs ?? 0) / 1000))} 秒，可取消等待或安全重试；不会跳过保存或中断录音。`
          : '';
      return `v${version} 已下载并验签，${manual}等待${reasonText(update.blockedReason)}${stageText}。${waited}`;
    }
    case 'countdown':
      return `v${version} 已准备好，${update.countdownSeconds} 秒后自动重启更新。`;
    case 'preparing':
      return '正在保存笔记和本地 MD…';
    case 'installing':
      return '正在安装已验证的更新…';
    case 'restarting':
      return '更新已安装，正在重启…';
    case 'restart-required':
      return '更新已安装，但重启未完成；可重试重启。';
    case 'system-confirmation':
      return 'APK 已交给系统下载；完成后请按 OPPO 提示确认安装。';
    case 'error':
      return (
        ERROR_TEXTS[update.errorCode] ??
        `更新暂未完成，当前笔记和配置仍保留；${update.retryExhausted ? '自动重试已停止，请手动重试。' : '可稍后重试。'}`
      );
    default:
      return UpdateText.unknownPhase;
  }
}

/** The label of "#check-update". */
export function checkButtonText(update) {
  if (update.platform === 'windows') return '前往下载页面';
  if (update.phase === 'restart-required') return '重试重启';
  if (update.phase === 'waiting') return update.waitDiagnostic ? '安全重试更新' : '准备安全更新';
  if (update.available) return update.downloadReady ? '重启更新' : `更新到 v${update.version}`;
  return '检查更新';
}

/** The detail line: a native diagnostic code, the launch receipt, or the standing sentence. */
export function updateDetailText(update, { nativeErrorCode, receiptError, receipt }) {
  if (nativeErrorCode && (update.phase === 'error' || update.phase === 'restart-required'))
    return UpdateText.detailCode(nativeErrorCode);
  if (receiptError) return UpdateText.detailReceiptError;
  if (receipt?.confirmedUpdate && receipt.actualVersion) return UpdateText.detailConfirmed(receipt.actualVersion);
  return UpdateText.detailDefault;
}

const DIAGNOSTIC_CODE = /^[a-z0-9_]{1,80}$/;

/** The native status's error code when it has the shape of one, else null. */
export function nativeDiagnosticCode(status) {
  const code = status?.lastErrorCode ?? status?.transaction?.lastErrorCode;
  return typeof code === 'string' && DIAGNOSTIC_CODE.test(code) ? code : null;
}
