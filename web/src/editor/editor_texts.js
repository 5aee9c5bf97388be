// Texts of the editor pane: header, status, note buttons and the toasts of its actions.

export const EditorText = Object.freeze({
  editedSuffix: '修改',
  editing: '正在编辑',
  editingStatus: '正在编辑，本机自动保存',
  wordSuffix: ' 字',
  pin: '置顶',
  unpin: '取消置顶',
  restoreNote: '恢复笔记',
  trashNote: '移到最近删除',
  restored: '笔记已恢复。',
  trashed: '已移到最近删除。 ',
  noImages: '没有可以添加的图片。',
  imageRefused: '图片无法添加',
  targetGone: '原笔记已不可用，图片没有插入其他笔记。',
  addedToOther: '图片已添加到原笔记。',
  addedSome: (added, refusal) => `已添加 ${added} 张图片；${refusal}`,
  imageSaveFailed: '图片暂时无法保存，请重试。',
  shareImages: '图片保存在Tarnwick内；导出的 Markdown 保留图片引用。',
  shareText: '随手记录，安心留存。',
  shareFailed: '操作暂未完成，请检查权限或稍后重试；笔记仍保留。',
  formatRefused: '这段内容含图片引用、代码或文件标记，已保留原样。请在普通文字段落使用格式工具。',
  formatUnsupported: '当前环境暂不支持快捷格式，请直接输入 Markdown 标记；原文保持不变。',
  formatIncomplete: '快捷格式未完成，请检查当前段落；可用系统撤销恢复。',
});

/** Sync delays after the editor's own changes, in ms. */
export const EditorSyncDelay = Object.freeze({
  // pin, trash, restore and inserted images
  noteAction: 180,
});
