// The buttons of a transfer card inside the shell: pausing and resuming an upload, starting,
// verifying, saving, pausing and cancelling a download. The dialog runs over the real page with
// the real upload reconciler on an idle native channel; the download reconciler is a stand-in
// that moves the stored record as the native queue would, so each test can hold a step.

import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { openUtility, transferRecord } from './support/utility_fixture.mjs';

const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const OTHER_KEY = 'twk1.ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8';
const CONFIG = { serverUrl: 'http://127.0.0.1:9', serverToken: 'token', vaultKey: KEY };

let space;
let otherVault;
before(async () => {
  space = { vaultId: await vaultIdForKey(KEY), destination: 'http://127.0.0.1:9/api/transfers' };
  otherVault = await vaultIdForKey(OTHER_KEY);
});

/** A sealed upload the native queue is sending. */
const SEALED_UPLOADING = {
  status: 'uploading',
  localState: 'background_uploading',
  nativeOwned: true,
  nativeState: 'uploading',
  sealedAt: 1,
  encryptedMetadata: 'sealed',
};

const cardOf = (app, id) => app.$(`article[data-transfer-id="${id}"]`);
const buttonsOf = (app, id) =>
  Array.from(cardOf(app, id)?.querySelectorAll('button') ?? []).map((node) => node.textContent);

async function waitFor(app, check, what) {
  for (let round = 0; round < 2000; round += 1) {
    const value = await check();
    if (value) return value;
    await app.settle();
  }
  throw new Error(`never reached: ${what}`);
}

/** A download queue stand-in: each step is recorded and, until released, may be held. */
function fakeDownloads(app, { exportAnswer = true } = {}) {
  const calls = [];
  const holds = new Map();
  const hold = (step) => {
    let release;
    holds.set(step, new Promise((resolve) => (release = resolve)));
    return () => release();
  };
  const patch = (id, fields) => app.store.patchTransfer(id, fields);
  const downloads = {
    calls,
    hold,
    exportAnswer,
    setScope: async () => {},
    synchronize: async () => ({ checked: 0, failures: [] }),
    async enqueue(id, config, options) {
      calls.push({ step: 'enqueue', id, resume: options.resume });
      await holds.get('enqueue');
      await patch(id, { downloadState: 'downloaded' });
    },
    async prepare(id) {
      calls.push({ step: 'prepare', id });
      await holds.get('prepare');
      await patch(id, { downloadState: 'ready', downloadOutputHandle: 'out-1' });
    },
    async export(id, config, { shouldExport }) {
      if (!shouldExport()) return false;
      calls.push({ step: 'export', id });
      if (!downloads.exportAnswer) return false;
      await patch(id, { downloadState: 'saved', downloadOutputHandle: null });
      return true;
    },
    async pause(id) {
      calls.push({ step: 'pause', id });
      await patch(id, { downloadState: 'paused' });
    },
    async cancel(id) {
      calls.push({ step: 'cancel', id });
      await patch(id, { downloadState: 'cancelled', downloadLoaded: 0 });
    },
  };
  app.ctx.downloads = downloads;
  return downloads;
}

async function openWith(records, options = {}) {
  const app = openUtility({ records, config: CONFIG, ...options });
  const downloads = fakeDownloads(app);
  await app.ctx.refresh.refreshLocalState();
  app.ctx.el.dialog.showModal();
  app.ctx.view.renderUtilityList();
  return { app, downloads };
}

function press(app, id, label) {
  const button = Array.from(cardOf(app, id).querySelectorAll('button')).find(
    (node) => node.textContent === label,
  );
  assert.ok(button, `"${label}" on the card (has ${buttonsOf(app, id).join(', ')})`);
  button.click();
}

const nativeQueueCalls = (app) =>
  app.channel.calls
    .map((entry) => entry.command)
    .filter((command) => !/_(set_scope|list|status)$/.test(command));

