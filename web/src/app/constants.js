// Timings, limits, keys and addresses of the page's main module, one place each.

/** The maker's sync service: the first value offered in the server address field. */
export const DEFAULT_SERVER_ORIGIN = 'https://sync.tarnwick.example';

/** Edit-to-save delay of the save chain. */
export const SAVE_DELAY_MS = 260;
/** No automatic sync sooner than this after the last editor input; the default sync delay too. */
export const INPUT_QUIET_MS = 2200;
/** Interval of the automatic-sync tick. */
export const SYNC_TICK_MS = 1000;
/** Interval of the Markdown folder refresh. */
export const MARKDOWN_REFRESH_MS = 2000;
/** Rows of the note list per page. */
export const LIST_PAGE_ROWS = 80;
/** How long the toast stays after its last message. */
export const TOAST_MS = 2800;
/** Inside the shell without a server address, the settings open this long after start-up. */
export const SETTINGS_PROMPT_DELAY_MS = 350;
/** First automatic sync after start-up. */
export const STARTUP_SYNC_DELAY_MS = 250;
/** Sync after the browser reports it is online again. */
export const ONLINE_SYNC_DELAY_MS = 200;

/** The single-pane layout; the style sheet switches at the same width. */
export const SINGLE_PANE_QUERY = '(max-width: 760px)';

/** Keys of the history entries of the single pane. */
export const HISTORY_VIEW_KEY = 'tarnwickMobileView';
export const HISTORY_NOTE_KEY = 'tarnwickNoteId';
/** An editor history entry's address: path and query, then this and the URI-encoded note id. */
export const NOTE_HASH_PREFIX = '#note=';
/** A location hash that starts pairing as receiver. */
export const PAIR_HASH_PREFIX = '#pair=';

/** The development server's origin: service workers are removed there, never registered. */
export const DEVELOPMENT_PORT = '1420';
export const DEVELOPMENT_HOSTS = ['localhost', '127.0.0.1'];

/** The service worker of the browser edition. */
export const SERVICE_WORKER_URL = '/service-worker.js';

/** Sync status states. */
export const SyncState = Object.freeze({
  local: 'local',
  offline: 'offline',
  syncing: 'syncing',
  synced: 'synced',
  error: 'error',
});

/** Texts of the status line and the toasts that the main module writes itself. */
export const AppText = Object.freeze({
  localSaved: '本机已保存',
  offlineSaved: '离线，已保存本机',
  checkingSync: '检查同步状态…',
  needsServer: '需要设置云端同步',
  backOnline: '网络已恢复',
  startupFailed: '本地数据库启动失败',
  databaseBlocked: '请关闭其他Tarnwick标签页，再重新打开，完成本地存储升级。',
  relayUnavailable: '文件与录音存储暂不可用，请检查设备剩余空间；已有笔记不受影响',
  markdownUnavailable: '本地 Markdown 文件夹暂时不可用，请在设置中重新选择。',
  dropBlocked: '请先关闭当前弹窗或等待应用准备完成，再拖入文件。',
  dropFailed: '文件尚未导入，请重新拖入；原文件没有修改。',
  transcriptNotSynced: '转写尚未同步，稍后再试；录音和已完成转写仍保留。',
  noteNotSynced: '这篇笔记尚未同步，请稍后再试。',
});

/** The error message of a save refused after a failed start-up. */
export const STARTUP_BLOCKED = 'startup_blocked';
