// The page's composition root: computes the platform flags, builds the state, the store adapter
// and every controller, wires the page-wide handlers and runs start-up. Nothing else creates
// controllers; views receive their elements from here.

import './styles/index.css';

import { activeNote, createAppState } from './app/app_state.js';
import { AppText, DEFAULT_SERVER_ORIGIN, SINGLE_PANE_QUERY } from './app/constants.js';
import { createSyncStatus, createToast } from './app/feedback.js';
import { installCloseFlush, registerPageHandlers } from './app/page_handlers.js';
import { computePlatformFlags } from './app/platform.js';
import { createRelayOpenNote } from './app/relay_open_note.js';
import { manageServiceWorker } from './app/service_worker.js';
import { capturePairLink, createStartup } from './app/startup.js';
import { uploadReferencedAttachments } from './attachment_sync/attachment_sync.js';
import { cancelConfirm, confirmAction, isConfirmOpen } from './dialogs/confirm_dialog.js';
import { createFormattingToolbar } from './editor/formatting_toolbar.js';
import { createNoteEditor } from './editor/note_editor.js';
import { createShareSheet } from './editor/share_sheet.js';
import { createKeyboard } from './navigation/keyboard.js';
import { createLayout } from './navigation/layout.js';
import { callNative } from './native/call_native.js';
import { createNoteList } from './notes/note_list.js';
import { getPurgeCapabilities } from './purge/purge_client.js';
import { createTrash } from './trash/trash_controls.js';
import { createAttachmentViewer } from './image_import/attachment_viewer.js';
import { createImageLibrary } from './image_import/image_library.js';
import { createImageSaver } from './image_save/image_saver.js';
import { createExportCleanupCard } from './note_export/export_cleanup_card.js';
import { createNoteExporter } from './note_export/note_exporter.js';
import { createNoteContextMenu } from './notes/note_context_menu.js';
import { createMarkdownCard, createMirrorCommit, createOpenWithAdapter } from './markdown/markdown_card.js';
import { createMarkdownMirror } from './markdown/markdown_mirror.js';
import { createMarkdownOpenController } from './markdown/markdown_open.js';
import { pairingDeviceName } from './pairing/device_name.js';
import { createPairingDialog, pairingErrorMessage } from './pairing/pairing_dialog.js';
import { createPermanentDelete } from './purge/permanent_delete.js';
import { openPurgeProof } from './purge/purge_proof.js';
import { createRecordingShortcutBridge } from './recordings/recording_shortcuts.js';
import { createDropTarget } from './relay/transfer_drop_target.js';
import { createAiAccessCard } from './settings/ai_access_card.js';
import { createSettings } from './settings/settings_dialog.js';
import { createUtilityController } from './utility/utility_controller.js';
import { pageClipboard } from './shell/clipboard.js';
import { invoke, isInsideShell } from './shell/core.js';
import { openUrl } from './shell/opener.js';
import { relaunch } from './shell/process.js';
import { DATABASE_BLOCKED_EVENT } from './store/browser_store.js';
import * as store from './store/local_store.js';
import { createStartupGuard } from './startup_guard/startup_guard.js';
import { createSyncRunner } from './sync/sync_runner.js';
import { createSyncScheduler } from './sync/sync_scheduler.js';
import { createUpdateCard } from './update/update_card.js';
import { createAppUpdater } from './update/update_controller.js';
import { createUpdateSafety } from './update/update_safety.js';
import { createUpdateTransport } from './update/update_transport.js';

/** The desktop shell calls this before it closes the window (see installCloseFlush). */
const CLOSE_FLUSH_NAME = '__tarnwickFlushBeforeClose';

const byId = (id) => document.getElementById(id);

const flags = computePlatformFlags({ insideShell: isInsideShell(), navigator });
const clipboard = pageClipboard(navigator);

let pendingPairLink = capturePairLink({ location, history });

if (flags.insideShell) byId('app-downloads').hidden = true;

const elements = {
  syncButton: byId('sync-button'),
  syncLabel: byId('sync-label'),
  settingsButton: byId('settings-button'),
  editorStatus: byId('editor-status'),
  settingsOverlay: byId('settings-overlay'),
  settingsCard: document.querySelector('#settings-overlay .settings-card'),
  closeSettings: byId('close-settings'),
  cancelSettings: byId('cancel-settings'),
  shareDialog: byId('note-share-dialog'),
  imageViewer: byId('image-viewer'),
  attachmentSection: byId('attachment-section'),
  utilityDialog: byId('utility-dialog'),
  markdownVaultStatus: byId('markdown-vault-status'),
  toast: byId('toast'),
};

