// The recorder as the relay dialog drives it outside the shell, over a stand-in recorder and
// recording store: the transfer record is written before the start, the one subscription redraws
// and warns once of storage back-pressure, a completed recording becomes a draft (and is not sent
// on its own when it was made without a sync space), abandoning it cancels it in the recorder,
// an expired recording is discarded from the store, and the import-only edition keeps its entry
// buttons and builds no dock.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { TransferError } from '../../../web/src/native/transfer_error.js';
import { createRecorder } from '../../../web/src/recordings/recorder.js';
import { createTransferClient, transferBaseUrl } from '../../../web/src/relay/transfer_client.js';
import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import {
  FakeMediaRecorder,
  deferred,
  fakeMicrophone,
  freshStore,
} from '../recordings/recorder_support.mjs';
import { KEY, patternBytes, sealFile, uploadSealed } from '../relay/support/relay_fixture.mjs';
import { openUtility, useRelaySpace } from './support/utility_fixture.mjs';

const ID = '11111111-2222-4333-8444-555555555555';

/** A recorder that records nothing: the test publishes its records. */
function fakeRecorder({ entries = [] } = {}) {
  const subscribers = new Set();
  let current = null;
  const fake = {
    calls: [],
    /** Set by the test: runs inside start, before it answers. */
    onStart: null,
    publish(record) {
      current = record ? { ...record } : null;
      for (const listener of subscribers) listener(current && { ...current });
    },
    async start(request) {
      fake.calls.push(['start', request]);
      await fake.onStart?.(request);
      fake.publish({ recordingId: request.recordingId, status: 'recording', durationMs: 0 });
      return { ...current };
    },
    async pause() {
      fake.calls.push(['pause']);
      fake.publish({ ...current, status: 'paused' });
      return { ...current };
    },
    async resume() {
      fake.calls.push(['resume']);
      fake.publish({ ...current, status: 'recording' });
      return { ...current };
    },
    async stop() {
      fake.calls.push(['stop']);
      fake.publish({
        ...current,
        status: 'completed',
        endedAt: 1_800_000_000_500,
        durationMs: 65_432,
        byteLength: 4500,
        name: '录音-2027-01-15T08-00-00.webm',
        mime: 'audio/webm',
      });
      return { ...current };
    },
    async cancel(id) {
      fake.calls.push(['cancel', id]);
      const cancelled = { recordingId: id, status: 'cancelled', byteLength: 0 };
      if (!current || current.recordingId === id) fake.publish(cancelled);
      return cancelled;
    },
    async status() {
      return current && { ...current };
    },
    async list() {
      return entries;
    },
    subscribe(listener) {
      subscribers.add(listener);
      return () => subscribers.delete(listener);
    },
  };
  return fake;
}

function pageWithRecorder({ config, records, entries, recordingStore, prepare } = {}) {
  const recorder = fakeRecorder({ entries });
  const discarded = [];
  const app = openUtility({
    insideShell: false,
    config,
    records,
    recordings: {
      createRecorder: () => recorder,
      ...(prepare ? { prepareRecordingPhoto: prepare } : {}),
    },
    recordingStore: recordingStore ?? {
      get: async () => null,
      discard: async (id) => void discarded.push(id),
    },
  });
  return { app, recorder, discarded };
}

async function closeRecorderPage(app) {
  await app.ctx.recording?.settled();
  // Renders still on their way after the test find the dock gone, not a closed page.
  app.ctx.dock.destroy?.();
  await app.close();
}

