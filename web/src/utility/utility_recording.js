// The recorder as the relay dialog drives it where the page records (every setting but the
// import-only one): the entry buttons, the recording console and the recording dock, the
// recording's transfer record written before each start, the one subscription to the recorder,
// and what becomes of a finished recording: a draft, submitted by itself when it was started for
// that and the sync space is still the one it was bound to. Outside the shell the audio and its
// photos come from the browser recording store; photos travel with the audio in one recording
// bundle.

import { TransferError } from '../native/transfer_error.js';
import { computeRecordingDedupToken } from '../recordings/dedup_token.js';
import { buildRecordingBundle } from '../recordings/recording_bundle.js';
import { createRecordingDock, recordingDockModel } from '../recordings/recording_dock.js';
import { prepareRecordingPhoto as preparePhoto } from '../recordings/recording_photo.js';
import { webRecordingStore } from '../recordings/web_recording_store.js';
import { blobTransferSource } from '../relay/transfer_files.js';
import { transferDestination } from '../relay/transfer_client.js';
import { vaultIdForKey } from '../vault/vault_key.js';
import { ItemText } from './utility_item_actions.js';
import { ButtonText, CardText, UtilityText } from './utility_texts.js';

const ACTIVE = new Set(['starting', 'recording', 'paused', 'stopping']);
const RUNNING = new Set(['recording', 'paused']);
/** Transfer states of a recording that has not been handed to the relay yet. */
const LOCAL_STATES = new Set(['capturing', 'draft', 'interrupted']);

const MAX_PHOTOS = 20;

export const RecordingText = Object.freeze({
  photoNeedsRecording: '拍照需要正在录音或暂停；已结束的草稿可以从相册添加',
  photoLimit: '每次录音最多 20 张照片，可以先删除不需要的',
  notADraft: '录音已不处于可修改草稿状态，请刷新查看',
  deletePhoto: '删除',
  idle: '把想法说下来',
  startLabel: '开始录音',
  exportRecording: '导出本机录音',
  submitRecording: '上传并整理',
  makeNote: '整理成笔记',
  viewPhotos: '查看材料照片',
  viewUnmergedPhotos: '查看未合并照片',
  deleteUnmerged: '删除未合并素材',
});

const sameSpace = (record, space) =>
  Boolean(space) && record.vaultId === space.vaultId && record.destination === space.destination;