describe('an action never touches a record of another sync space', () => {
  const ready = { downloadState: 'paused', encryptedMetadata: 'meta' };
  const cases = [
    ['暂停上传', SEALED_UPLOADING, '同步空间已切换，请回到原空间再继续'],
    ['下载', {}, '同步空间已切换，请回到原空间再下载此文件'],
    ['取消下载', ready, '同步空间已切换，此下载未改动'],
    ['重试清理', { expiryCleanupState: 'blocked' }, '同步空间已切换，清理已暂停'],
  ];
  const spaces = [
    ['another vault', () => ({ vaultId: otherVault })],
    ['another server', () => ({ destination: 'http://127.0.0.2:9/api/transfers' })],
  ];
  for (const [label, fields, text] of cases) {
    for (const [which, moved] of spaces) {
      test(`"${label}" of a record of ${which}`, async () => {
        const record = transferRecord(space, fields);
        const { app, downloads } = await openWith([record]);
        try {
          // The card was drawn for this space; the record moved on before the press.
          await app.store.patchTransfer(record.id, moved());
          const before = await app.store.getTransfer(record.id);
          press(app, record.id, label);
          await waitFor(app, () => app.ctx.el.status.textContent === text, text);
          assert.deepEqual(await app.store.getTransfer(record.id), before);
          assert.deepEqual(downloads.calls, []);
          assert.deepEqual(nativeQueueCalls(app), []);
          assert.equal(app.ctx.saves.has(record.id), false, 'no save request left');
          assert.deepEqual(app.toasts, [text]);
        } finally {
          await app.close();
        }
      });
    }
  }
});

describe('uploads', () => {
  test('"暂停上传" pauses the native task in its space; "继续上传" resumes it', async () => {
    const record = transferRecord(space, SEALED_UPLOADING);
    const { app } = await openWith([record], {
      native: { native_upload_pause: async (request) => request },
    });
    try {
      const resumed = [];
      app.ctx.uploads.enqueue = async (id, config, options) => {
        resumed.push({ id, options });
        await app.store.patchTransfer(id, { userPaused: false, nativeState: 'queued' });
      };
      press(app, record.id, '暂停上传');
      await waitFor(app, async () => (await app.store.getTransfer(record.id)).userPaused, 'paused');
      const pauseCall = app.channel.calls.find((entry) => entry.command === 'native_upload_pause');
      assert.deepEqual(pauseCall.request, {
        id: record.id,
        destination: space.destination,
        vaultId: space.vaultId,
      });
      await waitFor(app, () => app.ctx.state.uploadsToggling.size === 0, 'unmarked');
      assert.equal((await app.store.getTransfer(record.id)).nativeState, 'paused');

      app.ctx.view.renderUtilityList();
      await app.ctx.setUploadPaused(await app.store.getTransfer(record.id), { pause: false });
      assert.deepEqual(resumed, [{ id: record.id, options: { resume: true } }]);
    } finally {
      await app.close();
    }
  });

  test('a press while the same upload is being paused, or during an update, does nothing', async () => {
    const record = transferRecord(space, {
      localState: 'background_uploading',
      nativeOwned: true,
      nativeState: 'uploading',
      sealedAt: 1,
    });
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const { app } = await openWith([record], {
      native: { native_upload_pause: (request) => held.then(() => request) },
    });
    try {
      const first = app.ctx.setUploadPaused(record, { pause: true });
      await waitFor(
        app,
        () => app.channel.calls.some((entry) => entry.command === 'native_upload_pause'),
        'first pause sent',
      );
      await app.ctx.setUploadPaused(record, { pause: true });
      release();
      await first;
      app.env.appState.updateLocked = true;
      await app.ctx.setUploadPaused(record, { pause: true });
      const pauses = app.channel.calls.filter((entry) => entry.command === 'native_upload_pause');
      assert.equal(pauses.length, 1);
    } finally {
      await app.close();
    }
  });
});