const state = createAppState();
const isOnline = () => navigator.onLine !== false;
const isVisible = () => document.visibilityState === 'visible';

const { setSyncStatus, showLocalSaved } = createSyncStatus({
  state,
  syncButton: elements.syncButton,
  syncLabel: elements.syncLabel,
  editorStatus: elements.editorStatus,
  isOnline,
});
const showToast = createToast({ state, element: elements.toast });

// Created before start-up, so that a failure at any step finds it armed.
const guard = createStartupGuard({ document, native: flags.insideShell });

const scheduler = createSyncScheduler();
const syncAdapter = {
  ...store,
  saveQueuedNote: async (note) => {
    const operation = await store.saveQueuedNote(note);
    markdownMirror.schedule(note.id);
    return operation;
  },
  fetch: (...args) => globalThis.fetch(...args),
};

const singlePane = window.matchMedia(SINGLE_PANE_QUERY);
const editorPanel = document.querySelector('.editor-panel');
const formatButtons = Array.from(document.querySelectorAll('button[data-format]'));
const reportLocalSaveFailure = () => runner.reportLocalSaveFailure();
const permanentlyDeleteNotes = (ids) => permanentDelete.permanentlyDeleteNotes(ids);

const layout = createLayout({
  window,
  document,
  state,
  singlePane,
  elements: {
    panel: editorPanel,
    textarea: byId('editor'),
    addImage: byId('add-image'),
    composeImage: byId('compose-image'),
    formatButtons,
    newNote: byId('new-note'),
    backButton: byId('back-button'),
  },
  isSettingsOpen: () => settings.isSettingsOpen(),
  cardFor: (id) => list.cardFor(id),
  waitForLocalSaves: () => runner.waitForLocalSaves(),
  reportLocalSaveFailure,
  renderList: () => list.renderList(),
  renderEditor: (options) => editor.renderEditor(options),
});

const trash = createTrash({
  state,
  elements: {
    sidebar: document.querySelector('.sidebar'),
    controls: byId('trash-controls'),
    selectionCount: byId('trash-selection-count'),
    selectMode: byId('trash-select-mode'),
    batchActions: byId('trash-batch-actions'),
    selectAll: byId('trash-select-all'),
    restoreSelected: byId('trash-restore-selected'),
    purgeSelected: byId('trash-purge-selected'),
    message: byId('trash-message'),
    retry: byId('trash-retry-connection'),
  },
  visibleNotes: () => list.visibleNotes(),
  renderList: () => list.renderList(),
  renderEditor: (options) => editor.renderEditor(options),
  toggleTrash: (id, options) => editor.toggleTrash(id, options),
  permanentlyDeleteNotes,
  getPurgeCapabilities: () => getPurgeCapabilities(syncAdapter),
  cancelConfirm,
  isOnline,
  showToast,
  reportLocalSaveFailure,
});

const list = createNoteList({
  document,
  state,
  elements: {
    list: byId('notes-list'),
    search: byId('search'),
    clearSearch: byId('clear-search'),
    listTitle: byId('list-title'),
    noteCount: byId('note-count'),
    filterTabs: Array.from(document.querySelectorAll('.filter-tab')),
    newNote: byId('new-note'),
  },
  applePlatform: flags.applePlatform,
  waitForLocalSaves: () => runner.waitForLocalSaves(),
  reportLocalSaveFailure,
  getAllNotes: () => store.getAllNotes(),
  renderEditor: (options) => editor.renderEditor(options),
  renderTrashControls: (visible) => trash.renderTrashControls(visible),
  refreshPurgeCapability: (options) => trash.refreshPurgeCapability(options),
  toggleTrash: (id) => editor.toggleTrash(id),
  permanentlyDeleteNotes,
  pushEditorHistory: (id) => layout.pushEditorHistory(id),
  isListShown: () => layout.isListShown(),
  isSettingsOpen: () => settings.isSettingsOpen(),
  focusEditor: () => editor.focusEditor(),
  closeNoteMenu: () => contextMenu.close(),
});