describe('the page recorder in the relay dialog', () => {
  const shared = useRelaySpace();

  test('the transfer record exists before the start; the console, entry and dock follow', async () => {
    const { app, recorder } = pageWithRecorder({ config: shared.relay.config });
    try {
      await app.ctx.initialize();
      assert.ok(app.$('#recording-dock'), 'the page has a recording dock');
      let atStart = null;
      recorder.onStart = async ({ recordingId }) => {
        atStart = await app.store.getTransfer(recordingId);
      };
      app.$('#open-recordings').click();
      await app.waitUntil(() => recorder.calls.length === 1 && atStart, 'the start');
      const [[, request]] = recorder.calls;
      assert.match(request.recordingId, /^[0-9a-f-]{36}$/);
      assert.deepEqual(
        {
          id: atStart.id,
          kind: atStart.kind,
          localState: atStart.localState,
          autoSubmitOnStop: atStart.autoSubmitOnStop,
          sourceRecordingId: atStart.sourceRecordingId,
          vaultId: atStart.vaultId,
          destination: atStart.destination,
        },
        {
          id: request.recordingId,
          kind: 'recording',
          localState: 'capturing',
          autoSubmitOnStop: true,
          sourceRecordingId: request.recordingId,
          ...shared.space,
        },
      );
      assert.equal(app.$('#utility-dialog').open, true);
      await app.waitUntil(
        () => app.$('#recording-console').dataset.recordingState === 'recording',
        'the console to follow',
      );
      const shown = (id) => !app.$(id).hidden;
      assert.deepEqual(
        ['#recording-pause', '#recording-stop', '#recording-cancel', '#recording-submit'].map(
          shown,
        ),
        [true, true, true, false],
      );
      assert.equal(app.$('#recording-dock').dataset.recordingState, 'recording');
      assert.equal(app.$('#recording-state').textContent, '正在录音');
      assert.equal(shown('#record-entry-stop'), true);

      // The entry button pauses and resumes a running recording.
      app.$('#open-recordings').click();
      await app.waitUntil(() => recorder.calls.length === 2, 'the pause');
      assert.deepEqual(recorder.calls[1], ['pause']);
      await app.waitUntil(() => app.$('#recording-pause').textContent === '继续', 'paused');
      assert.equal(app.$('#recording-pause').getAttribute('aria-label'), '继续录音');
      assert.equal(app.$('#record-entry-label').textContent, '继续');
      app.$('#recording-pause').click();
      await app.waitUntil(() => recorder.calls.length === 3, 'the resume');
      assert.deepEqual(recorder.calls[2], ['resume']);

      // The timer follows the recorder's status on the tick.
      recorder.publish({ ...(await recorder.status()), durationMs: 65_432 });
      assert.equal(app.$('#recording-timer').textContent, '01:05');
      assert.equal(app.$('#recording-dock-time').textContent, '01:05');
    } finally {
      await closeRecorderPage(app);
    }
  });

  test('a store that cannot keep up stops the recording with one notice', async () => {
    const { store } = freshStore();
    const gate = deferred();
    const slow = {
      ...store,
      append: async (...args) => {
        await gate.promise;
        return store.append(...args);
      },
    };
    FakeMediaRecorder.made.length = 0;
    const app = openUtility({
      insideShell: false,
      recordingStore: slow,
      recordings: {
        createRecorder: (options) =>
          createRecorder({
            ...options,
            mediaDevices: fakeMicrophone(),
            MediaRecorder: FakeMediaRecorder,
          }),
      },
    });
    const text = '存储写入跟不上，录音已停止；片段保留，等待核对';
    try {
      await app.ctx.initialize();
      app.$('#open-recordings').click();
      await app.waitUntil(() => FakeMediaRecorder.made[0]?.state === 'recording', 'recording');
      const media = FakeMediaRecorder.made[0];
      media.piece(16_777_216, 1);
      assert.equal(media.state, 'recording', '16 MiB waiting goes on');
      assert.deepEqual(app.toasts, []);
      media.piece(1, 2);
      assert.equal(media.state, 'inactive', 'one byte more stops it');
      assert.deepEqual(app.toasts, [text]);
      assert.equal(app.$('#utility-status').textContent, text);
      gate.resolve();
      const id = app.ctx.state.recorderStatus.recordingId;
      await app.waitUntil(
        async () => (await app.store.getTransfer(id))?.localState === 'interrupted',
        'the transfer record to read interrupted',
      );
      await app.ctx.recording.settled();
      await app.waitUntil(
        () => app.$('#recording-console').dataset.recordingState === 'idle',
        'the console to rest',
      );
      await app.ctx.refresh.refreshLocalState();
      app.ctx.showUtilityView('recording');
      assert.ok(app.$(`article[data-transfer-id="${id}"]`).textContent.includes(text));
      assert.deepEqual(app.toasts, [text], 'told once');
    } finally {
      await closeRecorderPage(app);
    }
  });

  test('a refused microphone is reported and leaves no recording behind', async () => {
    const { app, recorder } = pageWithRecorder({ config: shared.relay.config });
    try {
      await app.ctx.initialize();
      const text = '未获得麦克风权限，请在系统设置中允许后重试';
      recorder.onStart = async () => {
        throw new TransferError(text, 'recording_permission_denied');
      };
      app.$('#open-recordings').click();
      await app.waitUntil(() => app.$('#utility-status').textContent === text, 'the report');
      const id = recorder.calls[0][1].recordingId;
      await app.waitUntil(
        async () => (await app.store.getTransfer(id))?.localState === 'cancelled',
        'the record to be dropped',
      );
      assert.deepEqual(app.toasts, [text]);
      assert.equal(app.$('#open-recordings').disabled, false);
      assert.equal(app.$('#recording-console').dataset.recordingState, 'idle');
    } finally {
      await closeRecorderPage(app);
    }
  });

  test('the dock discards the running recording after confirmation', async () => {
    const { app, recorder } = pageWithRecorder({ config: shared.relay.config });
    try {
      await app.ctx.initialize();
      app.$('#open-recordings').click();
      await app.waitUntil(() => !app.$('#recording-dock-discard').disabled, 'the dock');
      const id = recorder.calls[0][1].recordingId;
      app.ctx.closeUtilityDialog();
      await app.waitUntil(() => !app.$('#recording-dock').hidden, 'the dock to show');
      app.$('#recording-dock-discard').click();
      await app.waitUntil(
        () => recorder.calls.some(([name]) => name === 'cancel'),
        'the recorder to cancel',
      );
      assert.deepEqual(
        recorder.calls.find(([name]) => name === 'cancel'),
        ['cancel', id],
      );
      assert.equal(app.confirms.length, 1);
      await app.waitUntil(
        () =>
          app.toasts.length > 0 &&
          !app.ctx.state.remoteRunning &&
          app.ctx.deletion.size === 0 &&
          !app.ctx.refresh.localBusy(),
        'the deletion to end',
      );
      assert.equal((await app.store.getTransfer(id)).localDeleteRequested, true);
    } finally {
      await closeRecorderPage(app);
    }
  });

  test('storage back-pressure is told once per recording', async () => {
    const { app, recorder } = pageWithRecorder({ config: shared.relay.config });
    try {
      await app.ctx.initialize();
      const text = '存储写入跟不上，录音已停止；片段保留，等待核对';
      const record = {
        recordingId: ID,
        status: 'interrupted',
        errorCode: 'recording_storage_backpressure',
      };
      recorder.publish(record);
      recorder.publish({ ...record, endedAt: 1 });
      assert.deepEqual(
        app.toasts.filter((toast) => toast === text),
        [text],
      );
      assert.equal(app.$('#utility-status').textContent, text);
      recorder.publish({ ...record, recordingId: '21111111-2222-4333-8444-555555555555' });
      assert.equal(app.toasts.filter((toast) => toast === text).length, 2);
      await app.ctx.recording.settled();
    } finally {
      await closeRecorderPage(app);
    }
  });

  test('without a sync space a stopped recording stays a draft; "放弃本次" cancels it', async () => {
    const { app, recorder } = pageWithRecorder();
    try {
      await app.ctx.initialize();
      app.$('#open-recordings').click();
      await app.waitUntil(() => recorder.calls.length === 1, 'the start');
      const id = recorder.calls[0][1].recordingId;
      assert.equal((await app.store.getTransfer(id)).vaultId, null);
      await app.waitUntil(() => !app.$('#recording-stop').hidden, 'the stop button');
      app.$('#recording-stop').click();
      await app.waitUntil(
        async () => (await app.store.getTransfer(id))?.localState === 'draft',
        'the draft',
      );
      const draft = await app.store.getTransfer(id);
      assert.equal(draft.byteLength, 4500);
      assert.equal(draft.metadata.durationMs, 65_432);
      assert.equal(draft.submitRequested, undefined, 'not submitted');
      assert.equal(app.ctx.jobs.registeredCount, 0);
      await app.waitUntil(() => !app.$('#recording-submit').hidden, 'the draft console');
      assert.equal(app.$('#recording-state').textContent, '本机草稿，等待你确认');
      assert.equal(app.$('#recording-cancel').hidden, false);
      assert.ok(
        app.$(`article[data-transfer-id="${id}"]`)?.textContent.includes('本机草稿，等待你确认'),
      );

      app.$('#recording-cancel').click();
      await app.waitUntil(
        () => recorder.calls.some(([name]) => name === 'cancel'),
        'the recorder to cancel',
      );
      assert.deepEqual(
        recorder.calls.find(([name]) => name === 'cancel'),
        ['cancel', id],
      );
      assert.equal(app.confirms[0].title, '删除录音素材');
    } finally {
      await closeRecorderPage(app);
    }
  });

  test('a finished recording no transfer record names shows as a local-only card', async () => {
    const entry = {
      recordingId: ID,
      status: 'interrupted',
      startedAt: 1_800_000_000_000,
      endedAt: 1_800_000_060_000,
      durationMs: 60_000,
      byteLength: 240_000,
      name: '录音-2027-01-15T08-00-00.webm',
      mime: 'audio/webm',
      errorCode: 'recording_storage_backpressure',
    };
    const named = { ...entry, recordingId: '21111111-2222-4333-8444-555555555555' };
    const record = {
      id: named.recordingId,
      kind: 'recording',
      localState: 'draft',
      sourceRecordingId: named.recordingId,
      vaultId: null,
      destination: null,
      byteLength: 240_000,
      metadata: { name: named.name },
      createdAt: 1,
    };
    const { app, recorder } = pageWithRecorder({ entries: [entry, named], records: [record] });
    try {
      await app.ctx.initialize();
      app.ctx.showUtilityView('recording');
      const cards = app.$$('article[data-transfer-id]');
      assert.deepEqual(
        cards.map((card) => card.dataset.transferId),
        [ID, named.recordingId],
      );
      const local = cards[0];
      assert.equal(local.querySelector('h4').textContent, entry.name);
      assert.ok(
        local.textContent.includes(
          '240 KB · 01:00 · 存储写入跟不上，录音已停止；片段保留，等待核对',
        ),
        local.textContent,
      );
      assert.deepEqual(
        Array.from(local.querySelectorAll('button'), (button) => button.textContent),
        ['上传并整理', '导出本机录音', '删除录音'],
      );
      assert.deepEqual(
        Array.from(cards[1].querySelectorAll('button'), (button) => button.textContent).slice(0, 2),
        ['整理成笔记', '导出本机录音'],
      );
      local.querySelector('button.danger-link').click();
      await app.waitUntil(
        () => recorder.calls.some(([name]) => name === 'cancel'),
        'the recorder to cancel',
      );
      assert.deepEqual(
        recorder.calls.find(([name]) => name === 'cancel'),
        ['cancel', ID],
      );
      assert.equal(app.confirms[0].title, '删除录音素材');
      assert.equal(await app.store.getTransfer(ID), null, 'no transfer record made');
    } finally {
      await closeRecorderPage(app);
    }
  });

  test('a draft made before sync was set up is submitted into the space set since', async () => {
    const audio = patternBytes(5000, 9);
    const entry = {
      recordingId: ID,
      status: 'completed',
      startedAt: 1_800_000_000_000,
      endedAt: 1_800_000_005_000,
      durationMs: 5000,
      byteLength: audio.length,
      name: '录音-2027-01-15T08-00-00.webm',
      mime: 'audio/webm',
    };
    const draft = {
      id: ID,
      kind: 'recording',
      localState: 'draft',
      autoSubmitOnStop: true,
      sourceRecordingId: ID,
      vaultId: null,
      destination: null,
      byteLength: audio.length,
      createdAt: 1_800_000_000_000,
      metadata: { name: entry.name, mime: entry.mime, durationMs: 5000 },
    };
    const { app } = pageWithRecorder({
      config: shared.relay.config,
      entries: [entry],
      records: [draft],
      recordingStore: {
        get: async () => entry,
        photos: async () => [],
        source: async () => ({
          name: entry.name,
          mime: entry.mime,
          byteLength: audio.length,
          read: async (start, end) => audio.slice(start, end),
        }),
      },
    });
    const chunks = new Map();
    Object.assign(app.store, {
      putTransferChunk: async (id, index, bytes) => void chunks.set(`${id}:${index}`, bytes),
      getTransferChunk: async (id, index) => chunks.get(`${id}:${index}`) ?? null,
      deleteTransferChunks: async () => chunks.clear(),
    });
    try {
      await app.ctx.initialize();
      app.ctx.showUtilityView('recording');
      const button = app
        .$$(`article[data-transfer-id="${ID}"] button`)
        .find((node) => node.textContent === '整理成笔记');
      assert.ok(button, 'the unbound draft is offered');
      button.click();
      await app.waitUntil(
        async () => (await app.store.getTransfer(ID))?.localState === 'uploaded',
        'the upload',
      );
      const uploaded = await app.store.getTransfer(ID);
      assert.deepEqual(
        [uploaded.vaultId, uploaded.destination, uploaded.submitRequested],
        [shared.space.vaultId, shared.space.destination, true],
      );
      assert.match(uploaded.dedupToken, /^twrd1\.[A-Za-z0-9_-]{43}$/);
      assert.equal(uploaded.metadata.durationMs, 5000);
    } finally {
      await app.ctx.recording?.settled();
      app.ctx.dock.destroy?.();
      await app.close();
    }
  });

  test('a recording the relay already holds, sent with photos, says its photos stayed here', async () => {
    const COPY = '51111111-2222-4333-8444-555555555555';
    const audio = patternBytes(5000, 11);
    const jpeg = Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, ...patternBytes(60, 3)]);
    const photo = {
      photoId: '31111111-2222-4333-8444-555555555555',
      recordingId: COPY,
      name: '材料照片.jpg',
      mime: 'image/jpeg',
      byteLength: jpeg.length,
      offsetMs: 1000,
      paused: false,
      blob: new Blob([jpeg], { type: 'image/jpeg' }),
    };
    // Two drafts of the same audio: the first without photos, the second with one.
    const entries = ['41111111-2222-4333-8444-555555555555', COPY].map((recordingId) => ({
      recordingId,
      status: 'completed',
      startedAt: 1_800_000_000_000,
      endedAt: 1_800_000_005_000,
      durationMs: 5000,
      byteLength: audio.length,
      name: '录音-2027-01-15T08-00-00.webm',
      mime: 'audio/webm',
    }));
    const drafts = entries.map((entry) => ({
      id: entry.recordingId,
      kind: 'recording',
      localState: 'draft',
      autoSubmitOnStop: false,
      sourceRecordingId: entry.recordingId,
      ...shared.space,
      byteLength: audio.length,
      createdAt: 1_800_000_000_000,
      metadata: { name: entry.name, mime: entry.mime, durationMs: 5000 },
    }));
    const { app, recorder } = pageWithRecorder({
      config: shared.relay.config,
      entries,
      records: drafts,
      recordingStore: {
        get: async (id) => entries.find((entry) => entry.recordingId === id) ?? null,
        photos: async (id) => (id === COPY ? [photo] : []),
        source: async (entry) => ({
          name: entry.name,
          mime: entry.mime,
          byteLength: audio.length,
          read: async (start, end) => audio.slice(start, end),
        }),
      },
    });
    const chunks = new Map();
    Object.assign(app.store, {
      putTransferChunk: async (id, index, bytes) => void chunks.set(`${id}:${index}`, bytes),
      getTransferChunk: async (id, index) => chunks.get(`${id}:${index}`) ?? null,
      deleteTransferChunks: async (id) => {
        for (const key of [...chunks.keys()]) if (key.startsWith(`${id}:`)) chunks.delete(key);
      },
    });
    const buttonsOf = (id) =>
      app.$$(`article[data-transfer-id="${id}"] button`).map((button) => button.textContent);
    const press = (id, label) =>
      app
        .$$(`article[data-transfer-id="${id}"] button`)
        .find((b) => b.textContent === label)
        .click();
    const strip = () =>
      app.$$('#recording-photos .recording-photo-card').map((card) => card.dataset.photoId);
    try {
      await app.ctx.initialize();
      app.ctx.showUtilityView('recording');
      // Only the draft with a photo offers to show it; its photos can still be taken out.
      assert.deepEqual(buttonsOf(COPY).slice(0, 3), ['整理成笔记', '查看材料照片', '导出本机录音']);
      assert.equal(buttonsOf(entries[0].recordingId).includes('查看材料照片'), false);
      press(COPY, '查看材料照片');
      await app.waitUntil(() => strip().length === 1, 'the draft photo shown');
      assert.equal(app.$('#recording-photos').hidden, false);
      assert.ok(app.$('#recording-photos .recording-photo-card button'), 'a delete button');
      press(COPY, '查看材料照片');
      await app.waitUntil(() => app.$('#recording-photos').hidden, 'the strip hidden again');

      await app.ctx.recording.submitRecording(entries[0].recordingId, shared.relay.config);
      assert.equal((await app.store.getTransfer(entries[0].recordingId)).localState, 'uploaded');
      await app.ctx.recording.submitRecording(COPY, shared.relay.config);
      const copy = await app.store.getTransfer(COPY);
      assert.deepEqual([copy.localState, copy.photoCount], ['duplicate', 1]);
      assert.equal(
        app.$('#utility-status').textContent,
        '发现相同录音，已复用原任务，不会再次调用 AI 或生成另一篇笔记。' +
          '本次照片没有自动合并到原任务，本机副本暂时保留。',
      );

      // The copy's photos stay on this device, to be looked at or removed with its audio.
      await app.ctx.refresh.refreshLocalState();
      app.ctx.view.renderUtilityList();
      assert.deepEqual(buttonsOf(COPY).slice(0, 2), ['查看未合并照片', '删除未合并素材']);
      assert.equal(buttonsOf(COPY).includes('删除本次副本'), false);
      press(COPY, '查看未合并照片');
      await app.waitUntil(() => strip().length === 1, 'the unmerged photo shown');
      assert.deepEqual(strip(), [photo.photoId]);
      assert.equal(app.$('#recording-photos .recording-photo-card button'), null);
      press(COPY, '删除未合并素材');
      await app.waitUntil(
        () => recorder.calls.some(([name, id]) => name === 'cancel' && id === COPY),
        'the recorder to cancel the copy',
      );
      assert.equal(app.confirms.at(-1).title, '删除录音素材');
    } finally {
      await app.ctx.recording?.settled();
      app.ctx.dock.destroy?.();
      await app.close();
    }
  });

  test('an expired recording is discarded from the browser recording store', async () => {
    const { request } = createTransferClient({ config: shared.relay.config });
    const sealed = await sealFile(patternBytes(900, 5));
    await uploadSealed(request, sealed);
    const record = {
      ...sealed.descriptor,
      kind: 'recording',
      destination: transferBaseUrl(shared.relay.config),
      vaultId: await vaultIdForKey(KEY),
      metadata: sealed.metadata,
      localState: 'uploaded',
      status: 'ready',
      sourceRecordingId: ID,
    };
    await request('DELETE', `/${record.id}`);
    const { app, discarded } = pageWithRecorder({
      config: shared.relay.config,
      records: [record],
    });
    app.store.downloadCache = () => ({ clear: async () => {} });
    try {
      const result = await app.ctx.expiryCleaner.clean([record], shared.relay.config);
      assert.equal(result.cleaned, 1, JSON.stringify(result));
      assert.deepEqual(discarded, [ID]);
    } finally {
      await closeRecorderPage(app);
    }
  });
});

