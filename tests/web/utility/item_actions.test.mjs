// Deleting files and recordings, asking the relay to retry or cancel a recording's processing,
// and retrying an upload that was never sealed, from the buttons of the dialog's cards, against
// the loopback relay. Deletion runs through the real deletion machine and its stop and clean-up
// hooks; offline and unreachable relays leave the record in its deletion state until the relay
// answers again.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { readdir } from 'node:fs/promises';

import { createTransferClient } from '../../../web/src/relay/transfer_client.js';
import { createNativeFiles } from '../../../web/src/relay/transfer_files.js';
import { generateVaultKey, vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { openNativeRelay } from '../relay/support/native_relay.mjs';
import { patternBytes, sealFile, uploadSealed } from '../relay/support/relay_fixture.mjs';
import { coreHostUnavailable } from '../store/support/core_host.mjs';
import { openUtility, startRelaySpace } from './support/utility_fixture.mjs';

let relay;
let space;
before(async () => {
  ({ relay, space } = await startRelaySpace());
});
after(() => relay.server.close());

const client = () => createTransferClient({ config: relay.config });

/** A file (or recording) on the relay and the record a device keeps of it. */
async function relayFile({ kind = 'transfer', name = 'report.pdf', folder, fields = {} } = {}) {
  const sealed = await sealFile(new Uint8Array(96).fill(3), { kind, name });
  if (kind === 'recording') {
    relay.server.relay.seed(space.vaultId, sealed.descriptor, sealed.envelopes);
  } else {
    await uploadSealed(client().request, sealed);
  }
  return {
    id: sealed.shape.id,
    kind,
    ...space,
    localState: 'uploaded',
    status: 'ready',
    byteLength: 96,
    encryptedMetadata: sealed.encryptedMetadata,
    metadata: { name, mime: 'application/octet-stream', ...(folder ? { folder } : {}) },
    createdAt: 1_700_000_000_000,
    expiresAt: 1_800_000_000_000 + 3_600_000,
    ...(kind === 'recording'
      ? {
          processingVersion: 2,
          processingStatus: 'failed',
          controlState: 'active',
          controlRevision: 0,
        }
      : {}),
    ...fields,
  };
}

/** Whether the relay still holds the file (410 once deleted). */
async function onRelay(id) {
  try {
    await client().request('GET', `/${id}`);
    return true;
  } catch (error) {
    if (error?.status === 410) return false;
    throw error;
  }
}

/** The native channel of an idle shell that also cancels uploads as the queue does. */
const cancellingNative = (cancels = []) => ({
  native_upload_cancel: async (request) => {
    cancels.push(request.id);
    return { ...request, state: 'cancelled', transportStopped: true };
  },
  native_upload_ack: async (request) => request,
  native_file_discard: async () => ({}),
});

async function open(records, { online = true, native = {} } = {}) {
  const app = openUtility({ records, config: relay.config, native });
  const network = { online };
  Object.defineProperty(app.window.navigator, 'onLine', {
    configurable: true,
    get: () => network.online,
  });
  await app.ctx.refresh.refreshLocalState();
  app.ctx.el.dialog.showModal();
  app.ctx.view.renderUtilityList();
  return { app, network };
}

const status = (app) => app.ctx.el.status.textContent;

describe('deleting a file', () => {
  const cases = [
    [
      'a file asks with its name and leaves the relay without it',
      { name: 'report.pdf' },
      '删除中转文件',
      '删除文件“report.pdf”？',
    ],
    [
      'a folder asks as a folder',
      { name: 'photos.zip', folder: { fileCount: 3, directoryCount: 1 } },
      '删除文件夹',
      '删除文件夹“photos.zip”？',
    ],
  ];
  for (const [name, file, title, start] of cases) {
    test(name, async () => {
      const record = await relayFile(file);
      const cancels = [];
      const { app } = await open([record], { native: cancellingNative(cancels) });
      try {
        await app.ctx.actions.deleteFile(record);
        assert.equal(app.confirms.length, 1);
        assert.equal(app.confirms[0].title, title);
        assert.equal(app.confirms[0].confirmLabel, '删除');
        assert.ok(app.confirms[0].message.startsWith(start), app.confirms[0].message);
        assert.equal(status(app), '已从中转站删除，原文件和已另存副本保留。');
        assert.deepEqual(app.toasts, ['已从中转站删除，原文件和已另存副本保留。']);
        assert.equal(await onRelay(record.id), false);
        const stored = await app.store.getTransfer(record.id);
        assert.equal(stored.localDeleteState, 'complete');
        assert.deepEqual(cancels, [record.id], 'the native upload of the sealed file is cancelled');
      } finally {
        await app.close();
      }
    });
  }

  test('a refused confirmation changes nothing', async () => {
    const record = await relayFile();
    const { app } = await open([record], { native: cancellingNative() });
    try {
      app.env.confirmAnswer = false;
      await app.ctx.actions.deleteFile(record);
      assert.equal(await onRelay(record.id), true);
      assert.equal((await app.store.getTransfer(record.id)).localDeleteRequested, undefined);
    } finally {
      await app.close();
    }
  });

  test('an upload never sealed is cancelled and its source handle discarded', async () => {
    const id = '00000000-0000-4000-8000-00000000d001';
    const record = {
      id,
      kind: 'transfer',
      localState: 'staging_failed',
      sourceNativeHandle: '00000000-0000-4000-8000-0000000000aa',
      metadata: { name: 'draft.txt' },
      createdAt: 1,
    };
    const { app } = await open([record], { native: cancellingNative() });
    try {
      await app.ctx.actions.deleteFile(record);
      assert.equal(status(app), '已取消上传并删除Tarnwick副本；原文件和已另存副本保留。');
      const discards = app.channel.calls.filter((call) => call.command === 'native_file_discard');
      assert.deepEqual(
        discards.map((call) => call.request.handle),
        [record.sourceNativeHandle],
      );
      assert.ok(!app.channel.calls.some((call) => call.command === 'native_upload_cancel'));
    } finally {
      await app.close();
    }
  });

  test('offline: the request is kept and the deletion completes once the relay is reached', async () => {
    const record = await relayFile();
    const { app, network } = await open([record], {
      online: false,
      native: cancellingNative(),
    });
    const statuses = [];
    const setStatus = app.ctx.setStatus;
    app.ctx.setStatus = (text) => {
      statuses.push(text);
      setStatus(text);
    };
    try {
      await app.ctx.actions.deleteFile(record);
      assert.equal(statuses[0], '当前离线，正在保存删除请求并停止传输…');
      let stored = await app.store.getTransfer(record.id);
      assert.equal(stored.localDeleteRequested, true);
      assert.equal(stored.localDeleteState, 'waiting_network');
      assert.equal(await onRelay(record.id), true, 'nothing was asked of the relay');
      app.ctx.view.renderUtilityList();
      const card = app.$(`article[data-transfer-id="${record.id}"]`);
      assert.ok(card, 'the card stays while the deletion waits');

      network.online = true;
      app.clock.wall += 5000;
      await app.ctx.deletion.resumeDue();
      stored = await app.waitUntil(async () => {
        const now = await app.store.getTransfer(record.id);
        return now.localDeleteState === 'complete' && now;
      }, 'the deletion to complete once online');
      assert.equal(stored.status, 'deleted');
      assert.equal(await onRelay(record.id), false);
    } finally {
      await app.close();
    }
  });

  test('an unreachable relay blocks the deletion until "重试删除"', async () => {
    const record = await relayFile();
    const { app } = await open([record], { native: cancellingNative() });
    try {
      relay.server.fault({ path: `/api/transfers/${record.id}`, drop: true });
      await app.ctx.actions.deleteFile(record);
      let stored = await app.store.getTransfer(record.id);
      assert.equal(stored.localDeleteRequested, true);
      assert.equal(stored.localDeleteState, 'blocked');
      assert.equal(
        status(app),
        '删除确认暂未完成，Tarnwick副本仍保留；不会恢复上传。请重试删除，原文件、成品笔记和已另存副本不受影响。',
      );
      assert.equal(await onRelay(record.id), true);

      app.ctx.view.renderUtilityList();
      const retry = Array.from(
        app.$(`article[data-transfer-id="${record.id}"]`).querySelectorAll('button'),
      ).find((node) => node.textContent === '重试删除');
      assert.ok(retry, 'the card offers "重试删除"');
      const asked = app.confirms.length;
      retry.click();
      stored = await app.waitUntil(async () => {
        const now = await app.store.getTransfer(record.id);
        return now.localDeleteState === 'complete' && now;
      }, 'the retried deletion to complete');
      assert.equal(app.confirms.length, asked, 'a requested deletion is not asked again');
      assert.equal(await onRelay(record.id), false);
    } finally {
      await app.close();
    }
  });

  test('a record of another space is refused before anything is stopped', async () => {
    const record = await relayFile({
      fields: { vaultId: await vaultIdForKey(generateVaultKey()) },
    });
    const { app } = await open([record], { native: cancellingNative() });
    try {
      await app.ctx.actions.deleteFile(record);
      assert.equal(status(app), '这份材料属于原同步空间。请回到原空间后继续删除，未改动原文件。');
      assert.equal((await app.store.getTransfer(record.id)).localDeleteRequested, undefined);
      assert.ok(!app.channel.calls.some((call) => call.command === 'native_upload_cancel'));
      assert.equal(await onRelay(record.id), true);
    } finally {
      await app.close();
    }
  });
});

describe('deleting a file while it is sealed', { skip: coreHostUnavailable() ?? false }, () => {
  test('the deletion waits for a held chunk write, then leaves no chunk row and no cache file', async () => {
    // The real store and file cache of the native core, so a late chunk meets their own rules.
    const native = await openNativeRelay();
    const made = new Map();
    native.hooks.after.push((command, request, answer) => {
      if (command === 'native_file_create') made.set(answer.handle, request.name);
    });
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let holding = false;
    native.hooks.before.push(async (command, request) => {
      if (command !== 'native_file_finish' || !/-1\.twt$/.test(made.get(request.handle) ?? '')) {
        return;
      }
      holding = true;
      await held;
    });
    const bytes = patternBytes(9_000_000);
    const picked = await native.call('native_file_create', {
      name: 'big.bin',
      mime: 'application/octet-stream',
      byteLength: bytes.length,
    });
    await createNativeFiles(native.call).writeNativeBytes(picked.handle, bytes);
    await native.call('native_file_finish', { handle: picked.handle });
    const forward = (command) => (request) => native.call(command, request);
    const app = openUtility({
      store: native.store,
      config: relay.config,
      native: {
        native_file_pick: async () => ({ ...picked, byteLength: bytes.length }),
        native_file_read: forward('native_file_read'),
        native_file_stat: forward('native_file_stat'),
        native_file_discard: forward('native_file_discard'),
      },
    });
    try {
      await app.ctx.initialize();
      app.ctx.el.dialog.showModal();
      await app.ctx.pickFiles('transfer');
      await app.waitUntil(() => holding, 'the write of the second chunk held');
      const [record] = await native.store.listTransfers();
      assert.equal(record.localState, 'staging');

      const stop = app.ctx.hooks.stopForDeletion;
      let stopping = null;
      app.ctx.hooks.stopForDeletion = (...args) => {
        const promise = stop(...args);
        stopping = { settled: false };
        promise.finally(() => (stopping.settled = true)).catch(() => {});
        return promise;
      };
      const deleting = app.ctx.actions.deleteFile(record);
      await app.waitUntil(() => stopping, 'the deletion to stop the staging');
      await app.settle();
      assert.equal(stopping.settled, false, 'the stop waits for the held chunk write');
      release();
      await deleting;
      await app.waitUntil(() => app.ctx.jobs.unfinishedCount === 0, 'the staging job to end');

      const rows = await native.sql(
        'select',
        'SELECT file_handle AS handle FROM transfer_chunks WHERE transfer_id = $1',
        [record.id],
      );
      assert.deepEqual(rows, [], 'no chunk row');
      const cached = (await readdir(native.media)).join(' ');
      const left = [...made.keys()].filter((handle) => cached.includes(handle));
      assert.deepEqual(left, [], 'no cache file of the chunks or the source');
      const stored = await native.store.getTransfer(record.id);
      assert.equal(stored.localDeleteState, 'complete');
      assert.equal(stored.status, 'deleted');
      assert.equal(status(app), '已取消上传并删除Tarnwick副本；原文件和已另存副本保留。');
      await app.ctx.refresh.refreshLocalState();
      app.ctx.view.renderUtilityList();
      assert.equal(app.$(`article[data-transfer-id="${record.id}"]`), null, 'the card is gone');
    } finally {
      release();
      app.close();
      await native.close();
    }
  });
});

describe('the clean-up after a deletion', () => {
  test('a download that will not stop keeps the record in its deletion', async () => {
    const record = await relayFile({
      fields: {
        downloadState: 'paused',
        downloadChunks: [{ index: 0, handle: '00000000-0000-4000-8000-0000000000c1' }],
      },
    });
    const { app } = await open([record], { native: cancellingNative() });
    const cancelled = [];
    // A download queue that answers the cancel but still holds the chunk.
    app.ctx.downloads = {
      ...app.ctx.downloads,
      cancel: async (id) => void cancelled.push(id),
    };
    try {
      await assert.rejects(app.ctx.hooks.cleanupAfterDeletion(record, relay.config), {
        code: 'recording_delete_download_pending',
        message: '本机下载还在安全停止，原录音暂时保留。',
      });
      assert.deepEqual(cancelled, [record.id]);
    } finally {
      await app.close();
    }
  });

  test('a record of another space is not cleaned', async () => {
    const record = await relayFile({ fields: { sourceNativeHandle: 'h' } });
    const { app } = await open([record], { native: cancellingNative() });
    try {
      const other = { ...relay.config, vaultKey: generateVaultKey() };
      await assert.rejects(app.ctx.hooks.cleanupAfterDeletion(record, other), {
        code: 'transfer_scope_changed',
      });
      assert.ok(!app.channel.calls.some((call) => call.command === 'native_file_discard'));
    } finally {
      await app.close();
    }
  });
});

describe('deleting a recording', () => {
  test('asks as a recording, deletes it on the relay and says so', async () => {
    const record = await relayFile({ kind: 'recording', name: 'voice.m4a' });
    const { app } = await open([record], { native: cancellingNative() });
    try {
      await app.ctx.actions.deleteRecording(record);
      assert.equal(app.confirms[0].title, '删除录音素材');
      assert.deepEqual(app.toasts, ['Tarnwick中的录音副本已删除，成品笔记和外部原文件保留。']);
      assert.equal(await onRelay(record.id), false);
    } finally {
      await app.close();
    }
  });

  test('offline: the toast says it waits, and the record keeps its deletion', async () => {
    const record = await relayFile({ kind: 'recording', name: 'voice.m4a' });
    const { app } = await open([record], { online: false, native: cancellingNative() });
    try {
      await app.ctx.actions.deleteRecording(record);
      assert.deepEqual(app.toasts, [
        '已停止后续上传，正在等待安全停止和云端删除确认；未确认前原材料保留。',
      ]);
      assert.equal((await app.store.getTransfer(record.id)).localDeleteRequested, true);
      assert.equal(await onRelay(record.id), true);
    } finally {
      await app.close();
    }
  });
});

describe('processing control', () => {
  const controlPosts = (id, action) =>
    relay.server
      .requestsTo(`/api/transfers/${id}/processing/${action}`, 'POST')
      .map((entry) => JSON.parse(entry.text));

  test('a retry whose answer was lost is sent again under the same request id', async () => {
    const record = await relayFile({ kind: 'recording', name: 'voice.m4a' });
    const { app } = await open([record]);
    const asked = [];
    app.window.confirm = (text) => {
      asked.push(text);
      return true;
    };
    try {
      relay.server.fault({ path: `/api/transfers/${record.id}/processing/retry`, drop: true });
      await assert.rejects(app.ctx.actions.processingRetry(record));
      const kept = (await app.store.getTransfer(record.id)).pendingControl;
      assert.equal(kept.action, 'retry');
      assert.equal(kept.controlRevision, 0);

      await app.ctx.actions.processingRetry(record);
      const sent = controlPosts(record.id, 'retry');
      assert.equal(sent.length, 2);
      assert.equal(sent[0].requestId, kept.requestId);
      assert.equal(sent[1].requestId, kept.requestId);
      assert.equal(asked.length, 2);
      assert.ok(asked[0].startsWith('从已完成的步骤继续整理？'));
      assert.equal(status(app), '已请求继续处理，复用已保存的结果。Mac 在线后会领取任务。');
      const stored = await app.store.getTransfer(record.id);
      assert.equal(stored.pendingControl, null);
      assert.equal(stored.controlRevision, 1, 'the relay answer is stored');
    } finally {
      await app.close();
    }
  });

  test('a new revision or another action takes a new request id', async () => {
    const record = await relayFile({ kind: 'recording', name: 'voice.m4a' });
    const stale = { action: 'retry', controlRevision: 0, requestId: crypto.randomUUID() };
    const { app } = await open([{ ...record, pendingControl: stale }]);
    try {
      await app.ctx.actions.processingCancel(record);
      assert.equal(app.confirms[0].title, '取消录音整理');
      assert.equal(app.confirms[0].confirmLabel, '取消整理');
      const sent = controlPosts(record.id, 'cancel');
      assert.equal(sent.length, 1);
      assert.notEqual(sent[0].requestId, stale.requestId);
      assert.equal(status(app), '已请求取消，停止确认前可能仍有正在返回的模型结果。');
    } finally {
      await app.close();
    }
  });

  const refusals = [
    ['a refused browser confirmation', { confirm: false }, 0],
    ['a record of another space', { otherSpace: true }, 0],
  ];
  for (const [name, { confirm = true, otherSpace = false }] of refusals) {
    test(`${name} sends nothing`, async () => {
      const record = await relayFile({
        kind: 'recording',
        name: 'voice.m4a',
        fields: otherSpace ? { destination: 'http://127.0.0.1:9/api/transfers' } : {},
      });
      const { app } = await open([record]);
      app.window.confirm = () => confirm;
      try {
        const pressing = app.ctx.actions.processingRetry(record);
        if (otherSpace) {
          await assert.rejects(pressing, {
            code: 'transfer_scope_changed',
            message: '同步空间已切换，请回到原空间再操作此录音',
          });
        } else {
          await pressing;
        }
        assert.equal(controlPosts(record.id, 'retry').length, 0);
      } finally {
        await app.close();
      }
    });
  }
});

describe('retrying an upload that was never sealed', () => {
  const HANDLE = '00000000-0000-4000-8000-0000000000bb';
  const cases = [
    ['a sealed record is handed to the upload again', { encryptedMetadata: 'sealed' }, 'submit'],
    ['a source handle is read and staged again', { sourceNativeHandle: HANDLE }, 'stage'],
    ['no source left asks for the file again', {}, 'refused'],
    [
      'a record bound to another space is left alone',
      { sourceNativeHandle: HANDLE, destination: 'http://127.0.0.1:9/api/transfers' },
      'other space',
    ],
  ];
  for (const [name, fields, expected] of cases) {
    test(name, async () => {
      const id = crypto.randomUUID();
      const record = {
        id,
        kind: 'transfer',
        localState: 'staging_failed',
        status: 'uploading',
        userPaused: true,
        metadata: { name: 'draft.txt' },
        createdAt: 1,
        ...fields,
      };
      const { app } = await open([record], {
        native: {
          native_file_stat: async ({ handle }) => ({
            handle,
            name: 'draft.txt',
            mime: 'text/plain',
            byteLength: 12,
          }),
        },
      });
      const handed = [];
      app.ctx.hooks.submitUpload = async (...args) => void handed.push(['submit', ...args]);
      app.ctx.hooks.stageAndSubmit = async (...args) => void handed.push(['stage', ...args]);
      try {
        const retry = app.ctx.actions.retryUpload(record);
        if (expected === 'other space') {
          await assert.rejects(retry, { code: 'transfer_scope_changed' });
          assert.equal(handed.length, 0);
          assert.equal((await app.store.getTransfer(id)).userPaused, true);
          return;
        }
        if (expected === 'refused') {
          await assert.rejects(retry, {
            code: 'transfer_source_required',
            message: '请重新选择原文件；浏览器重启后无法自动访问电脑源文件',
          });
          assert.equal(handed.length, 0);
          return;
        }
        await retry;
        assert.equal(handed.length, 1);
        assert.equal(handed[0][0], expected);
        if (expected === 'submit') {
          assert.equal(handed[0][1], id);
          assert.deepEqual(handed[0][4], { resume: true });
        } else {
          const [, source, kind, , handle, options] = handed[0];
          assert.equal(source.name, 'draft.txt');
          assert.equal(source.byteLength, 12);
          assert.equal(kind, 'transfer');
          assert.equal(handle, HANDLE);
          assert.equal(options.id, id);
        }
        assert.equal((await app.store.getTransfer(id)).userPaused, false);
      } finally {
        await app.close();
      }
    });
  }
});
