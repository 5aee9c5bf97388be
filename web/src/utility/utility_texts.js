// The texts of the relay and recordings dialog, as the user reads them. "{n}" marks a number
// filled in at run time.

export const UtilityText = Object.freeze({
  notConfigured: '先配置同步，才能在其他设备接收文件；录音仍可保存在本机',
  scopeChanged: '同步空间已切换，此任务已暂停；回到原空间后可继续',
  confirmScopeChanged: '同步空间已切换，请回到原空间后重新确认，未执行删除。',
  confirmIdentityChanged: '这份材料已变化，请刷新后重新确认，未执行删除。',
  confirmUpdatePending: '应用正在准备更新，未执行删除，请稍后重新确认。',
  updatePending: '应用正在准备更新，请稍后再试',
  genericFailure: '操作未完成，原文件仍保留；请检查网络和存储空间后重试',
  jobDeleted: '删除请求已保存，正在安全停止传输；原文件不受影响。',
  jobFolderCancelled: '已取消整理文件夹，原文件没有修改；可重新选择上传。',
  jobPaused: '传输已暂停，已完成分块保留，稍后可继续。',
  quietFailure: '等待网络恢复后重试',
  defaultConfirmLabel: '删除',

  listTransfer: '最近中转',
  listRecording: '我的录音',
  emptyTransferTitle: '中转站现在是空的。',
  emptyTransferText: '放一份文件，换一台设备继续。24 小时后自动清理。',
  emptyRecordingTitle: '声音，也值得好好留下。',
  emptyRecordingText: '录音完成后，会在这里显示上传和整理状态。',
  loadMore: '再显示 80 项（还有 {n} 项）',

  receiptsUnconfirmed: '{n} 项后台回执暂未确认，原任务保留并会重试；其他任务不受影响',
  downloadsUnconfirmed: '{n} 项下载状态暂未确认，已接收的分块保留，稍后重试。',
  offline: '当前离线；录音和待上传文件保留在本机。',
  crossSpace: '检测到跨同步空间的文件编号冲突，已保留本机原料，未改动归属。',
  updatedBlocked: '已更新。{n} 个到期文件的本机清理尚未完成，缓存保留，可重试清理。',
  updated: '已更新。文件只在你点击下载时传到这台设备。',
  budgetOff:
    '应用费用上限已关闭，不再因待核账暂停处理。云端 AI 和文件存储仍由服务商正常计费；失败只做有限自动重试。',
  refreshFailed: '暂时无法刷新，已保存的文件不受影响。',
  transfersLabel: '中转站',
  transfersWithShares: '中转站，{n} 个待确认分享',

  recordingIdle: '让录音变成好读的笔记',
  recordEntryLabel: '录音笔记',
  openRecordingsLabel: '打开录音笔记',
  timerZero: '00:00',
  // The recording notice, by edition; any other shell keeps the page's own text.
  windowsNotice:
    'Windows 可导入音频或授权录音文件夹，暂不支持直接录音。只有新增录音才进入整理，原文件不改动；自动处理需已配置处理服务。',
  macNotice:
    '首页点一次即开始录音，暂停后可继续或删除；结束后自动后台上传，Mac mini 处理主机在线时自动整理并加入笔记。未配置同步的录音保留在本机。Mac 退出或睡眠时不能继续录音。',
  pageNotice:
    '录音结束后自动上传并整理；浏览器录音与上传需保持页面打开。暂停不会提交，可继续或删除。后台录音请用安卓客户端。',
});

/** What a card says: icons, lines, state texts and buttons. */
export const CardText = Object.freeze({
  iconRecording: '声',
  iconFolder: '夹',
  iconFile: '件',
  untitled: '录音素材',
  folderLine: '{files} 个文件 · {folders} 个文件夹 · ZIP 保留目录结构',
  receiptPending: '后台回执暂未确认，任务保留，稍后自动重试。',
  lastResponse: '最后响应：',
  progressSuffix: '进度',

  cleanupBlocked: '到期文件的本机清理未完成，缓存保留',
  cleanupPending: '到期文件正在安全清理',
  backpressure: '存储写入跟不上，录音已停止；片段保留，等待核对',
  userPaused: '已暂停上传，等待你继续',
  draft: '本机草稿，等待你确认',
  duplicateLinked: '已关联原笔记，不重复生成',
  duplicateWaiting: '相同录音已存在，请等待原任务或在原设备重试',
  staging: '正在加密保存，完成后可后台上传',
  stagingFailed: '未完整保存，请重新选择源文件',
  pendingFallback: '本机已保存，等待上传',
  uploadingFallback: '正在上传',
  remoteUploading: '另一设备正在上传',
  interrupted: '录音曾中断，原文件已保留，请先核对',
  downloadable: '可下载',

  expiryDeleting: '删除意图已保存，不会重新上传；只清理Tarnwick副本，成品笔记和外部原文件保留',
  expiryCleanup: '云端文件已到期，本机清理完成后才从列表移除；另存副本不受影响',
  expiryDraft: '仅在本机，尚未上传或产生 AI 费用',
  expiryDuplicate: '与原任务共用处理结果，不再重复整理',
  expiryDeleteRequested: '安全停止后清理Tarnwick原材料，成品笔记和外部原件不受影响',
  expiryControlCancelled: '原材料仍保留，可手动删除',
  expiryKept: '原录音已保留',
  expiryRecordingUnscheduled: '处理成功后才安排删除',
  expiryFileUnscheduled: '上传完成后开始 24 小时倒计时',
  expiryDue: '保留时间已到，正在核对云端状态',
  expiryHours: '剩余 {h} 小时 {m} 分钟',
  expiryMinutes: '剩余 {m} 分钟',
});

