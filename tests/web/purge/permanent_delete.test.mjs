// The flow behind every "彻底删除" control, over the real runner, store and loopback server: its
// batches, its toasts, and the re-checks that keep a confirmation from being applied to another
// configuration or another version of a note.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { startTestServer } from '../../server/test_server.mjs';
import { createPermanentDelete } from '../../../web/src/purge/permanent_delete.js';
import { createRunnerHarness } from '../sync/support/runner_harness.mjs';

const TOKEN = 't'.repeat(32);
const DELETED_AT = 1_760_000_000_000;

let server;
let harness;
let flow;
let toasts;
let confirm;

beforeEach(async () => {
  server = await startTestServer({ tokens: [TOKEN] });
  harness = await createRunnerHarness({ serverUrl: server.url, token: TOKEN });
  Object.assign(harness.state, {
    view: 'trash',
    search: '',
    trashBusy: false,
    trashSelected: new Set(),
    purgeCapability: true,
    purgeCapabilityGeneration: 0,
  });
  toasts = [];
  confirm = { asked: [], answer: async () => true };
  flow = createPermanentDelete({
    state: harness.state,
    adapter: harness.device.adapter,
    runner: harness.runner,
    confirmAction: (options) => {
      confirm.asked.push(options);
      return confirm.answer(options);
    },
    showToast: (text) => toasts.push(text),
    isOnline: () => true,
    renderList: () => {},
    renderEditor: () => {},
  });
});
afterEach(() => server.close());

/** `count` notes in the trash, synced, held in memory as the trash view holds them. */
async function trash(count, prefix = 'note') {
  const ids = [];
  for (let n = 0; n < count; n += 1) {
    const id = `${prefix}-${String(n).padStart(2, '0')}`;
    await harness.device.write(id, `text ${n}`, { deletedAt: DELETED_AT + n });
    ids.push(id);
  }
  await harness.device.sync();
  harness.state.notes = await harness.device.store.getAllNotes();
  for (const id of ids) harness.state.trashSelected.add(id);
  return ids;
}

const purgeRequests = () =>
  server.requestsTo('/api/notes/purge', 'POST').map((entry) => JSON.parse(entry.text).notes.map((note) => note.id));
const purgedIds = async () =>
  (await harness.device.store.getAllNotes()).filter((note) => note.purgedAt != null).map((note) => note.id);

describe('permanentlyDeleteNotes', () => {
  test('twelve notes go in requests of the server\'s eight and then four', async () => {
    const ids = await trash(12);
    await flow.permanentlyDeleteNotes([...ids, ids[0], '']);
    assert.deepEqual(purgeRequests(), [ids.slice(0, 8), ids.slice(8)]);
    assert.deepEqual(toasts, ['已彻底删除 12 篇笔记，无法恢复。']);
    assert.equal(confirm.asked[0].title, '彻底删除 12 篇笔记？');
    assert.equal(confirm.asked[0].confirmLabel, '彻底删除');
    assert.equal(confirm.asked[0].danger, true);
    assert.equal(harness.state.trashSelected.size, 0);
    assert.equal(harness.state.trashBusy, false);
    assert.deepEqual((await purgedIds()).sort(), ids);
    assert.ok(harness.state.notes.every((note) => note.purgedAt != null), 'the notes are read back');
  });

  test('when the second request fails, the first eight stay purged and the toast says so', async () => {
    const ids = await trash(12);
    let posts = 0;
    const original = harness.device.adapter.fetch;
    harness.device.adapter.fetch = (input, init) => {
      if (String(input).endsWith('/api/notes/purge') && ++posts === 2) {
        server.fault({ path: '/api/notes/purge', status: 503 });
      }
      return original(input, init);
    };
    await flow.permanentlyDeleteNotes(ids);
    assert.deepEqual(toasts, [
      '已删除 8 篇，剩余未删除。同步服务暂时不可用，请稍后重试；未按此响应清理本机笔记',
    ]);
    assert.deepEqual((await purgedIds()).sort(), ids.slice(0, 8));
    assert.deepEqual([...harness.state.trashSelected], ids.slice(8));
  });

  test('a receipt that does not verify changes nothing and says the receipt is unconfirmed', async () => {
    const ids = await trash(2);
    server.fault({
      path: '/api/notes/purge',
      rewrite: (reply) => ({ ...reply, body: { ...reply.body, notes: reply.body.notes.map((r) => ({ ...r, revision: r.revision + 1 })) } }),
    });
    await flow.permanentlyDeleteNotes(ids);
    assert.deepEqual(toasts, ['删除回执暂未确认，请同步后检查；未确认的原稿仍保留。']);
    assert.deepEqual(await purgedIds(), []);
  });

  test('changes while the confirmation is open end the flow without a request', async () => {
    const changed = '所选笔记已变化，请刷新后重新选择，未彻底删除。';
    const moved = '连接或应用状态已变化，未彻底删除，请重新确认。';
    // A change of a note reaches the store too: the flow's own sync reads the notes back.
    const changeNote = async (id, fields) => {
      const note = Object.assign(harness.state.notes.find((candidate) => candidate.id === id), fields);
      await harness.device.store.putNote(note);
    };
    const cases = [
      ['restored', (id) => changeNote(id, { deletedAt: null }), changed],
      ['edited', (id) => changeNote(id, { body: 'new words' }), changed],
      ['settings saved', () => (harness.state.purgeCapabilityGeneration += 1), moved],
      ['update lock', () => (harness.state.updateLocked = true), moved],
      ['configuration save', () => (harness.state.configurationSaves += 1), moved],
    ];
    for (const [name, change, toast] of cases) {
      const ids = await trash(2, name.replace(/ /g, '-'));
      Object.assign(harness.state, { updateLocked: false, configurationSaves: 0 });
      toasts = [];
      confirm.answer = async () => {
        await change(ids[0]);
        return true;
      };
      await flow.permanentlyDeleteNotes(ids);
      assert.deepEqual(toasts, [toast], name);
      assert.deepEqual(purgeRequests(), [], name);
    }
  });

  test('a cancelled confirmation ends silently; no capability or offline ends before asking', async () => {
    const ids = await trash(1);
    confirm.answer = async () => false;
    await flow.permanentlyDeleteNotes(ids);
    assert.deepEqual(toasts, []);
    harness.state.purgeCapability = false;
    await flow.permanentlyDeleteNotes(ids);
    assert.deepEqual(toasts, ['请联网并确认同步服务支持彻底删除后再操作。']);
    assert.equal(confirm.asked.length, 1);
    assert.deepEqual(purgeRequests(), []);
  });

  test('a note not in the trash is refused before the confirmation', async () => {
    await harness.device.write('live', 'still here');
    harness.state.notes = await harness.device.store.getAllNotes();
    await flow.permanentlyDeleteNotes(['live']);
    assert.deepEqual(toasts, ['所选笔记已变化，请刷新后重新选择，未彻底删除。']);
    assert.equal(confirm.asked.length, 0);
  });
});
