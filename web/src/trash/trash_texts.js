// Texts of the trash view's controls and of the permanent-delete capability check.

export const TrashText = Object.freeze({
  selectMode: '批量选择',
  cancelSelect: '取消选择',
  selectedCount: (count) => `已选择 ${count} 篇`,
  selectHint: '选择笔记后批量处理',
  restored: (count) => `已恢复 ${count} 篇笔记，等待同步。`,
  offline: '当前离线；移到最近删除仍可本机保存。联网后会重新连接，再确认彻底删除。',
  checking: '正在确认彻底删除能力…',
  supported: '彻底删除无法恢复，不会删除外部 Markdown 原件或笔记图片。',
  unsupported: '同步服务尚不支持彻底删除；仍可恢复笔记，请升级服务后再删除。',
  unreachable: '暂时无法连接同步服务。可点重新连接；本机笔记仍保留，未彻底删除。',
});

/** A capability answer stays good this long unless a refresh is forced. */
export const CAPABILITY_CACHE_MS = 30000;

/** The code kept for a capability failure that carries none. */
export const PURGE_NETWORK = 'purge_network';