describe('downloads', () => {
  test('"下载" with the dialog open fetches, verifies and saves, then tells where it went', async () => {
    const record = transferRecord(space);
    const { app, downloads } = await openWith([record]);
    try {
      press(app, record.id, '下载');
      await waitFor(
        app,
        () => app.ctx.el.status.textContent === '文件已另存，另存副本不会被自动删除',
        'saved text',
      );
      assert.deepEqual(
        downloads.calls.map((entry) => [entry.step, entry.resume]),
        [
          ['enqueue', false],
          ['prepare', undefined],
          ['export', undefined],
        ],
      );
      assert.equal((await app.store.getTransfer(record.id)).downloadState, 'saved');
      assert.equal(app.ctx.saves.has(record.id), false, 'the request was used up');
    } finally {
      await app.close();
    }
  });

  test('"下载" then closing the dialog: verified on the tick, no save dialog, "另存文件" waits', async () => {
    const record = transferRecord(space);
    const { app, downloads } = await openWith([record]);
    try {
      const release = downloads.hold('enqueue');
      press(app, record.id, '下载');
      await waitFor(app, () => downloads.calls.length === 1, 'enqueued');
      app.ctx.closeUtilityDialog();
      release();
      await waitFor(app, () => app.ctx.state.downloadsStarting.size === 0, 'start ended');
      assert.equal((await app.store.getTransfer(record.id)).downloadState, 'downloaded');
      // The tick carries it on: verified, but nobody is watching, so nothing is exported.
      await app.ctx.refresh.refreshLocalState();
      await app.ctx.hooks.advanceDownloads(CONFIG);
      await waitFor(
        app,
        async () => (await app.store.getTransfer(record.id)).downloadState === 'ready',
        'verified',
      );
      await waitFor(app, () => !app.ctx.verifyQueue.has(record.id), 'verify queue empty');
      assert.deepEqual(
        downloads.calls.map((entry) => entry.step),
        ['enqueue', 'prepare'],
      );
      await app.ctx.refresh.refreshLocalState();
      app.ctx.el.dialog.showModal();
      app.ctx.view.renderUtilityList();
      assert.match(cardOf(app, record.id).textContent, /下载已校验，可另存到本机/);
      assert.deepEqual(buttonsOf(app, record.id).slice(0, 1), ['另存文件']);
      press(app, record.id, '另存文件');
      await waitFor(app, () => downloads.calls.at(-1).step === 'export', 'exported on press');
      assert.equal(downloads.calls.filter((entry) => entry.step === 'enqueue').length, 1);
    } finally {
      await app.close();
    }
  });

  test('closing the save dialog without saving leaves the hint and keeps the file', async () => {
    const record = transferRecord(space, {
      downloadState: 'ready',
      downloadOutputHandle: 'out-1',
    });
    const { app, downloads } = await openWith([record]);
    try {
      downloads.exportAnswer = false;
      press(app, record.id, '另存文件');
      const hint = '文件已接收，尚未另存；可直接点“另存文件”，无需重新下载。';
      await waitFor(app, () => cardOf(app, record.id)?.textContent.includes(hint), 'hint');
      const stored = await app.store.getTransfer(record.id);
      assert.equal(stored.downloadState, 'ready');
      assert.equal(stored.downloadOutputHandle, 'out-1');
      // The next save clears the hint.
      downloads.exportAnswer = true;
      press(app, record.id, '另存文件');
      await waitFor(app, () => !cardOf(app, record.id)?.textContent.includes(hint), 'cleared');
    } finally {
      await app.close();
    }
  });

  test('a file the tick checked is not checked again before the list is read anew', async () => {
    const record = transferRecord(space, { downloadState: 'downloaded' });
    const { app, downloads } = await openWith([record]);
    try {
      let release;
      const held = new Promise((resolve) => (release = resolve));
      let reads = 0;
      downloads.synchronize = async () => {
        reads += 1;
        await held;
        return { checked: 0, failures: [] };
      };
      await app.ctx.hooks.advanceDownloads(CONFIG);
      await waitFor(app, () => reads === 1, 'the listing read after the check');
      assert.equal(app.ctx.verifyQueue.has(record.id), false, 'the check has ended');
      assert.equal(app.ctx.state.listed[0].downloadState, 'downloaded', 'the list is not read yet');
      await app.ctx.hooks.advanceDownloads(CONFIG);
      await app.settle();
      release();
      await waitFor(app, () => app.ctx.state.listed[0].downloadState === 'ready', 'listed ready');
      await app.ctx.hooks.advanceDownloads(CONFIG);
      await app.settle();
      assert.deepEqual(
        downloads.calls.map((entry) => entry.step),
        ['prepare'],
      );
    } finally {
      await app.close();
    }
  });

  test('"另存文件" pressed while the tick checks the ready file once more is not lost', async () => {
    const record = transferRecord(space, { downloadState: 'ready', downloadOutputHandle: 'out-1' });
    const { app, downloads } = await openWith([record]);
    try {
      downloads.exportAnswer = false;
      // The card under the pointer is held in place, so it still shows "另存文件" when a listing
      // read before the last check ended makes the tick check the file once more.
      app.ctx.pressGuard.begin(1);
      app.ctx.state.listed = [{ ...record, downloadState: 'downloaded' }];
      const release = downloads.hold('prepare');
      await app.ctx.hooks.advanceDownloads(CONFIG);
      await waitFor(app, () => downloads.calls.length === 1, 'checking once more');
      press(app, record.id, '另存文件');
      app.ctx.pressGuard.release();
      release();
      const hint = '文件已接收，尚未另存；可直接点“另存文件”，无需重新下载。';
      await waitFor(app, () => cardOf(app, record.id)?.textContent.includes(hint), 'hint');
      assert.deepEqual(
        downloads.calls.map((entry) => entry.step),
        ['prepare', 'export'],
      );
      assert.equal(app.ctx.saves.has(record.id), false, 'the request was used up');
    } finally {
      await app.close();
    }
  });

  test('pausing keeps what arrived and "继续下载" resumes it', async () => {
    const record = transferRecord(space, { downloadState: 'downloading', downloadLoaded: 40 });
    const { app, downloads } = await openWith([record]);
    try {
      app.ctx.saves.request(record.id);
      press(app, record.id, '暂停下载');
      await waitFor(
        app,
        () => app.ctx.el.status.textContent === '此文件已暂停，已完成分块保留；其他文件继续下载。',
        'paused text',
      );
      assert.equal(app.ctx.saves.has(record.id), false, 'the save request was dropped');
      assert.equal((await app.store.getTransfer(record.id)).downloadLoaded, 40);
      await waitFor(app, () => buttonsOf(app, record.id).includes('继续下载'), 'redrawn');
      press(app, record.id, '继续下载');
      await waitFor(app, () => downloads.calls.some((entry) => entry.step === 'enqueue'), 'resumed');
      assert.deepEqual(
        downloads.calls.map((entry) => [entry.step, entry.resume]).slice(0, 2),
        [
          ['pause', undefined],
          ['enqueue', true],
        ],
      );
    } finally {
      await app.close();
    }
  });

  const cancelCases = [
    ['refused', false, []],
    ['accepted', true, ['cancel']],
  ];
  for (const [name, answer, steps] of cancelCases) {
    test(`"取消下载" asks first; ${name}`, async () => {
      const record = transferRecord(space, { downloadState: 'paused', downloadLoaded: 40 });
      const { app, downloads } = await openWith([record]);
      try {
        app.env.confirmAnswer = answer;
        press(app, record.id, '取消下载');
        await waitFor(app, () => app.confirms.length === 1, 'asked');
        await waitFor(
          app,
          () => app.ctx.state.downloadsStopping.size === 0 && !app.ctx.state.confirming.size,
          'settled',
        );
        await app.settle();
        assert.deepEqual(app.confirms[0], {
          title: '取消本机下载',
          message:
            '取消这台设备的下载并清理Tarnwick的下载缓存？已完成分块将不再保留；云端原文件和已另存副本不受影响。',
          confirmLabel: '取消下载',
          danger: true,
        });
        await waitFor(app, () => downloads.calls.length === steps.length, 'steps');
        assert.deepEqual(
          downloads.calls.map((entry) => entry.step),
          steps,
        );
        if (answer) {
          await waitFor(
            app,
            () =>
              app.ctx.el.status.textContent ===
              '已取消此文件的本机下载，云端文件和已另存副本不受影响。',
            'cancelled text',
          );
        }
      } finally {
        await app.close();
      }
    });
  }

  test('the tick saves a ready download only while its request stands and the dialog is open', async () => {
    const record = transferRecord(space, { downloadState: 'ready', downloadOutputHandle: 'o' });
    const { app, downloads } = await openWith([record]);
    try {
      await app.ctx.hooks.advanceDownloads(CONFIG);
      await app.settle();
      assert.deepEqual(downloads.calls, [], 'no request: nothing');
      app.ctx.saves.request(record.id);
      app.env.appState.updateLocked = true;
      await app.ctx.hooks.advanceDownloads(CONFIG);
      await app.settle();
      assert.deepEqual(downloads.calls, [], 'an update holds it');
      app.env.appState.updateLocked = false;
      await app.ctx.hooks.advanceDownloads(CONFIG);
      await waitFor(app, () => downloads.calls.length === 1, 'saved on the tick');
      assert.equal(downloads.calls[0].step, 'export');
    } finally {
      await app.close();
    }
  });

  test('a verification failing on the tick stays quiet and gives up the save request', async () => {
    const record = transferRecord(space, { downloadState: 'downloaded' });
    const { app, downloads } = await openWith([record]);
    try {
      downloads.prepare = async () => {
        throw new Error('hash mismatch');
      };
      app.ctx.saves.request(record.id);
      const status = app.ctx.el.status.textContent;
      await app.ctx.hooks.advanceDownloads(CONFIG);
      await waitFor(app, () => !app.ctx.saves.has(record.id), 'the save request dropped');
      assert.equal(app.ctx.el.status.textContent, status, 'nothing reported');
      assert.deepEqual(app.toasts, []);
    } finally {
      await app.close();
    }
  });
});

