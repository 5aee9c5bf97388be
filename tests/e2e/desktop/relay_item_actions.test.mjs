// A user of the desktop app with a sync configuration acts on listed items of the relay dialog:
// deleting a file while the relay cannot be reached keeps the record in its deletion and the
// deletion completes on its own once the relay answers again; pressing "继续处理" twice, the
// first answer lost on the way, sends the relay one request id both times; a download started
// and left with the dialog closed is verified without a save dialog and waits on its card, a
// dismissed save dialog leaves its hint, and cancelling the download asks first; a large file
// deleted while it is sealed leaves nothing of it in the file cache after the next start.

import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, truncate, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { createTransferClient } from '../../../web/src/relay/transfer_client.js';
import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { startTestServer } from '../../server/test_server.mjs';
import { cancel, choose } from '../../support/dialog_script.mjs';
import { patternBytes, sealFile, uploadSealed } from '../../web/relay/support/relay_fixture.mjs';
import { pointerClick, pointerClickOn } from './support/page_input.mjs';
import { startConfiguredDevice } from './support/relay_device.mjs';
import { select } from './support/sync_device.mjs';
import { waitFor } from './support/webdriver.mjs';

const TOKEN = 'relay-token';
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const BLOCKED =
  '删除确认暂未完成，Tarnwick副本仍保留；不会恢复上传。请重试删除，原文件、成品笔记和已另存副本不受影响。';

