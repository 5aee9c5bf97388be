// Texts of the image strip, the image viewer and its save button.

export const ViewerText = Object.freeze({
  defaultName: '图片',
  count: (n) => `图片 · ${n}`,
  countNone: '图片',
  adding: (n) => `正在添加 ${n} 张图片…`,
  loading: '正在加载图片…',
  missing: '等待图片同步',
  loadFailed: '图片加载失败，点此重试',
  displayFailed: '图片无法显示，点此重试',
  viewLabel: (name) => `查看图片：${name}`,
  stateLabel: (name, text) => `${name}，${text}`,
  saveHint: '保存原图，不改变图片格式或清晰度。',
  earlierSaveRunning: '正在完成上次保存，请稍候。',
  preparing: '正在准备原图，请在系统窗口确认保存。',
  cleaning: '正在清理本机临时缓存…',
  earlierSaveEnded: '上次保存已结束，可以保存当前原图。',
  saveButton: '保存图片',
  saving: '正在保存…',
  cleanupButton: '清理临时缓存',
  savedToGallery: '原图已保存到系统相册。',
  savedToFile: '原图已保存到你选择的位置。',
  cancelled: '已取消保存，原图仍保留。',
  shared: '原图已交给系统分享，请在分享选项中选择保存图片或存到文件。',
  requested: '已交给浏览器下载，请查看浏览器的下载列表。',
  cleaned: '本机临时缓存已清理，可以重新保存图片。',
  unconfirmed: '保存结果尚未确认，请稍后重试。',
  cleanupPending: ' 本机临时缓存等待清理，请点“清理临时缓存”。',
});

/** Types a displayed image may have. */
export const DISPLAYABLE_TYPES = Object.freeze(['image/png', 'image/jpeg', 'image/webp', 'image/gif']);

/** Save failures after which the browser's own way of saving is offered. */
export const BROWSER_HELP_CODES = Object.freeze(['image_save_unsupported', 'image_save_permission_denied']);

/**
 * The viewer's status after a save or clean-up answered.
 * @param {any} result
 */
export function saveResultText(result) {
  let text;
  switch (result?.status) {
    case 'saved':
      text = result.destination === 'gallery' ? ViewerText.savedToGallery : ViewerText.savedToFile;
      break;
    case 'cancelled':
      text = ViewerText.cancelled;
      break;
    case 'shared':
      text = ViewerText.shared;
      break;
    case 'requested':
      text = ViewerText.requested;
      break;
    case 'cleaned':
      text = ViewerText.cleaned;
      break;
    default:
      text = ViewerText.unconfirmed;
  }
  return result?.cleanupPending ? text + ViewerText.cleanupPending : text;
}

/** The user's text for a save failure: the image saver's own. */
export { imageSaveErrorText } from '../image_save/image_saver.js';