const editor = createNoteEditor({
  document,
  state,
  elements: {
    panel: editorPanel,
    empty: byId('editor-empty'),
    view: byId('editor-view'),
    textarea: byId('editor'),
    preview: byId('editor-preview'),
    editedTime: byId('edited-time'),
    wordCount: byId('word-count'),
    pinNote: byId('pin-note'),
    deleteNote: byId('delete-note'),
    purgeNote: byId('purge-note'),
    modeControl: byId('editor-mode-control'),
    editMode: byId('edit-mode'),
    previewMode: byId('preview-mode'),
    footerHint: document.querySelector('.editor-footer-hint'),
    addImage: byId('add-image'),
    composeImage: byId('compose-image'),
    imageInput: byId('image-input'),
    newNote: byId('new-note'),
    emptyNewNote: byId('empty-new-note'),
    noteMore: byId('note-more'),
  },
  randomUUID: () => crypto.randomUUID(),
  runner: {
    waitForLocalSaves: () => runner.waitForLocalSaves(),
    queueLocalSave: (note) => runner.queueLocalSave(note),
    markNoteEdited: (note) => runner.markNoteEdited(note),
    armSaveTimer: () => runner.armSaveTimer(),
    scheduleSync: (delay) => runner.scheduleSync(delay),
    reportLocalSaveFailure,
  },
  showLocalSaved,
  showToast,
  renderList: () => list.renderList(),
  switchView: (view) => list.switchView(view),
  selectNote: (id, options) => list.selectNote(id, options),
  visibleNotes: () => list.visibleNotes(),
  applyLayout: () => layout.applyLayout(),
  closeEditorPane: (options) => layout.closeEditorPane(options),
  leaveEditorPane: (options) => layout.leaveEditorPane(options),
  isSinglePane: () => layout.isSinglePane(),
  refreshAttachments: (note, pending) => attachmentViewer.refresh(note, pending),
  importImageFile: (file) => images.importImageFile(file),
  permanentlyDeleteNotes,
  openNoteMenu: (id, button) => {
    const box = button.getBoundingClientRect();
    contextMenu.openForNote(id, { anchor: { x: box.left, y: box.bottom + 5 } });
  },
});

createFormattingToolbar({
  document,
  state,
  buttons: formatButtons,
  textarea: byId('editor'),
  isComposing: () => editor.isComposing(),
  setEditorMode: (mode) => editor.setEditorMode(mode),
  showToast,
});

const shareSheet = createShareSheet({
  state,
  elements: {
    dialog: elements.shareDialog,
    shareButton: byId('share-note'),
    title: byId('share-preview-title'),
    body: byId('share-preview-body'),
    copy: byId('share-copy'),
    export: byId('share-export'),
    close: byId('close-note-share'),
  },
  isExporterBusy: () => noteExporter.isBusy(),
  runNoteAction: (action, id) => contextMenu.runNoteAction(action, id),
  showToast,
});

createKeyboard({
  document,
  state,
  applePlatform: flags.applePlatform,
  elements: { searchShortcut: document.querySelector('.search-field kbd'), newNote: byId('new-note'), search: byId('search') },
  isDialogOpen: () =>
    isConfirmOpen() || pairing.isOpen() || relay.isOpen() || attachmentViewer.isOpen() || shareSheet.isOpen(),
  isSettingsOpen: () => settings.isSettingsOpen(),
  closeSettings: () => settings.closeSettings(),
  handleSettingsKey: (event) => settings.trapFocus(event),
  createNote: () => editor.createNote(),
  leaveEditorPane: (options) => layout.leaveEditorPane(options),
});

const settings = createSettings({
  overlay: elements.settingsOverlay,
  appShell: document.querySelector('.app-shell'),
  settingsButton: elements.settingsButton,
  state,
  store,
  flags,
  defaultServerOrigin: DEFAULT_SERVER_ORIGIN,
  runner: {
    waitForLocalSaves: () => runner.waitForLocalSaves(),
    queueLocalSave: (note) => runner.queueLocalSave(note),
    requestSync: (options) => runner.requestSync(options),
    scheduleSync: (delay) => runner.scheduleSync(delay),
  },
  resumeScheduler: () => scheduler.resume(),
  purgeCapability: {
    reset: () => trash.resetPurgeCapability(),
    refresh: (options) => trash.refreshPurgeCapability(options),
  },
  configurationChanged: () => relay.configurationChanged(),
  pairing: {
    open: (mode) => pairing.open(mode),
    isOpen: () => pairing.isOpen(),
    errorMessage: (error) => pairingErrorMessage(error),
  },
  closeContextMenu: () => contextMenu.close(),
  checkForUpdate: () => updateCard.checkForUpdate?.({ silent: true }),
  showToast,
  clipboard,
  isOnline,
});

