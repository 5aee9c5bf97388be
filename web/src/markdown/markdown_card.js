// The application side of the folder mirror and the open-with controller: how a note changed on
// disk enters the application, the settings card "笔记存储文件夹" with its folder actions, and the
// default-application button for Markdown files.

const IMPORTED_SYNC_DELAY_MS = 250;

export const MarkdownCardText = Object.freeze({
  noFolder: '尚未选择笔记文件夹',
  chooseFolder: '选择笔记文件夹…',
  changeFolder: '更换文件夹…',
  pause: '暂停文件同步',
  resume: '恢复文件同步',
  working: '正在更新本地文件…',
  unconfigured: '选一个文件夹，就能开始保存和读取 MD 笔记。',
  disabled: '文件同步已暂停，已有 MD 保留。',
  pending: '有文件暂未写入，App 中的笔记已保留，会继续重试。',
  updatedPrefix: '本地 MD 已更新 · ',
  updatedSuffix: ' 篇',
  conflicts: '检测到同时修改，两份内容已保留为冲突副本。',
  folderFailed: '笔记文件夹暂时不可用，App 中的笔记已保留。请检查目录权限。',
  imported: '已导入Tarnwick；外部 MD 原文件保留不变，后续编辑保存在笔记文件夹。',
  isDefault: '已默认用Tarnwick打开 MD',
  makeDefault: '默认用Tarnwick打开 MD',
  defaultStatus: '双击 MD 即可用Tarnwick打开；当前笔记文件夹内定位原笔记，外部文件导入为副本。',
  notDefaultStatus: '可一键将 Markdown 的默认打开应用设为Tarnwick；不会接管普通 TXT 文件。',
  defaultUnknown: '也可在 Finder 的 MD 文件「显示简介 → 打开方式」中选择Tarnwick并点「全部更改」。',
  settingDefault: '正在设置 Markdown 默认打开应用…',
  defaultSet: 'MD 文件已默认用Tarnwick打开。',
  defaultFailed:
    '未能确认系统默认应用已更改。可在 Finder 的 MD 文件「显示简介 → 打开方式」中选择Tarnwick并点「全部更改」。',
});

/** The card's text for a mirror status. */
export function markdownVaultStatusText(status) {
  switch (status.state) {
    case 'working':
      return MarkdownCardText.working;
    case 'unconfigured':
      return MarkdownCardText.unconfigured;
    case 'disabled':
      return MarkdownCardText.disabled;
    case 'pending':
    case 'error':
      return status.message || MarkdownCardText.pending;
    default:
      return `${MarkdownCardText.updatedPrefix}${status.linked ?? 0}${MarkdownCardText.updatedSuffix}`;
  }
}

const sameVersion = (a, b) => a.body === b.body && a.updatedAt === b.updatedAt && a.deletedAt === b.deletedAt;

/**
 * How the mirror hands a note changed on disk to the application: refused while a sync or a
 * trash operation runs, or when the note moved on since the mirror read it.
 * @param {object} deps
 * @param {object} deps.state the application state
 * @param {(note: object) => Promise<unknown>} deps.queueLocalSave
 * @param {(note: object) => void} deps.markNoteEdited
 * @param {() => void} deps.renderList
 * @param {(options: object) => void} deps.renderEditor
 * @returns {(note: object, expected: object | null) => Promise<boolean>}
 */
export function createMirrorCommit({ state, queueLocalSave, markNoteEdited, renderList, renderEditor }) {
  const inMemory = (id) => state.notes.find((note) => note.id === id) ?? null;
  return async function commitMirroredNote(note, expected) {
    if (state.syncInProgress || state.trashBusy) return false;
    const current = inMemory(note.id);
    if (expected ? !current || !sameVersion(current, expected) : current) return false;
    const generation = state.noteEditGenerations.get(note.id) ?? 0;
    await queueLocalSave(note);
    if ((state.noteEditGenerations.get(note.id) ?? 0) !== generation) {
      // Typed into during the save: what the editor holds goes on top, and the mirror tries later.
      const typed = inMemory(note.id);
      if (typed) await queueLocalSave(typed);
      return false;
    }
    const at = state.notes.findIndex((other) => other.id === note.id);
    if (at >= 0) state.notes[at] = note;
    else state.notes.push(note);
    markNoteEdited(note);
    if (state.activeId === null && (note.deletedAt === null || note.deletedAt === 0)) state.activeId = note.id;
    renderList();
    renderEditor({ preserveCaret: true });
    return true;
  };
}

/**
 * @param {object} deps
 * @param {(id: string) => any} deps.byId
 * @param {object} deps.state the application state
 * @param {boolean} deps.supported the platform gate of the folder features
 * @param {() => {configure: Function, getConfig: Function}} deps.mirror (created after the card)
 * @param {(command: string, request: object) => Promise<any>} deps.call the command wrapper
 * @param {() => Promise<void>} deps.waitForLocalSaves
 * @param {(text: string) => void} deps.showToast
 * @param {(delay: number) => void} deps.scheduleSync
 */