describe('acting on listed relay items in the desktop app', { timeout: 300_000 }, () => {
  let server;
  let app;
  let config;
  before(async () => {
    server = await startTestServer({ tokens: [TOKEN] });
    config = { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY };
    app = await startConfiguredDevice(config);
  });
  after(async () => {
    await app?.close();
    await server?.close();
  });

  const stored = async (id) => {
    const rows = await select(
      app.session,
      'SELECT record_json AS recordJson FROM transfer_records WHERE id = $1',
      [id],
    );
    return rows.length ? JSON.parse(rows[0].recordJson) : null;
  };

  /** Waits for the card's enabled button of that label and marks it for the pointer. */
  const waitForCardButton = (id, label) =>
    waitFor(
      () =>
        app.session.executeScript(
          `const [id, label] = arguments;
           const card = document.querySelector('article[data-transfer-id="' + id + '"]');
           const button = card && Array.from(card.querySelectorAll('button'))
             .find((node) => node.textContent === label && !node.disabled);
           if (!button) return false;
           document.querySelectorAll('[data-pressed-here]')
             .forEach((node) => node.removeAttribute('data-pressed-here'));
           button.setAttribute('data-pressed-here', '');
           button.scrollIntoView({ block: 'center' });
           return true;`,
          [id, label],
        ),
      { what: `"${label}" on the card`, timeoutMs: 30_000 },
    );

  /** A real pointer click on the card's button of that label, once it is there and enabled. */
  async function pressCardButton(id, label) {
    // A card drawn again between the look-up and the click loses its mark, and a render moving
    // the list sends the click elsewhere (kept from the page): look it up and press again.
    for (let attempt = 1; ; attempt += 1) {
      await waitForCardButton(id, label);
      try {
        const landed = await pointerClickOn(app.session, '[data-pressed-here]', {
          label,
          within: `article[data-transfer-id="${id}"]`,
        });
        if (landed === true) return;
        if (attempt === 5) throw new Error(`the click missed "${label}" five times`);
      } catch (error) {
        if (attempt === 5) throw error;
      }
    }
  }

  /** Waits for the confirmation dialog of that title. */
  const confirmShown = (title) =>
    waitFor(
      () =>
        app.session.executeScript(
          "return document.querySelector('dialog.confirm-dialog[open] .confirm-dialog-title')?.textContent === arguments[0]",
          [title],
        ),
      { what: `the confirmation "${title}"` },
    );
  const acceptConfirm = () =>
    pointerClick(app.session, 'dialog.confirm-dialog[open] .confirm-dialog-accept');

  const closeDialog = () =>
    app.session.executeScript("document.getElementById('utility-dialog').close()");

  test('deleting a file while the relay is unreachable completes once it answers', async () => {
    const sealed = await sealFile(new Uint8Array(2048).fill(5), { name: 'plan.pdf' });
    await uploadSealed(createTransferClient({ config }).request, sealed);
    const id = sealed.shape.id;

    await pointerClick(app.session, '#open-transfers');
    await pressCardButton(id, '删除');
    await confirmShown('删除中转文件');
    server.fault({ path: `/api/transfers/${id}`, drop: true, times: 'always' });
    await app.watchStatus();
    await acceptConfirm();

    await app.waitForStatus(BLOCKED, { what: 'the blocked deletion text', timeoutMs: 30_000 });
    const blocked = await stored(id);
    assert.equal(blocked.localDeleteRequested, true);
    assert.notEqual(blocked.localDeleteState, 'complete');
    const vaultId = await vaultIdForKey(KEY);
    assert.equal(server.relay.file(vaultId, id).status, 'ready', 'the relay still holds the file');

    server.clearFaults();
    const done = await waitFor(
      async () => {
        const record = await stored(id);
        return record?.localDeleteState === 'complete' && record;
      },
      { what: 'the deletion to complete on its own', timeoutMs: 90_000, intervalMs: 500 },
    );
    assert.equal(done.status, 'deleted');
    assert.equal(server.relay.file(vaultId, id).status, 'deleted');
    await closeDialog();
  });

  test('two presses of "继续处理" send the relay the same request id', async () => {
    const sealed = await sealFile(new Uint8Array(512).fill(8), {
      kind: 'recording',
      name: 'meeting.m4a',
    });
    const vaultId = await vaultIdForKey(KEY);
    const file = server.relay.seed(vaultId, sealed.descriptor, sealed.envelopes);
    file.processing.processingStatus = 'failed';
    const id = sealed.shape.id;
    const path = `/api/transfers/${id}/processing/retry`;

    // The browser's own confirmation box of a retry is answered yes.
    await app.session.executeScript('window.confirm = () => true;');
    await pointerClick(app.session, '#open-recordings');
    await waitForCardButton(id, '继续处理');
    // The relay applies the first request but its answer is cut off; the listing that would bring
    // the new revision is held, so the card still shows the revision the user pressed.
    const listing = server.hold({ path: '/api/transfers', method: 'GET' });
    server.fault({ path, method: 'POST', drop: true });
    await pressCardButton(id, '继续处理');
    await waitFor(() => server.requestsTo(path, 'POST').length === 1, {
      what: 'the first request, its answer lost',
    });
    const kept = await waitFor(async () => (await stored(id))?.pendingControl, {
      what: 'the kept request',
    });
    await app.watchStatus();
    await pressCardButton(id, '继续处理');
    await waitFor(async () => (await stored(id))?.pendingControl === null, {
      what: 'the second request answered',
      timeoutMs: 30_000,
    });
    listing.release();
    const sent = server.requestsTo(path, 'POST').map((entry) => JSON.parse(entry.text));
    assert.equal(sent.length, 2);
    assert.equal(sent[0].requestId, kept.requestId);
    assert.equal(sent[1].requestId, kept.requestId);
    assert.equal(sent[0].controlRevision, 0);
    await app.waitForStatus('已请求继续处理，复用已保存的结果。Mac 在线后会领取任务。');
    await closeDialog();
  });
  test('"下载" left with the dialog closed is verified without a save dialog and waits on its card', async () => {
    const bytes = patternBytes(300_000, 7);
    const sealed = await sealFile(bytes, { name: 'report.pdf', mime: 'application/pdf' });
    await uploadSealed(createTransferClient({ config }).request, sealed);
    const id = sealed.shape.id;
    const cardText = () =>
      app.session.executeScript(
        `return document.querySelector('article[data-transfer-id="' + arguments[0] + '"]')?.textContent ?? '';`,
        [id],
      );
    const saveDialogs = () => app.dialogs.log.filter((request) => request.kind === 'save_file');

    await pointerClick(app.session, '#open-transfers');
    // The chunk is held until the dialog is closed, so the file arrives while nobody watches.
    const chunk = server.hold({ path: '/api/transfers/:id/chunks/:index', method: 'GET' });
    await pressCardButton(id, '下载');
    await chunk.arrival;
    await closeDialog();
    chunk.release();
    await waitFor(async () => (await stored(id))?.downloadState === 'ready', {
      what: 'the download verified with the dialog closed',
      timeoutMs: 60_000,
      intervalMs: 500,
    });
    assert.deepEqual(saveDialogs(), [], 'no save dialog while nobody watched');

    await pointerClick(app.session, '#open-transfers');
    await waitFor(async () => (await cardText()).includes('下载已校验，可另存到本机'), {
      what: 'the card offering the verified file',
    });
    // A save dialog asked for before the answer is queued would be held open for good.
    assert.deepEqual(saveDialogs(), [], 'no save dialog before the press');
    app.dialogs.queue(cancel());
    await pressCardButton(id, '另存文件');
    await waitFor(
      async () =>
        (await cardText()).includes('文件已接收，尚未另存；可直接点“另存文件”，无需重新下载。'),
      { what: 'the hint after the dismissed save dialog' },
    );
    assert.equal(saveDialogs().length, 1);
    assert.equal((await stored(id)).downloadState, 'ready', 'the verified file is kept');

    await pressCardButton(id, '取消下载');
    await confirmShown('取消本机下载');
    await app.watchStatus();
    await acceptConfirm();
    await app.waitForStatus('已取消此文件的本机下载，云端文件和已另存副本不受影响。', {
      what: 'the cancelled download',
    });
    await waitFor(async () => (await stored(id))?.downloadState === 'cancelled', {
      what: 'the record cancelled',
    });
    await closeDialog();
  });

  test('a large file deleted while it is sealed leaves nothing in the cache after the next start', async () => {
    const dir = await mkdtemp(join(tmpdir(), 'tarnwick-delete-sealing-'));
    try {
      const source = join(dir, 'large.bin');
      // Staging seals this much for seconds even on a quiet machine, so the delete below lands
      // while it runs; a sparse file costs the test no writes of its own.
      await writeFile(source, '');
      await truncate(source, 1024 * 1024 * 1024);
      const before = await app.cached();
      await app.open('#open-transfers');
      app.dialogs.queue(choose(source));
      await app.click('#pick-transfer');
      const cardOf = (id) =>
        app.session.executeScript(
          `return document.querySelector('article[data-transfer-id="' + arguments[0] + '"]')?.textContent ?? '';`,
          [id],
        );
      // Deleted once sealing has stored a chunk and its card says so.
      const record = await waitFor(
        async () => {
          const found = (await app.records()).find((r) => r.metadata?.name === 'large.bin');
          if (found?.localState !== 'staging') return false;
          const rows = await select(
            app.session,
            'SELECT COUNT(*) AS count FROM transfer_chunks WHERE transfer_id = $1',
            [found.id],
          );
          return rows[0].count > 0 && (await cardOf(found.id)).includes('正在加密保存') && found;
        },
        { what: 'the first chunk of large.bin stored', timeoutMs: 120_000, intervalMs: 100 },
      );
      const id = record.id;
      const created = () =>
        server.requestsTo('/api/transfers', 'POST').filter((entry) => entry.text.includes(id));
      await pressCardButton(id, '取消上传并删除');
      await confirmShown('删除中转文件');
      await app.watchStatus();
      await acceptConfirm();
      const done = await waitFor(
        async () => {
          const left = await stored(id);
          return left?.localDeleteState === 'complete' && left;
        },
        { what: 'the deletion to complete', timeoutMs: 120_000, intervalMs: 250 },
      );
      assert.equal(done.status, 'deleted');
      await app.waitForStatus('已取消上传并删除Tarnwick副本；原文件和已另存副本保留。', {
        what: 'the text of the completed deletion',
      });
      await waitFor(async () => (await cardOf(id)) === '', { what: 'the card to leave the list' });
      const rows = await select(
        app.session,
        'SELECT file_handle AS handle FROM transfer_chunks WHERE transfer_id = $1',
        [id],
      );
      assert.deepEqual(rows, [], 'no chunk row of it');
      assert.deepEqual(created(), [], 'deleted while sealed: the relay never heard of it');
      // Its chunk files name the record's id; its picked copy is the record's source handle.
      const leftInCache = async () => {
        const left = [];
        for (const name of await app.cached()) {
          if (before.includes(name)) continue;
          const text = name.endsWith('.json')
            ? await readFile(join(app.media, name), 'utf8').catch(() => '')
            : '';
          if (name.includes(record.sourceNativeHandle) || text.includes(id)) left.push(name);
        }
        return left;
      };
      assert.deepEqual(await leftInCache(), [], 'nothing of it in the cache once deleted');

      await app.restart();
      assert.equal((await stored(id)).localDeleteState, 'complete');
      assert.deepEqual(await leftInCache(), [], 'nothing of it in the cache after the next start');
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });
});