createAiAccessCard({ ...settings.accessCardAdapter, clipboard });

const runner = createSyncRunner({
  state,
  store: syncAdapter,
  scheduler,
  clock: {
    now: () => Date.now(),
    setTimeout: (callback, ms) => window.setTimeout(callback, ms),
    clearTimeout: (handle) => window.clearTimeout(handle),
  },
  ui: {
    setSyncStatus,
    showLocalSaved,
    showToast,
    renderList: () => list.renderList(),
    renderEditor: (options) => editor.renderEditor(options),
    openSettings: () => settings.openSettings(),
  },
  fetch: syncAdapter.fetch,
  isOnline,
  isVisible,
  isSettingsOpen: () => settings.isSettingsOpen(),
  isImageViewerOpen: () => Boolean(elements.imageViewer.open),
  isMarkdownMirrorEnabled: () => markdownMirror.getConfig().enabled === true,
  onSyncEnd: () => markdownMirror.schedule(null, true),
  updatePhase: () => update.getState().phase,
  refreshPurgeCapability: (options) => trash.refreshPurgeCapability(options),
  uploadReferencedAttachments: (adapter, operations) =>
    uploadReferencedAttachments(adapter, operations),
  syncMissingImages: (options) => images.syncMissingImages(options),
  redrawImageStrip: () =>
    attachmentViewer.refresh(activeNote(state), state.imageImports.get(state.activeId) ?? 0),
  syncOptions: { openPurgeProof },
});

// Every "彻底删除" control (trash, its rows, the editor, the context menu) calls
// permanentDelete.permanentlyDeleteNotes(ids).
const permanentDelete = createPermanentDelete({
  state,
  adapter: syncAdapter,
  runner,
  confirmAction,
  showToast,
  isOnline,
  renderList: () => list.renderList(),
  renderEditor: (options) => editor.renderEditor(options),
  refreshMarkdownMirror: () => markdownMirror.refresh(),
});

// The shell's raw command call: the code of a native failure reaches the caller unchanged.
const nativeCall = (command, request) => invoke(command, { request });
const imageSaver = createImageSaver({ native: flags.insideShell, nativeCall });
const images = createImageLibrary({ store, fetch: syncAdapter.fetch });
const attachmentViewer = {
  ...createAttachmentViewer({
    section: elements.attachmentSection,
    dialog: elements.imageViewer,
    getImage: (id) => images.readAttachmentImage(id),
    saveImage: (image, options) => imageSaver.save(image, options),
    cleanupImageSaves: () => imageSaver.cleanup(),
    hasPendingImageCleanup: () => imageSaver.hasPendingCleanup(),
  }),
  releaseAttachmentImages: () => images.releaseAttachmentImages(),
};

const relayDialogOpenNote = createRelayOpenNote({
  state,
  store,
  runner,
  views: {
    switchView: (view) => list.switchView(view),
    selectNote: (id, options) => list.selectNote(id, options),
  },
  showToast,
});
// The stored sync configuration, each value the empty text when absent.
const getConfig = async () => ({
  serverUrl: (await store.getMeta('serverUrl', '')) ?? '',
  serverToken: (await store.getMeta('serverToken', '')) ?? '',
  vaultKey: (await store.getMeta('vaultKey', '')) ?? '',
});
const relay = createUtilityController({
  getConfig,
  showToast,
  openSettings: () => settings.openSettings(),
  openNote: relayDialogOpenNote,
  appState: state,
  flags,
});