export function createMarkdownCard(deps) {
  const { byId, state, supported, mirror, call, waitForLocalSaves, showToast, scheduleSync } = deps;
  const elements = {
    card: byId('markdown-vault-card'),
    path: byId('markdown-vault-path'),
    choose: byId('markdown-vault-choose'),
    open: byId('markdown-vault-open'),
    useDefault: byId('markdown-vault-default'),
    toggle: byId('markdown-vault-toggle'),
    status: byId('markdown-vault-status'),
    handler: byId('markdown-default-handler'),
    handlerStatus: byId('markdown-default-status'),
  };
  const folderButtons = [elements.choose, elements.open, elements.useDefault, elements.toggle];
  const setFolderButtons = (disabled) => {
    for (const button of folderButtons) button.disabled = disabled;
  };

  function render(status) {
    const { config } = status;
    state.markdownPhase = status.state;
    elements.card.hidden = config.supported !== true;
    const directory = config.directory ?? null;
    elements.path.textContent = directory ?? MarkdownCardText.noFolder;
    elements.choose.textContent = directory ? MarkdownCardText.changeFolder : MarkdownCardText.chooseFolder;
    elements.open.hidden = !directory;
    elements.toggle.hidden = !directory;
    elements.toggle.textContent = config.enabled ? MarkdownCardText.pause : MarkdownCardText.resume;
    elements.status.textContent = markdownVaultStatusText(status);
    if (status.imported > 0) scheduleSync(IMPORTED_SYNC_DELAY_MS);
    if (status.conflicts > 0) showToast(MarkdownCardText.conflicts);
  }

  async function configure(action) {
    if (state.startupFailed || state.updateLocked) return;
    state.markdownConfiguring = true;
    setFolderButtons(true);
    try {
      await waitForLocalSaves();
      await mirror().configure(action);
      state.markdownInitialized = true;
    } catch {
      showToast(MarkdownCardText.folderFailed);
    } finally {
      state.markdownConfiguring = false;
      setFolderButtons(false);
    }
  }

  async function refreshDefaultHandler() {
    if (!supported) return;
    try {
      const answer = await call('native_markdown_default_handler', { action: 'status' });
      elements.handler.hidden = answer?.supported !== true;
      const isDefault = answer?.isDefault === true;
      elements.handler.textContent = isDefault ? MarkdownCardText.isDefault : MarkdownCardText.makeDefault;
      elements.handler.disabled = isDefault;
      elements.handlerStatus.textContent = isDefault ? MarkdownCardText.defaultStatus : MarkdownCardText.notDefaultStatus;
    } catch {
      elements.handlerStatus.textContent = MarkdownCardText.defaultUnknown;
    }
  }

  async function makeDefaultHandler() {
    if (!supported || state.updateLocked || state.startupFailed || state.markdownConfiguring) return;
    elements.handler.disabled = true;
    state.configurationSaves += 1;
    elements.handlerStatus.textContent = MarkdownCardText.settingDefault;
    try {
      const answer = await call('native_markdown_default_handler', { action: 'set' });
      if (answer?.isDefault !== true) throw new Error('markdown_default_unconfirmed');
      await refreshDefaultHandler();
      showToast(MarkdownCardText.defaultSet);
    } catch {
      elements.handler.disabled = false;
      elements.handlerStatus.textContent = MarkdownCardText.defaultFailed;
    } finally {
      state.configurationSaves -= 1;
    }
  }

  const actions = [
    [elements.choose, () => 'choose'],
    [elements.open, () => 'open'],
    [elements.useDefault, () => 'use-default'],
    [elements.toggle, () => (mirror().getConfig().enabled ? 'disable' : 'enable-current')],
  ];
  for (const [button, action] of actions) button.addEventListener('click', () => void configure(action()));
  elements.handler.addEventListener('click', () => void makeDefaultHandler());

  return { render, configure, refreshDefaultHandler, makeDefaultHandler };
}

/**
 * What the open-with controller asks of the application: saving an imported note and opening a
 * note in the editor.
 * @param {object} deps
 * @param {object} deps.state the application state
 * @param {{waitForLocalSaves: Function, queueLocalSave: Function, markNoteEdited: Function,
 *   scheduleSync: Function}} deps.runner
 * @param {{getActiveNotes: () => Promise<object[]>}} deps.store
 * @param {{applyLayout: Function, clearSearch: Function, switchView: Function, selectNote: Function}} deps.views
 * @param {() => void} deps.showLocalSaved
 * @param {(text: string) => void} deps.showToast
 */
export function createOpenWithAdapter({ state, runner, store, views, showLocalSaved, showToast }) {
  return {
    async saveNote(note) {
      state.creatingNote = true;
      views.applyLayout();
      try {
        await runner.waitForLocalSaves();
        await runner.queueLocalSave(note);
        if (!state.notes.some((other) => other.id === note.id)) state.notes.push(note);
        runner.markNoteEdited(note);
        showLocalSaved();
      } finally {
        state.creatingNote = false;
        views.applyLayout();
      }
    },
    async openNote(noteId) {
      await runner.waitForLocalSaves();
      state.notes = await store.getActiveNotes();
      state.unreadNoteCount = 0;
      views.clearSearch();
      await views.switchView('notes');
      await views.selectNote(noteId, { history: true });
    },
    onImported() {
      showToast(MarkdownCardText.imported);
      runner.scheduleSync(IMPORTED_SYNC_DELAY_MS);
    },
    onError: showToast,
  };
}