/** The line of each download view state ("saved" and a failed check are told apart below). */
export const DownloadText = Object.freeze({
  connecting: '正在准备下载…',
  queued: '下载已排队，最多 3 个文件同时接收',
  downloading: '正在下载',
  waiting_network: '等待网络恢复，将自动续传',
  paused: '下载已暂停，已完成分块保留',
  blocked: '下载中断，可从已完成分块继续',
  downloaded: '文件已接收，等待校验',
  verifying: '正在校验并解密',
  verify_queued: '文件已接收，正在等待本机校验',
  saving: '等待另存位置，请完成系统保存窗口',
  ready: '下载已校验，可另存到本机',
  cancelled: '本机下载已取消，可重新下载',
  cancelling: '正在安全取消本机下载',
});

export const DownloadExtraText = Object.freeze({
  downloadedFailed: '文件校验未完成，已接收分块保留，可继续校验',
  savedShell: '已另存到本机',
  savedPage: '已交给浏览器保存，请在下载列表确认',
  unknown: '下载状态待确认',
});

export const ButtonText = Object.freeze({
  retryDelete: '重试删除',
  deleting: '正在删除…',
  retryCleanup: '重试清理',
  showOriginalNote: '查看原笔记',
  pauseUpload: '暂停上传',
  checkSettings: '检查同步设置',
  retryNow: '立即重试',
  resumeUpload: '继续上传',
  pauseDownload: '暂停下载',
  saveFile: '另存文件',
  saveFolder: '另存文件夹（ZIP）',
  continueDownload: '继续下载',
  continueVerify: '继续校验',
  downloadAgain: '再次下载',
  download: '下载',
  downloadFolder: '下载文件夹（ZIP）',
  cancelDownload: '取消下载',
  showNote: '查看笔记',
  showTranscript: '查看转写',
  reprocess: '重新整理',
  continueProcessing: '继续处理',
  cancelProcessing: '取消整理',
  unkeep: '恢复自动删除',
  keep: '保留原录音',
  retryUpload: '重试上传',
  deleteFile: '删除',
  cancelAndDelete: '取消上传并删除',
  deleteRecording: '删除录音',
  deleteCopy: '删除本次副本',
});

export const ActionText = Object.freeze({
  uploadScopeChanged: '同步空间已切换，请回到原空间再继续',
  downloadScopeChanged: '同步空间已切换，请回到原空间再下载此文件',
  stopScopeChanged: '同步空间已切换，此下载未改动',
  cleanupScopeChanged: '同步空间已切换，清理已暂停',
  unkeepExpired: '恢复自动删除',
  unkeepExpiredMessage: '原保留时间已到，恢复自动删除后录音将失效。继续吗？',
  downloadQueued:
    '下载已排队，最多 3 个文件同时接收；完成校验后会接着保存。切到后台仍可接收，回来后可在卡片另存文件。',
  saved: '文件已另存，另存副本不会被自动删除',
  saveNotDone: '文件已接收，尚未另存；可直接点“另存文件”，无需重新下载。',
  cancelDownloadTitle: '取消本机下载',
  cancelDownloadLabel: '取消下载',
  cancelDownloadMessage:
    '取消这台设备的下载并清理Tarnwick的下载缓存？已完成分块将不再保留；云端原文件和已另存副本不受影响。',
  downloadCancelled: '已取消此文件的本机下载，云端文件和已另存副本不受影响。',
  downloadPaused: '此文件已暂停，已完成分块保留；其他文件继续下载。',
  pageSaveDeferred: '文件已接收；回到此处点“继续下载”即可从缓存完成保存，不会重传已完成分块。',
  pageSaved: '下载已校验，已交给浏览器保存；请在浏览器下载列表确认',
});

export const ProgressText = Object.freeze({
  upload: '上传',
  uploadPreparing: '已加密，正在连接',
  uploadMany: '上传 {n} 个文件',
  uploadManyRate: '最多 2 个文件同时上传 · 暂停和继续见各文件',
  download: '下载',
  downloadPreparing: '正在准备下载',
  downloadMany: '下载 {n} 个文件',
  downloadManyRate: '最多 3 个文件同时下载 · 暂停和继续见各文件',
  remaining: '剩余 ',
  cancelFolder: '取消整理',
  pauseUpload: '暂停上传',
});