const MIRROR_QUIET_MS = 350;
const markdownCard = createMarkdownCard({
  byId,
  state,
  supported: flags.markdownFolderSupported,
  mirror: () => markdownMirror,
  call: callNative,
  waitForLocalSaves: () => runner.waitForLocalSaves(),
  showToast,
  scheduleSync: (delay) => runner.scheduleSync(delay),
});
const markdownMirror = createMarkdownMirror({
  supported: flags.markdownFolderSupported,
  store: {
    getAllNotes: () => store.getAllNotes(),
    getNote: (id) => store.getNote(id),
    getMeta: (key, fallback) => store.getMeta(key, fallback),
    setMeta: (key, value) => store.setMeta(key, value),
  },
  invoke: nativeCall,
  commit: createMirrorCommit({
    state,
    queueLocalSave: (note) => runner.queueLocalSave(note),
    markNoteEdited: (note) => runner.markNoteEdited(note),
    renderList: () => list.renderList(),
    renderEditor: (options) => editor.renderEditor(options),
  }),
  beforeScan: () => runner.waitForLocalSaves(),
  isBusy: () =>
    state.syncInProgress || state.trashBusy || state.creatingNote || Date.now() - state.lastInputAt < MIRROR_QUIET_MS,
  onStatus: (status) => markdownCard.render(status),
});
const noteExporter = createNoteExporter({ native: flags.insideShell, nativeCall });
const exportCleanupCard = createExportCleanupCard({
  state,
  card: byId('note-export-cleanup'),
  retry: byId('retry-note-export-cleanup'),
  exporter: noteExporter,
  showToast,
});
const pairing = createPairingDialog({
  ...settings.pairingAdapter,
  document,
  defaultServerOrigin: DEFAULT_SERVER_ORIGIN,
  deviceName: pairingDeviceName({ navigator, windowsShell: flags.windowsShell }),
});

const isDialogOpen = (dialog) => Boolean(dialog?.open);
const markdownOpen = createMarkdownOpenController({
  supported: flags.markdownFolderSupported,
  call: callNative,
  store: { getNote: (id) => store.getNote(id) },
  vault: markdownMirror,
  canHandle: () =>
    state.ready &&
    !state.startupFailed &&
    !state.updateLocked &&
    !state.syncInProgress &&
    !state.creatingNote &&
    !state.markdownConfiguring &&
    isVisible() &&
    !settings.isSettingsOpen() &&
    !attachmentViewer.isOpen() &&
    !relay.isOpen() &&
    !pairing.isOpen() &&
    state.imagePickerTarget === null &&
    [...state.imageImports.values()].every((count) => count === 0) &&
    Date.now() - state.lastInputAt >= MIRROR_QUIET_MS,
  ...createOpenWithAdapter({
    state,
    runner,
    store,
    views: {
      applyLayout: () => layout.applyLayout(),
      clearSearch: () => list.clearSearch(),
      switchView: (view) => list.switchView(view),
      selectNote: (id, options) => list.selectNote(id, options),
    },
    showLocalSaved,
    showToast,
  }),
});
const shortcutBridge = createRecordingShortcutBridge({
  supported: flags.androidShell,
  call: callNative,
  canHandle: () =>
    state.ready &&
    !state.startupFailed &&
    !state.updateLocked &&
    state.configurationSaves === 0 &&
    isVisible() &&
    !settings.isSettingsOpen() &&
    !state.settingsOpening &&
    !isDialogOpen(elements.imageViewer) &&
    !isDialogOpen(elements.shareDialog) &&
    !pairing.isOpen(),
  handle: (request) => relay.handleRecordingShortcut(request),
});
window.addEventListener('pagehide', () => shortcutBridge.stop());

