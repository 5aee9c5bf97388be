// Texts of the note list: counts, headings, empty states and row actions.

export const ListText = Object.freeze({
  countSuffix: ' 篇',
  searchResults: '搜索结果',
  trashTitle: '可恢复',
  recentTitle: '最近',
  loadingTrash: '加载最近删除…',
  emptySearch: '没有找到包含这些文字的笔记。',
  emptyTrash: '最近删除里是空的。',
  emptyNotes: '还没有笔记。点右上角开始写第一篇。',
  loadMore: (drawn, visible) => `继续显示 · 已显示 ${drawn} / ${visible} 篇`,
  pinned: '已置顶',
  purge: '彻底删除',
  swipeRestore: '恢复',
  swipeDelete: '删除',
  restoreNote: '恢复笔记',
  trashNote: '移到最近删除',
  // A label naming the note: the word, then the title in Chinese quotation marks.
  naming: (word, title) => `${word}“${title}”`,
  select: '选择',
});