/** Installs the recorder paths on the context; the import-only setting has none. */
export function installRecording(
  ctx,
  { recordingStore = webRecordingStore, prepareRecordingPhoto = preparePhoto } = {},
) {
  const { state, store, env } = ctx;
  const doc = env.document;
  const el = {
    ...ctx.el,
    photoInput: doc.getElementById('recording-photo-input'),
    albumInput: doc.getElementById('recording-album-input'),
    photoStrip: doc.getElementById('recording-photos'),
  };
  // Submission, export and photos read the browser recording store. Inside a shell that records
  // natively they would need the native recording commands instead, which this build lacks, so
  // there they are not offered and a finished recording stays a draft.
  const pageStore = !ctx.flags.insideShell;
  state.recordingOperation = null;
  state.photoBusy = false;
  const completing = new Set();

  const updateBlocked = () =>
    Boolean(ctx.deps.appState.updateLocked || state.updateCountdown || state.pausingForUpdate);

  /** The current space of a complete configuration, else null. */
  async function spaceOf(config) {
    if (!config?.serverUrl || !config.serverToken || !config.vaultKey) return null;
    try {
      return {
        vaultId: await vaultIdForKey(config.vaultKey),
        destination: transferDestination(config),
      };
    } catch {
      return null;
    }
  }

  const render = () => {
    ctx.view.renderRecordingControls();
    ctx.view.renderUtilityList();
  };

  /** The recorder's last known record, when it is a recording that runs or is being started. */
  const activeRecording = () =>
    ACTIVE.has(state.recorderStatus?.status) ? state.recorderStatus : null;

  // The transfer record is written before the recorder starts, so that the photo guard of the
  // store and the list find it under the recording's id from the first moment.
  async function startRecording({ recordingId = crypto.randomUUID(), shortcutRequestId } = {}) {
    const space = await spaceOf(await ctx.deps.getConfig().catch(() => null));
    await store.putTransfer({
      id: recordingId,
      kind: 'recording',
      localState: 'capturing',
      autoSubmitOnStop: true,
      sourceRecordingId: recordingId,
      vaultId: space?.vaultId ?? null,
      destination: space?.destination ?? null,
      createdAt: env.now(),
      byteLength: 0,
      metadata: { name: null, mime: null, durationMs: null },
    });
    try {
      return await ctx.recorder.start({
        recordingId,
        ...(shortcutRequestId ? { shortcutRequestId } : {}),
      });
    } catch (error) {
      // A start that never recorded leaves nothing to keep; one that stored pieces stays listed.
      const stored = await recordingStore.get(recordingId).catch(() => null);
      if (!stored || !(stored.byteLength > 0)) {
        await store.patchTransfer(recordingId, { localState: 'cancelled' }).catch(() => {});
      }
      throw error;
    }
  }

  /**
   * Runs one recorder action; false when another one still runs.
   * @param {'start' | 'pause' | 'resume' | 'stop'} name
   * @param {{recordingId?: string, shortcutRequestId?: string}} [options]
   */
  async function recordingAction(name, options = {}) {
    if (state.recorderActionRunning) return false;
    if (updateBlocked()) throw new TransferError(UtilityText.updatePending, 'app_update_pending');
    state.recorderActionRunning = true;
    state.recordingOperation = name;
    render();
    try {
      const record = name === 'start' ? await startRecording(options) : await ctx.recorder[name]();
      if (record) state.recorderStatus = record;
      return record ?? true;
    } finally {
      state.recorderActionRunning = false;
      state.recordingOperation = null;
      render();
    }
  }

  const reported = (promise) =>
    Promise.resolve(promise).catch((error) => ctx.reportUtilityError(error));

  const toggle = () =>
    recordingAction(state.recorderStatus?.status === 'paused' ? 'resume' : 'pause');

  /** The entry buttons: pause or resume a running recording, else start one. */
  function entry({ open }) {
    const current = activeRecording();
    if (current) {
      if (RUNNING.has(current.status)) return reported(toggle());
      return undefined;
    }
    if (open) ctx.openUtilityDialog('recording');
    return reported(recordingAction('start'));
  }

  /** Abandons the current recording: its transfer record is deleted, which cancels it. */
  async function discardCurrent() {
    const id = state.recorderStatus?.recordingId ?? currentDraftId();
    if (!id) return;
    const record = await store.getTransfer(id);
    if (record) await ctx.deleteRecording(record);
    else await ctx.recorder.cancel(id);
  }

  // A finished recording.

  /** Patches a finished capture's record: the given fields, and the entry's audio metadata. */
  const patchFinished = (record, entryRecord, fields) =>
    store.patchTransfer(record.id, {
      ...fields,
      metadata: {
        ...record.metadata,
        name: entryRecord.name ?? null,
        mime: entryRecord.mime ?? null,
        durationMs: entryRecord.durationMs ?? null,
      },
    });

  /** Makes the transfer record of a completed recording its draft, then submits it if due. */
  async function completeRecording(entryRecord) {
    const id = entryRecord.recordingId;
    if (completing.has(id)) return;
    completing.add(id);
    try {
      const record = await store.getTransfer(id);
      if (!record || record.localState !== 'capturing') return;
      await patchFinished(record, entryRecord, {
        localState: 'draft',
        byteLength: entryRecord.byteLength,
        endedAt: entryRecord.endedAt,
      });
      await ctx.refresh.refreshLocalState().catch(() => {});
      render();
      if (!record.autoSubmitOnStop || !pageStore) return;
      const config = await ctx.deps.getConfig().catch(() => null);
      if (!sameSpace(record, await spaceOf(config))) return;
      await submitRecording(id, config);
    } catch (error) {
      ctx.reportUtilityError(error);
    } finally {
      completing.delete(id);
    }
  }

  /** An interrupted recording's transfer record says so, once no capture writes it any more. */
  async function markInterrupted(entryRecord) {
    const record = await store.getTransfer(entryRecord.recordingId).catch(() => null);
    if (record?.localState !== 'capturing') return;
    await patchFinished(record, entryRecord, {
      localState: 'interrupted',
      byteLength: entryRecord.byteLength ?? 0,
      endedAt: entryRecord.endedAt ?? null,
    }).catch(() => {});
  }

  /** The source to upload: the audio alone, or the audio and its photos in one bundle. */
  async function recordingSource(entryRecord) {
    const audio = await recordingStore.source(entryRecord);
    const photos = await recordingStore.photos(entryRecord.recordingId);
    if (photos.length === 0) return { audio, source: audio, photoCount: 0 };
    const source = await buildRecordingBundle({
      audio: { ...audio, durationMs: entryRecord.durationMs ?? null },
      photos: photos.map((photo) => ({
        ...blobTransferSource(new File([photo.blob], photo.name, { type: photo.mime })),
        id: photo.photoId,
        offsetMs: photo.offsetMs,
        paused: Boolean(photo.paused),
      })),
    });
    return { audio, source, photoCount: photos.length };
  }

  /**
   * Seals a recorder's recording (with its photos) under its own id and uploads it, as one job
   * of the dialog's chain.
   * @param {string} id
   * @param {any} config a complete configuration of the record's sync space
   */
  function submitRecording(id, config) {
    const job = ctx.runUtilityJob(
      async (signal) => {
        const entryRecord = await recordingStore.get(id);
        if (!entryRecord || !(entryRecord.byteLength > 0)) return null;
        const { audio, source, photoCount } = await recordingSource(entryRecord);
        // The token covers the audio alone, so a bundle and its bare audio are one recording.
        const dedupToken = await computeRecordingDedupToken({
          source: audio,
          vaultKey: config.vaultKey,
          signal,
        });
        // From here on no photo joins it: the store's guard reads submitRequested.
        await store.patchTransfer(id, {
          localState: 'staging',
          submitRequested: true,
          autoSubmitOnStop: false,
          photoCount,
        });
        return ctx.hooks.stageAndSubmit(source, 'recording', signal, null, {
          id,
          config,
          dedupToken,
          durationMs: entryRecord.durationMs,
        });
      },
      { key: id },
    );
    // A submitted draft takes no more photos: its strip empties.
    return job.finally(() => {
      if (viewing === id) viewing = null;
      return listPhotos();
    });
  }

  /** "整理成笔记" and "上传并整理": the user submits a draft or an interrupted recording. */
  async function submitLocal(record) {
    const config = await ctx.requireTransferConfig();
    const space = await spaceOf(config);
    if (record.localOnly) {
      // A recording of the store that no transfer record names yet gets one now; an unbound
      // draft's record joins the space.
      const { localOnly, ...fields } = record;
      void localOnly;
      if (await store.getTransfer(record.id)) await store.patchTransfer(record.id, space);
      else await store.putTransfer({ ...fields, ...space, autoSubmitOnStop: false });
    } else if (!record.vaultId && !record.destination) {
      // A recording made without a configuration joins the space it is submitted in.
      await store.patchTransfer(record.id, {
        vaultId: space.vaultId,
        destination: space.destination,
      });
    } else if (!sameSpace(record, space)) {
      throw new TransferError(UtilityText.scopeChanged, 'transfer_scope_changed');
    }
    await submitRecording(record.id, config);
  }

  /** "导出本机录音": the stored audio, as the browser saves it. */
  async function exportLocal(record) {
    const entryRecord = await recordingStore.get(record.sourceRecordingId ?? record.id);
    if (!entryRecord) return;
    const source = await recordingStore.source(entryRecord);
    const parts = [];
    const step = 8 * 1024 * 1024;
    for (let start = 0; start < source.byteLength; start += step) {
      parts.push(await source.read(start, Math.min(source.byteLength, start + step)));
    }
    const url = URL.createObjectURL(new Blob(parts, { type: source.mime }));
    const link = doc.createElement('a');
    link.href = url;
    link.download = source.name;
    link.hidden = true;
    doc.body.append(link);
    link.click();
    link.remove();
    env.setTimeout(() => URL.revokeObjectURL(url), 60_000);
  }

  // What the subscription set going, so that a caller can wait for it.
  const running = new Set();
  const track = (promise) => {
    const work = Promise.resolve(promise).catch(() => {});
    running.add(work);
    void work.finally(() => running.delete(work));
  };
  const settled = async () => {
    while (running.size > 0) await Promise.all([...running]);
  };

  // The subscription: one, for the life of the page.
  ctx.recorder.subscribe((record) => {
    const previous = state.recorderStatus;
    state.recorderStatus = record;
    if (previous?.recordingId !== record?.recordingId || previous?.status !== record?.status) {
      viewing = null;
      track(listPhotos());
    }
    if (record?.errorCode === 'recording_storage_backpressure') {
      if (!state.backpressureWarned.has(record.recordingId)) {
        state.backpressureWarned.add(record.recordingId);
        ctx.setStatus(CardText.backpressure);
        ctx.deps.showToast(CardText.backpressure);
      }
    }
    if (record?.status === 'completed') track(completeRecording(record));
    else if (record?.status === 'interrupted') {
      track(
        markInterrupted(record).then(() =>
          ctx.refresh
            .refreshLocalState()
            .catch(() => {})
            .then(render),
        ),
      );
    }
    render();
  });

  // After a reload the recorder's list says which recordings were cut off; their transfer
  // records, still "capturing", now read as interrupted.
  // Finished recordings of the store and the transfer records known at the last refresh; the
  // local-only cards are drawn from them.
  let finished = [];
  let named = new Set();
  let photoCounts = new Map();
  // A draft made before any sync space was set is bound to none: once one is set the list
  // leaves it out, so it shows as local-only, to be submitted in the space of the moment.
  const unbound = (record) =>
    LOCAL_STATES.has(record.localState) &&
    !record.vaultId &&
    !record.destination &&
    !record.encryptedMetadata;
  ctx.hooks.reconcileRecordings = async (entries, records = []) => {
    const activeId = activeRecording()?.recordingId ?? null;
    let changed = false;
    for (const entryRecord of entries) {
      if (entryRecord?.recordingId === activeId) continue;
      const listed = state.listed.find((record) => record.id === entryRecord?.recordingId);
      if (listed) continue;
      if (entryRecord?.status === 'interrupted') {
        await markInterrupted(entryRecord);
        changed = true;
      } else if (entryRecord?.status === 'completed' && !completing.has(entryRecord.recordingId)) {
        const record = await store.getTransfer(entryRecord.recordingId).catch(() => null);
        if (record?.localState === 'capturing') {
          await patchFinished(record, entryRecord, {
            localState: 'draft',
            autoSubmitOnStop: false,
            byteLength: entryRecord.byteLength,
          }).catch(() => {});
          changed = true;
        }
      }
    }
    const current = changed ? await store.listTransfers().catch(() => records) : records;
    named = new Set(current.filter((record) => !unbound(record)).map((record) => record.id));
    finished = entries.filter(
      (item) =>
        (item?.status === 'completed' || item?.status === 'interrupted') &&
        item.recordingId !== activeId,
    );
    // The card buttons that show photos need to know, when drawn, which recordings have any.
    const counts = new Map();
    if (pageStore) {
      for (const item of finished) {
        const photos = await Promise.resolve()
          .then(() => recordingStore.photos(item.recordingId))
          .catch(() => []);
        if (photos.length > 0) counts.set(item.recordingId, photos.length);
      }
    }
    photoCounts = counts;
    if (viewing && !counts.has(viewing)) viewing = null;
    return changed;
  };

  function currentDraftId() {
    const current = state.recorderStatus;
    if (!current?.recordingId || current.status !== 'completed') return null;
    const record = state.listed.find((item) => item.id === current.recordingId);
    return record?.localState === 'draft' ? record.id : null;
  }

  // Photos of the current recording (camera: while it runs or is paused; photo library: also
  // for its completed draft). The strip lists them with a delete button each.
  let pendingPhoto = null;
  let shownPhotos = { id: null, photos: [], urls: [] };
  // A finished recording whose photos a card asked to show; any change of the recorder's
  // recording gives the strip back to that recording.
  let viewing = null;
  let viewingEditable = false;

  /** The recording a photo of this kind may join now, or null. */
  function photoTarget(kind) {
    const current = state.recorderStatus;
    if (current?.recordingId && RUNNING.has(current.status)) return current;
    const draftId = kind === 'album' ? currentDraftId() : null;
    return draftId ? current : null;
  }

  async function checkDraft(recordingId) {
    const record = await store.getTransfer(recordingId);
    if (
      !record ||
      record.encryptedMetadata ||
      record.submitRequested ||
      !(record.localState === 'capturing' || record.localState === 'draft')
    ) {
      throw new TransferError(RecordingText.notADraft, 'recording_not_a_draft');
    }
  }

  async function askForPhoto(kind) {
    // A chooser closed without a file may tell nobody: a new request replaces the old one.
    if (state.photoBusy) return;
    const target = photoTarget(kind);
    if (!target) {
      throw new TransferError(
        RecordingText.photoNeedsRecording,
        'recording_photo_requires_active_recording',
      );
    }
    const photos = await recordingStore.photos(target.recordingId);
    if (photos.length >= MAX_PHOTOS) {
      throw new TransferError(RecordingText.photoLimit, 'recording_photo_limit');
    }
    const status = await ctx.recorder.status().catch(() => null);
    const now = status?.recordingId === target.recordingId ? status : target;
    pendingPhoto = {
      kind,
      recordingId: target.recordingId,
      offsetMs: Math.max(0, Math.round(now.durationMs ?? 0)),
      paused: now.status === 'paused',
    };
    const input = kind === 'camera' ? el.photoInput : el.albumInput;
    input.value = '';
    input.click();
  }

  async function takePhoto(input) {
    const chosen = pendingPhoto;
    pendingPhoto = null;
    const file = input.files?.[0];
    input.value = '';
    if (!chosen || !file) return;
    viewing = null;
    state.photoBusy = true;
    render();
    try {
      await checkDraft(chosen.recordingId);
      const photo = await prepareRecordingPhoto(file, chosen);
      await checkDraft(chosen.recordingId);
      await recordingStore.addPhoto(photo, { allowDraft: chosen.kind === 'album' });
    } finally {
      state.photoBusy = false;
      await listPhotos();
      render();
    }
  }

  /** Lists the photos of the current recording again and draws the strip. */
  async function listPhotos() {
    const current = state.recorderStatus;
    let id =
      current?.recordingId && (RUNNING.has(current.status) || currentDraftId())
        ? current.recordingId
        : null;
    const viewed = Boolean(viewing);
    if (viewed) id = viewing;
    let photos = [];
    if (id) photos = await recordingStore.photos(id).catch(() => []);
    for (const url of shownPhotos.urls) URL.revokeObjectURL(url);
    shownPhotos = { id, photos, urls: [] };
    const strip = el.photoStrip;
    if (!strip) return;
    const cards = photos.map((photo) => {
      const card = doc.createElement('figure');
      card.className = 'recording-photo-card';
      card.dataset.photoId = photo.photoId;
      const image = doc.createElement('img');
      image.className = 'recording-photo-preview';
      image.alt = photo.name;
      if (typeof URL.createObjectURL === 'function' && photo.blob) {
        image.src = URL.createObjectURL(photo.blob);
        shownPhotos.urls.push(image.src);
      }
      if (viewed && !viewingEditable) {
        card.append(image);
        return card;
      }
      const remove = doc.createElement('button');
      remove.type = 'button';
      remove.className = 'utility-link danger-link';
      remove.textContent = RecordingText.deletePhoto;
      remove.addEventListener('click', () =>
        reported(
          (async () => {
            remove.disabled = true;
            await recordingStore.removePhoto(photo.photoId);
            await listPhotos();
          })(),
        ),
      );
      card.append(image, remove);
      return card;
    });
    strip.replaceChildren(...cards);
    strip.hidden = cards.length === 0;
  }

  // The dock: a floating bar while a recording runs.
  ctx.dock = createRecordingDock({
    document: doc,
    onToggle: () => toggle(),
    onStop: () => recordingAction('stop'),
    onDetails: () => ctx.openUtilityDialog('recording'),
    onDiscard: () => discardCurrent(),
    onError: (error) => ctx.reportUtilityError(error),
  });

  const show = (node, visible) => {
    if (node && node.hidden === visible) node.hidden = !visible;
  };
  const setText = (node, text) => {
    if (node && node.textContent !== text) node.textContent = text;
  };
  const setAttr = (node, name, value) => {
    if (node && node.getAttribute(name) !== value) node.setAttribute(name, value);
  };

  // The console, the entry buttons and the dock follow the recorder's record.
  ctx.renderRecorderControls = () => {
    const recording = state.recorderStatus;
    const controls = {
      recording,
      busy: state.recorderActionRunning,
      operation: state.recordingOperation,
      photoBusy: state.photoBusy,
      importOnly: false,
      updateBlocked: updateBlocked(),
    };
    const model = recordingDockModel(controls);
    ctx.dock.render(controls);
    const draftId = currentDraftId();
    const running = model.visible && RUNNING.has(recording?.status);
    if (el.console.dataset.recordingState !== model.state) {
      el.console.dataset.recordingState = model.state;
    }
    setText(
      el.recordingState,
      model.visible ? model.status : draftId ? CardText.draft : RecordingText.idle,
    );
    setText(el.recordingTimer, model.time);
    show(el.recordingTimer, model.visible || Boolean(draftId));
    const buttons = el.consoleButtons;
    show(buttons.pause, running);
    setText(buttons.pause, model.toggleText);
    setAttr(buttons.pause, 'aria-label', model.toggleLabel);
    setAttr(buttons.pause, 'title', model.toggleLabel);
    if (buttons.pause) buttons.pause.disabled = !model.canToggle;
    show(buttons.stop, running);
    if (buttons.stop) buttons.stop.disabled = !model.canStop;
    show(buttons.cancel, running || Boolean(draftId));
    if (buttons.cancel)
      buttons.cancel.disabled = draftId ? state.recorderActionRunning : !model.canDiscard;
    show(buttons.submit, pageStore && Boolean(draftId));
    if (buttons.submit) buttons.submit.disabled = state.recorderActionRunning || updateBlocked();
    show(buttons.photo, pageStore && running);
    show(buttons.album, pageStore && (running || Boolean(draftId)));
    const photoOff = state.photoBusy || updateBlocked();
    if (buttons.photo) buttons.photo.disabled = photoOff;
    if (buttons.album) buttons.album.disabled = photoOff;

    const entryButtons = [el.openRecordings, el.composeRecord].filter(Boolean);
    for (const button of entryButtons) {
      const label = running ? model.toggleLabel : RecordingText.startLabel;
      setAttr(button, 'aria-label', label);
      setAttr(button, 'title', label);
      button.classList.toggle('is-recording', model.visible);
      const disabled =
        state.recorderActionRunning || updateBlocked() || (model.visible && !running);
      if (button.disabled !== disabled) button.disabled = disabled;
    }
    setText(el.recordEntryLabel, running ? model.toggleText : RecordingText.startLabel);
    show(el.recordEntryStop, running);
    if (el.recordEntryStop) el.recordEntryStop.disabled = !model.canStop;
  };

  const on = (node, handler) => node?.addEventListener('click', handler);
  on(el.openRecordings, () => entry({ open: true }));
  on(el.composeRecord, () => entry({ open: false }));
  on(el.recordEntryStop, () => {
    ctx.openUtilityDialog('recording');
    void reported(recordingAction('stop'));
  });
  on(el.consoleButtons.pause, () => reported(toggle()));
  on(el.consoleButtons.stop, () => reported(recordingAction('stop')));
  on(el.consoleButtons.cancel, () => reported(discardCurrent()));
  on(el.consoleButtons.photo, () => reported(askForPhoto('camera')));
  on(el.consoleButtons.album, () => reported(askForPhoto('album')));
  for (const input of [el.photoInput, el.albumInput]) {
    input?.addEventListener('change', () => reported(takePhoto(input)));
    // A chooser closed without a file leaves no request behind.
    input?.addEventListener('cancel', () => {
      pendingPhoto = null;
      render();
    });
  }
  on(el.consoleButtons.submit, () => {
    const id = currentDraftId();
    const record = id ? state.listed.find((item) => item.id === id) : null;
    if (record) void reported(submitLocal(record));
  });

  // The card buttons that need the recording in this page's store.
  const local = (record) =>
    record.kind === 'recording' &&
    Boolean(record.sourceRecordingId) &&
    LOCAL_STATES.has(record.localState) &&
    !record.encryptedMetadata;
  Object.assign(ctx.actions, {
    exportRecording: exportLocal,
    submitRecording: submitLocal,
    discardLocal,
    viewPhotos,
    deleteUnmerged: (record) => ctx.deleteRecording(record),
  });

  /** Shows a finished recording's photos in the strip; a second press hides them. */
  async function viewPhotos(record) {
    const id = record.sourceRecordingId ?? record.id;
    if (viewing === id) {
      viewing = null;
    } else {
      viewing = id;
      // Photos of a recording not yet handed to the relay can still be taken out of it.
      viewingEditable = local(record);
    }
    await listPhotos();
    if (viewing) el.photoStrip?.scrollIntoView?.({ block: 'nearest' });
  }
  /** The local-only cards: the store's finished recordings that no transfer record names. */
  ctx.localOnlyRecords = () => {
    if (!pageStore) return [];
    const listedIds = new Set(state.listed.map((record) => record.id));
    const unrecorded = finished.filter(
      (item) => !named.has(item.recordingId) && !listedIds.has(item.recordingId),
    );
    return unrecorded.map((item) => ({
      id: item.recordingId,
      kind: 'recording',
      localOnly: true,
      localState: item.status === 'completed' ? 'draft' : 'interrupted',
      sourceRecordingId: item.recordingId,
      vaultId: null,
      destination: null,
      createdAt: item.startedAt ?? 0,
      endedAt: item.endedAt ?? null,
      byteLength: item.byteLength ?? 0,
      metadata: {
        name: item.name ?? null,
        mime: item.mime ?? null,
        durationMs: item.durationMs ?? null,
      },
    }));
  };

  /** "删除录音" of a local-only card: the recorder cancels it, after confirmation. */
  async function discardLocal(record) {
    const accepted = await ctx.confirmDestructive(record, {
      title: ItemText.deleteRecordingTitle,
      message: ItemText.deleteRecordingMessage,
      confirmLabel: ItemText.deleteLabel,
    });
    if (!accepted) return;
    await ctx.recorder.cancel(record.id);
    if (await store.getTransfer(record.id)) {
      await store.patchTransfer(record.id, { localState: 'cancelled' });
    }
    await ctx.refresh.refreshLocalState().catch(() => {});
    render();
  }

  ctx.recorderCardButtons = (record) => {
    if (!pageStore || record.kind !== 'recording') return [];
    const recordingId = record.sourceRecordingId;
    if (record.localState === 'duplicate' && record.photoCount > 0 && recordingId) {
      // The relay kept the earlier task; this copy's photos stay here until the user removes them.
      if (!finished.some((item) => item.recordingId === recordingId)) return [];
      return [
        ...(photoCounts.has(recordingId)
          ? [{ action: 'viewPhotos', label: RecordingText.viewUnmergedPhotos }]
          : []),
        { action: 'deleteUnmerged', label: RecordingText.deleteUnmerged, danger: true },
      ];
    }
    if (!local(record) || record.id === activeRecording()?.recordingId) return [];
    const buttons = [];
    if (record.localState === 'draft')
      buttons.push({ action: 'submitRecording', label: RecordingText.makeNote });
    if (record.localState === 'interrupted' && record.byteLength > 0) {
      buttons.push({ action: 'submitRecording', label: RecordingText.submitRecording });
    }
    if (photoCounts.has(recordingId) && record.id !== currentDraftId()) {
      buttons.push({ action: 'viewPhotos', label: RecordingText.viewPhotos });
    }
    if (record.byteLength > 0)
      buttons.push({ action: 'exportRecording', label: RecordingText.exportRecording });
    if (record.localOnly) {
      buttons.push({ action: 'discardLocal', label: ButtonText.deleteRecording, danger: true });
    }
    return buttons;
  };

  // The shortcut handler's start and stop: false while it must come back later.
  const SHORTCUT_DONE = new Set([
    'recording_permission_denied',
    'microphone_permission_required',
    'recording_cancelled',
    'native_file_cancelled',
    'recording_shortcut_expired',
  ]);
  const shortcutBusy = () => state.recorderActionRunning || state.photoBusy || updateBlocked();
  async function shortcutRun(name, options) {
    try {
      return (await recordingAction(name, options)) !== false;
    } catch (error) {
      if (SHORTCUT_DONE.has(error?.code)) return true;
      throw error;
    }
  }
  const shortcuts = {
    start: async (recordingId, shortcutRequestId) =>
      shortcutBusy() ? false : shortcutRun('start', { recordingId, shortcutRequestId }),
    stop: async (recordingId) => {
      if (shortcutBusy()) return false;
      const current = await ctx.recorder.status().catch(() => null);
      if (current?.recordingId !== recordingId || !RUNNING.has(current.status)) return true;
      return shortcutRun('stop');
    },
    complete: (entryRecord) => completeRecording(entryRecord),
  };

  return { recordingAction, submitRecording, settled, shortcuts, photo: askForPhoto };
}