const contextMenu = createNoteContextMenu({
  window,
  document,
  state,
  list: byId('notes-list'),
  cardFor: (id) => list.cardFor(id),
  capabilities: (id) => ({
    busy: state.startupFailed || state.updateLocked || state.trashBusy || noteExporter.isBusy(),
    canPurge: isOnline() && state.purgeCapability === true,
    reveal: markdownMirror.getRevealState(id),
  }),
  selectNote: (id) => list.selectNote(id, { history: true }),
  togglePin: (id) => editor.togglePin(id),
  toggleTrash: (id) => editor.toggleTrash(id),
  permanentlyDeleteNotes,
  openSettings: () => settings.openSettings(),
  revealNote: (id) => markdownMirror.revealNote(id),
  revealErrorMessage: (error) => markdownMirror.errorMessage?.(error),
  waitForLocalSaves: () => runner.waitForLocalSaves(),
  exporter: noteExporter,
  refreshCleanupCard: () => exportCleanupCard.refresh(),
  clipboard,
  showToast,
});
const updateTransport = createUpdateTransport({
  insideShell: flags.insideShell,
  platform: flags.updatePlatform,
  invoke,
  openUrl,
  restart: relaunch,
});
const updateSafety = createUpdateSafety({
  state,
  document,
  relay,
  markdownMirror,
  markdownOpen,
  settings,
  runner,
  isImageViewerSaving: () => attachmentViewer.isSaving(),
  isPairingOpen: () => pairing.isOpen(),
  isExporterBusy: () => noteExporter.isBusy() || noteExporter.hasPendingCleanup(),
  isOtherDialogOpen: () => isConfirmOpen() || attachmentViewer.isOpen() || shareSheet.isOpen() || relay.isOpen(),
  updatePhase: () => update.getState().phase,
  isVisible,
});
const updateCard = createUpdateCard({
  document,
  state,
  flags,
  transport: updateTransport,
  controller: () => update,
  relay,
  store,
  scheduleSync: (delay) => runner.scheduleSync(delay),
  cancelScheduledSync: () => {
    if (state.syncTimer !== null) window.clearTimeout(state.syncTimer);
    state.syncTimer = null;
  },
  showToast,
});
const update = createAppUpdater(flags, {
  transport: updateTransport.controllerTransport(),
  autoUpdate: true,
  getSafetyState: (options) => updateSafety.getSafetyState(options),
  prepareRestart: (options) => updateSafety.prepareRestart(options),
  onState: (updateState) => updateCard.render(updateState),
});

// Any open modal other than the relay dialog itself refuses a drop.
const otherModalOpen = () =>
  settings.isSettingsOpen() ||
  Array.from(document.querySelectorAll('dialog[open]')).some((dialog) => dialog !== elements.utilityDialog);
createDropTarget({
  target: document,
  onDrop: (transfer) => relay.importDropped(transfer),
  nativeFiles: flags.insideShell && !flags.androidShell,
  canAccept: () =>
    !state.startupFailed && !state.updateLocked && relay.getUpdateSafety().ready === true && !otherModalOpen(),
  onBlocked: () => showToast(AppText.dropBlocked),
  onError: () => showToast(AppText.dropFailed),
});

layout.replaceWithListEntry();
layout.applyLayout();
singlePane.addEventListener('change', () => layout.applyLayout());

registerPageHandlers({
  window,
  document,
  state,
  runner,
  scheduler,
  trash,
  update,
  markdownMirror,
  attachmentViewer,
  setSyncStatus,
  showToast,
  databaseBlockedEvent: DATABASE_BLOCKED_EVENT,
});
elements.syncButton.addEventListener('click', () => runner.requestSync({ force: true }));
elements.settingsButton.addEventListener('click', () => settings.openSettings());
installCloseFlush({
  target: globalThis,
  name: CLOSE_FLUSH_NAME,
  waitForLocalSaves: () => runner.waitForLocalSaves(),
  reportLocalSaveFailure: () => runner.reportLocalSaveFailure(),
});

createStartup({
  state,
  flags,
  store,
  randomUUID: () => crypto.randomUUID(),
  runner,
  views: {
    renderList: () => list.renderList(),
    renderEditor: (options) => editor.renderEditor(options),
    firstNoteId: (notes) => list.firstNoteId(notes),
  },
  relay,
  markdownMirror,
  markdownCard: {
    showStatus: (text) => {
      elements.markdownVaultStatus.textContent = text;
    },
    refreshDefaultHandler: () => markdownCard.refreshDefaultHandler(),
  },
  openController: markdownOpen,
  shortcutBridge,
  update,
  updateCard,
  acknowledgeLaunch: () => updateTransport.acknowledgeUpdateLaunch(),
  pairing,
  pairingErrorMessage,
  takePendingPairLink: () => {
    const link = pendingPairLink;
    pendingPairLink = null;
    return link;
  },
  settings,
  manageServiceWorker: () =>
    manageServiceWorker({ insideShell: flags.insideShell, navigator, location, console }),
  setSyncStatus,
  showToast,
  isOnline,
  layout,
  guard,
  timers: window,
  console,
}).run();