describe('the other card actions', () => {
  test('"重试清理" puts the clean-up back to its first attempt and starts a remote refresh', async () => {
    const record = transferRecord(space, {
      expiryCleanupState: 'blocked',
      expiryCleanupAttempts: 5,
      expiryCleanupNextAttemptAt: 1_900_000_000_000,
    });
    const { app } = await openWith([record]);
    try {
      const refreshes = [];
      app.ctx.refresh.refreshRemoteList = async (options) => {
        refreshes.push({ options, lastRemoteStart: app.ctx.state.lastRemoteStart });
      };
      app.ctx.state.lastRemoteStart = 99;
      press(app, record.id, '重试清理');
      await waitFor(app, () => refreshes.length === 1, 'refresh started');
      const stored = await app.store.getTransfer(record.id);
      assert.deepEqual(
        [stored.expiryCleanupState, stored.expiryCleanupAttempts, stored.expiryCleanupNextAttemptAt],
        ['pending', 0, 0],
      );
      assert.equal(refreshes[0].lastRemoteStart, 0);
    } finally {
      await app.close();
    }
  });

  const noteCases = [
    ['showNote', 'note-1'],
    ['showOriginalNote', 'note-1'],
    ['showTranscript', null],
  ];
  for (const [action, noteId] of noteCases) {
    test(`${action} closes the dialog first, then opens the note`, async () => {
      const record = transferRecord(space, { kind: 'recording', noteId: 'note-1' });
      const { app } = await openWith([record]);
      try {
        const opened = [];
        app.ctx.deps.openNote = (id) => opened.push({ id, open: app.ctx.isOpen() });
        await app.ctx.actions[action](record);
        assert.deepEqual(opened, [
          { id: noteId ?? `recording-${record.id}-transcript`, open: false },
        ]);
      } finally {
        await app.close();
      }
    });
  }
});
