// The dialog's remote refresh against the loopback relay: presses during a slow list coalesce
// into one more refresh, the budget notice and its 15-minute spacing, the merge rules (another
// space's record and a newer local control are left alone), and the offline text.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { createTransferClient } from '../../../web/src/relay/transfer_client.js';
import { generateVaultKey, vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { sealFile, uploadSealed } from '../relay/support/relay_fixture.mjs';
import { openUtility, startRelaySpace } from './support/utility_fixture.mjs';

const MINUTE = 60_000;
const BUDGET_TEXT =
  '应用费用上限已关闭，不再因待核账暂停处理。云端 AI 和文件存储仍由服务商正常计费；失败只做有限自动重试。';

const until = async (check, what) => {
  for (let i = 0; i < 2000; i += 1) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  assert.fail(`never: ${what}`);
};

let relay;
let space;
before(async () => {
  ({ relay, space } = await startRelaySpace());
});
after(() => relay.server.close());

const listRequests = () =>
  relay.server.log.filter((entry) => entry.method === 'GET' && entry.path === '/api/transfers')
    .length;
const budgetRequests = () =>
  relay.server.log.filter((entry) => entry.path === '/api/transfers/budget').length;
const idle = (ctx) => !ctx.state.remoteRunning && !ctx.state.again;

describe('remote refresh against the test relay', () => {
  test('three presses of refresh during a slow list make exactly two list requests', async () => {
    const app = openUtility({ config: relay.config });
    try {
      await app.ctx.initialize();
      const before = listRequests();
      const held = relay.server.hold({ path: '/api/transfers', method: 'GET' });
      const press = () => app.$('#refresh-transfers').click();
      press();
      await held.arrival;
      press();
      press();
      held.release();
      await until(() => idle(app.ctx) && listRequests() === before + 2, 'two lists');
      await new Promise((resolve) => setTimeout(resolve, 20));
      assert.equal(listRequests(), before + 2);
      assert.equal(
        app.$('#utility-status').textContent,
        '已更新。文件只在你点击下载时传到这台设备。',
      );
    } finally {
      await app.close();
    }
  });

  test('a budget that is not enforced shows the notice; automatic refreshes ask again only after 15 minutes', async () => {
    relay.server.knobs.relayBudgetEnforced = false;
    const app = openUtility({ config: { ...relay.config } });
    try {
      const { ctx, clock, $ } = app;
      await ctx.initialize();
      const asked = budgetRequests();
      ctx.openUtilityDialog('transfer');
      await until(() => idle(ctx) && !$('#utility-budget').hidden, 'the notice');
      assert.equal($('#utility-budget').textContent, BUDGET_TEXT);
      assert.equal(budgetRequests(), asked + 1);

      const automatic = async (minutes) => {
        clock.wall += minutes * MINUTE;
        const lists = listRequests();
        await ctx.refresh.refreshRemoteList({ automatic: true });
        assert.equal(listRequests(), lists + 1, 'the automatic refresh was due');
      };
      await automatic(5);
      await automatic(9);
      assert.equal(budgetRequests(), asked + 1, 'no budget within 15 minutes');
      await automatic(6);
      assert.equal(budgetRequests(), asked + 2, 'asked again after 15 minutes');

      // Another vault: the notice goes before the next fetch and the schedule starts over.
      relay.server.knobs.relayBudgetEnforced = true;
      app.env.config = { ...relay.config, vaultKey: generateVaultKey() };
      await ctx.configurationChanged();
      await ctx.refresh.refreshRemoteList({ automatic: true });
      assert.equal($('#utility-budget').hidden, true);
      assert.equal($('#utility-budget').textContent, '');
      assert.equal(budgetRequests(), asked + 3);
    } finally {
      relay.server.knobs.relayBudgetEnforced = true;
      await app.close();
    }
  });

  test('merge rules: another space keeps its record, a newer local control wins, a ready item is uploaded', async () => {
    const { request } = createTransferClient({ config: relay.config });
    const foreign = await sealFile(new Uint8Array(64).fill(1), { name: 'foreign.bin' });
    const controlled = await sealFile(new Uint8Array(64).fill(2), { name: 'controlled.bin' });
    const plain = await sealFile(new Uint8Array(64).fill(3), { name: 'plain.bin' });
    for (const sealed of [foreign, controlled, plain]) await uploadSealed(request, sealed);
    const otherVault = await vaultIdForKey(generateVaultKey());
    const foreignRecord = {
      id: foreign.shape.id,
      kind: 'transfer',
      vaultId: otherVault,
      destination: space.destination,
      localState: 'pending',
      sourceNativeHandle: '11111111-1111-4111-8111-111111111111',
      metadata: { name: 'mine.bin' },
    };
    const controlledRecord = {
      id: controlled.shape.id,
      kind: 'transfer',
      ...space,
      localState: 'uploaded',
      status: 'ready',
      controlRevision: 3,
      metadata: { name: 'local.bin' },
    };
    const app = openUtility({ config: relay.config, records: [foreignRecord, controlledRecord] });
    try {
      await app.ctx.initialize();
      await app.ctx.refresh.refreshRemoteList({ manual: true });
      assert.deepEqual(app.toasts, [
        '检测到跨同步空间的文件编号冲突，已保留本机原料，未改动归属。',
      ]);
      assert.deepEqual(app.store.rows.get(foreign.shape.id), foreignRecord);
      assert.deepEqual(app.store.rows.get(controlled.shape.id), controlledRecord);
      const merged = app.store.rows.get(plain.shape.id);
      assert.equal(merged.localState, 'uploaded');
      assert.equal(merged.vaultId, space.vaultId);
      assert.equal(merged.destination, space.destination);
      assert.equal(merged.metadata.name, 'plain.bin');
      // The merged item is listed; the foreign one never.
      const shown = app.$$('article.transfer-card').map((card) => card.dataset.transferId);
      assert.ok(shown.includes(plain.shape.id));
      assert.ok(!shown.includes(foreign.shape.id));
      // A second refresh writes nothing new.
      const writes = JSON.stringify([...app.store.rows.values()]);
      await app.ctx.refresh.refreshRemoteList({ manual: true });
      assert.equal(JSON.stringify([...app.store.rows.values()]), writes);
    } finally {
      await app.close();
    }
  });

  test('a listed item whose job still runs is merged only after the job ends', async () => {
    const { request } = createTransferClient({ config: relay.config });
    const sealed = await sealFile(new Uint8Array(64).fill(4), { name: 'busy.bin' });
    await uploadSealed(request, sealed);
    const local = {
      id: sealed.shape.id,
      kind: 'transfer',
      ...space,
      localState: 'pending',
      encryptedMetadata: sealed.encryptedMetadata,
      metadata: { name: 'busy.bin' },
    };
    const app = openUtility({ config: relay.config, records: [local] });
    try {
      await app.ctx.initialize();
      let release;
      const job = app.ctx.runUtilityJob(() => new Promise((resolve) => (release = resolve)), {
        key: local.id,
      });
      await until(() => release, 'the job to run');
      // The merge passes the item by; the refresh's clean-up then waits in the chain behind it.
      const refreshed = app.ctx.refresh.refreshRemoteList({ manual: true });
      await until(() => app.ctx.jobs.has('expiry-cleanup'), 'the merge to pass');
      assert.deepEqual(app.store.rows.get(local.id), local);
      release();
      await job;
      await refreshed;
      await app.ctx.refresh.refreshRemoteList({ manual: true });
      assert.equal(app.store.rows.get(local.id).localState, 'uploaded');
    } finally {
      await app.close();
    }
  });

  test('offline, a manual refresh writes the offline text and asks nothing', async () => {
    const app = openUtility({ config: relay.config });
    try {
      Object.defineProperty(app.window.navigator, 'onLine', {
        configurable: true,
        get: () => false,
      });
      await app.ctx.initialize();
      const lists = listRequests();
      await app.ctx.refresh.refreshRemoteList({ manual: true });
      assert.equal(app.$('#utility-status').textContent, '当前离线；录音和待上传文件保留在本机。');
      assert.equal(listRequests(), lists);
      assert.equal(app.store.rows.size, 0);
    } finally {
      await app.close();
    }
  });

  test('a failed list shows its text and lengthens the next interval', async () => {
    const app = openUtility({ config: relay.config });
    try {
      await app.ctx.initialize();
      relay.server.fault({
        path: '/api/transfers',
        method: 'GET',
        status: 500,
        body: { error: 'x', code: 'server_error' },
      });
      await app.ctx.refresh.refreshRemoteList({ manual: true });
      const status = app.$('#utility-status').textContent;
      assert.notEqual(status, '');
      assert.notEqual(status, '已更新。文件只在你点击下载时传到这台设备。');
      assert.equal(app.ctx.schedule.interval({ open: false, work: 'idle' }), 4000);
    } finally {
      await app.close();
    }
  });
});