describe('photos of a page recording', () => {
  /** A recording store holding `count` photos; it notes what is added and removed. */
  function photoStore(count = 0) {
    const photos = Array.from({ length: count }, (_, index) => ({
      photoId: `00000000-0000-4000-8000-${String(index).padStart(12, '0')}`,
      name: '材料照片.jpg',
    }));
    const added = [];
    return {
      added,
      kept: photos,
      get: async () => null,
      photos: async () => [...photos],
      addPhoto: async (photo, options) => {
        added.push({ photo, options });
        photos.push(photo);
      },
      removePhoto: async (photoId) => {
        photos.splice(
          photos.findIndex((photo) => photo.photoId === photoId),
          1,
        );
      },
    };
  }

  /** Picks a file in a photo input, as the browser's chooser does. */
  function choose(app, input, file) {
    Object.defineProperty(app.$(input), 'files', { configurable: true, value: [file] });
    app.$(input).dispatchEvent(new app.window.Event('change'));
  }

  async function recording(app, recorder) {
    await app.ctx.initialize();
    app.$('#open-recordings').click();
    await app.waitUntil(() => !app.$('#recording-photo').hidden, 'the photo button');
    return recorder.calls[0][1].recordingId;
  }

  test('camera and library while recording; the library for a draft; a 21st is refused', async () => {
    const store = photoStore();
    const prepared = [];
    const prepare = async (file, options) => {
      prepared.push({ file, options });
      return {
        photoId: crypto.randomUUID(),
        recordingId: options.recordingId,
        name: '材料照片.jpg',
      };
    };
    const { app, recorder } = pageWithRecorder({ recordingStore: store, prepare });
    try {
      const id = await recording(app, recorder);
      recorder.publish({ recordingId: id, status: 'recording', durationMs: 1234.6 });
      app.$('#recording-photo').click();
      await app.settle();
      choose(
        app,
        '#recording-photo-input',
        new app.window.File(['x'], 'a.png', { type: 'image/png' }),
      );
      await app.waitUntil(() => store.added.length === 1, 'the camera photo');
      assert.deepEqual(prepared[0].options, {
        kind: 'camera',
        recordingId: id,
        offsetMs: 1235,
        paused: false,
      });
      assert.deepEqual(store.added[0].options, { allowDraft: false });
      await app.waitUntil(
        () => app.$$('#recording-photos .recording-photo-card').length === 1,
        'the strip',
      );

      // Stopped, the draft offers the library only.
      app.$('#recording-stop').click();
      await app.waitUntil(() => !app.$('#recording-submit').hidden, 'the draft');
      assert.equal(app.$('#recording-photo').hidden, true);
      assert.equal(app.$('#recording-album').hidden, false);
      app.$('#recording-album').click();
      await app.settle();
      choose(
        app,
        '#recording-album-input',
        new app.window.File(['y'], 'b.jpg', { type: 'image/jpeg' }),
      );
      await app.waitUntil(() => store.added.length === 2, 'the library photo');
      assert.deepEqual(store.added[1].options, { allowDraft: true });
      assert.equal(prepared[1].options.paused, false);

      // A photo's delete button removes it.
      await app.waitUntil(
        () => app.$$('#recording-photos .recording-photo-card').length === 2,
        'two',
      );
      app.$('#recording-photos .recording-photo-card button').click();
      await app.waitUntil(
        () => app.$$('#recording-photos .recording-photo-card').length === 1,
        'one',
      );
      assert.equal(store.kept.length, 1);

      // With 20 photos the 21st is refused before any input opens.
      while (store.kept.length < 20) store.kept.push({ photoId: crypto.randomUUID() });
      app.$('#recording-album').click();
      await app.waitUntil(
        () => app.$('#utility-status').textContent === '每次录音最多 20 张照片，可以先删除不需要的',
        'the limit notice',
      );
      assert.equal(prepared.length, 2);
    } finally {
      await closeRecorderPage(app);
    }
  });

  test('a recording submitted while its photo is prepared keeps it out', async () => {
    const store = photoStore();
    let app;
    const prepare = async (_file, options) => {
      await app.store.patchTransfer(options.recordingId, { submitRequested: true });
      return { photoId: crypto.randomUUID(), recordingId: options.recordingId };
    };
    const made = pageWithRecorder({ recordingStore: store, prepare });
    app = made.app;
    try {
      await recording(app, made.recorder);
      app.$('#recording-photo').click();
      await app.settle();
      choose(
        app,
        '#recording-photo-input',
        new app.window.File(['x'], 'a.png', { type: 'image/png' }),
      );
      await app.waitUntil(
        () => app.$('#utility-status').textContent === '录音已不处于可修改草稿状态，请刷新查看',
        'the draft check',
      );
      assert.deepEqual(store.added, []);
      // Without a running recording or a draft, the camera is refused.
      made.recorder.publish(null);
      await app.ctx.recording.settled();
      await app.ctx.recording.photo('camera').catch((error) => app.ctx.reportUtilityError(error));
      assert.equal(
        app.$('#utility-status').textContent,
        '拍照需要正在录音或暂停；已结束的草稿可以从相册添加',
      );
    } finally {
      await closeRecorderPage(app);
    }
  });
});

test('the import-only edition: the entry opens the recording tab, no recorder, no dock', async () => {
  const starts = [];
  const app = openUtility({
    recordings: {
      createRecorder: () => ({
        start: async () => void starts.push('start'),
        status: async () => null,
        list: async () => [],
        subscribe: () => () => {},
      }),
    },
  });
  try {
    await app.ctx.initialize();
    assert.equal(app.$('#recording-dock'), null);
    app.$('#open-recordings').click();
    await app.settle();
    assert.equal(app.$('#utility-dialog').open, true);
    assert.equal(app.$('[data-utility-view="recording"]').getAttribute('aria-pressed'), 'true');
    assert.deepEqual(starts, []);
    assert.equal(app.$('#recording-console').dataset.recordingState, 'idle');
    assert.equal(app.$('#recording-state').textContent, '让录音变成好读的笔记');
  } finally {
    await app.close();
  }
});
