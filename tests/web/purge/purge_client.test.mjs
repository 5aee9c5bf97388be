// The permanent-delete client against the loopback server: the capability answer, the status
// codes, one batch end to end on two devices, and every refusal that must leave the device as it
// was.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { startTestServer } from '../../server/test_server.mjs';
import { getPurgeCapabilities, purgeNotes } from '../../../web/src/purge/purge_client.js';
import { openPurgeProof } from '../../../web/src/purge/purge_proof.js';
import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { VAULT_KEY, createDevice, startTwoDevices } from '../sync/support/devices.mjs';

const TOKEN = 't'.repeat(32);
const syncOptions = { openPurgeProof };

let server;
let a;
let b;
beforeEach(async () => {
  ({ server, a, b } = await startTwoDevices(TOKEN));
});
afterEach(() => server.close());

const serverNote = async (id) => server.vault(await vaultIdForKey(VAULT_KEY)).notes.get(id);
const purgePosts = () => server.requestsTo('/api/notes/purge', 'POST');

/** A note in A's trash, synced, with nothing pending. */
async function trashedAndSynced(id, body = `text of ${id}`) {
  await a.write(id, body);
  await a.write(id, body, { deletedAt: 1_760_000_000_000 });
  await a.sync(syncOptions);
  return a.note(id);
}

const purge = (notes, device = a) =>
  purgeNotes({ adapter: device.adapter, notes, deviceId: device.deviceId, confirmDelete: true });

describe('capabilities', () => {
  test('the answer gives the number of notes per request, and only protocol 1 allows a purge', async () => {
    const cases = [
      [{ protocolVersion: 1, permanentDelete: true, maxNotes: 5 }, { permanentDelete: true, maxNotes: 5 }],
      [{ protocolVersion: 1, permanentDelete: true, maxNotes: 20 }, { permanentDelete: true, maxNotes: 8 }],
      [{ protocolVersion: 1, permanentDelete: true, maxNotes: 0 }, { permanentDelete: true, maxNotes: 8 }],
      [{ protocolVersion: 1, permanentDelete: true }, { permanentDelete: true, maxNotes: 8 }],
      [{ protocolVersion: 1, permanentDelete: false, maxNotes: 3 }, { permanentDelete: false, maxNotes: 3 }],
      [{ protocolVersion: 2, permanentDelete: true }, { permanentDelete: false, maxNotes: 8 }],
    ];
    for (const [answer, expected] of cases) {
      server.knobs.capabilities = answer;
      assert.deepEqual(await getPurgeCapabilities(a.adapter), expected, JSON.stringify(answer));
    }
    const request = server.requestsTo('/api/notes/capabilities', 'GET')[0];
    assert.equal(request.headers.authorization, `Bearer ${TOKEN}`);
  });

  test('statuses and bodies map to their codes', async () => {
    const cases = [
      [{ status: 401 }, 'purge_unauthorized'],
      [{ status: 403 }, 'purge_forbidden'],
      [{ status: 404 }, 'purge_unsupported'],
      [{ status: 429 }, 'purge_rate_limited'],
      [{ status: 503 }, 'purge_service_unavailable'],
      [{ status: 500, body: 'not json' }, 'purge_service_unavailable'],
      [{ status: 400, body: { code: 'purge_pending_sync' } }, 'purge_pending_sync'],
      [{ status: 400, body: { code: 'disk_on_fire', error: 'server words' } }, 'purge_failed'],
      [{ status: 200, body: [1, 2] }, 'purge_invalid_response'],
      [{ status: 200, body: 'null' }, 'purge_invalid_response'],
      [{ status: 200, body: { protocolVersion: '1', permanentDelete: true } }, 'purge_invalid_response'],
      [{ status: 302, headers: { Location: server.url + '/api/notes/capabilities' } }, 'purge_network'],
    ];
    for (const [fault, code] of cases) {
      server.fault({ path: '/api/notes/capabilities', ...fault });
      const error = await getPurgeCapabilities(a.adapter).catch((failure) => failure);
      assert.equal(error.name, 'NotePurgeError', JSON.stringify(fault));
      assert.equal(error.code, code, JSON.stringify(fault));
      assert.ok(!error.message.includes('server words'));
    }
  });

  test('without a stored token no Authorization header is sent', async () => {
    const open = await startTestServer();
    try {
      const device = await createDevice({ deviceId: 'device-c', serverUrl: open.url });
      await getPurgeCapabilities(device.adapter);
      assert.equal(open.requestsTo('/api/notes/capabilities')[0].headers.authorization, undefined);
    } finally {
      await open.close();
    }
  });

  test('no key, or an address that would expose the token, is "purge_not_configured"', async () => {
    await a.store.setMeta('serverUrl', 'http://sync.invalid');
    await assert.rejects(getPurgeCapabilities(a.adapter), { code: 'purge_not_configured' });
    await a.store.setMeta('vaultKey', '');
    await assert.rejects(getPurgeCapabilities(a.adapter), { code: 'purge_not_configured' });
    assert.equal(server.log.length, 0);
  });

  test('no answer within the time-out is "purge_timeout"', async () => {
    const held = server.hold({ path: '/api/notes/capabilities' });
    await assert.rejects(getPurgeCapabilities(a.adapter, { timing: { timeoutMs: 100 } }), { code: 'purge_timeout' });
    held.release();
  });
});

describe('one batch', () => {
  test('a valid purge leaves a tombstone that never comes back on either device', async () => {
    const note = await trashedAndSynced('gone', 'secret words');
    await b.sync(syncOptions);
    // B edits its copy before it hears of the purge.
    await b.write('gone', 'edited on b', { deletedAt: null });

    assert.deepEqual(await purge([note]), { purged: 1, ids: ['gone'] });
    const local = await a.note('gone');
    assert.equal(local.body, '');
    assert.equal(local.syncedBody, '');
    assert.ok(Number.isSafeInteger(local.purgedAt));
    assert.equal(await a.store.getOutboxOperation('gone'), undefined);
    const onServer = await serverNote('gone');
    assert.equal(onServer.revision, note.serverRevision + 1);
    const request = JSON.parse(purgePosts()[0].text);
    assert.equal(request.confirmDelete, true);
    assert.equal(request.vaultId, await vaultIdForKey(VAULT_KEY));
    assert.equal(request.notes[0].expectedRevision, note.serverRevision);
    assert.ok(!purgePosts()[0].text.includes('secret words'));

    for (let round = 0; round < 2; round += 1) {
      await b.sync(syncOptions);
      await a.sync(syncOptions);
    }
    for (const device of [a, b]) {
      const tombstone = await device.note('gone');
      assert.equal(tombstone.body, '', device.deviceId);
      assert.equal(tombstone.purgedAt, local.purgedAt, `${device.deviceId}: the purge time is never moved`);
      assert.equal((await device.pending()).length, 0);
      await assert.rejects(device.write('gone', 'revived'), { code: 'note_purged' });
    }
    assert.equal((await serverNote('gone')).purgedAt, onServer.purgedAt);
  });

  test('a stale expected revision is refused by the server and nothing is applied anywhere', async () => {
    const stale = await trashedAndSynced('n1');
    const other = await trashedAndSynced('n2');
    await b.sync(syncOptions);
    await b.write('n1', 'changed on b while trashed', { deletedAt: 1_760_000_000_000 });
    await b.sync(syncOptions);

    await assert.rejects(purge([stale, other]), { name: 'NotePurgeError', code: 'purge_changed' });
    assert.equal((await serverNote('n1')).purgedAt, undefined);
    assert.equal((await serverNote('n2')).purgedAt, undefined, 'the batch is all or nothing');
    assert.deepEqual(await a.note('n1'), stale);
    assert.deepEqual(await a.note('n2'), other);
  });

  test('receipts that do not match the request leave every local note as it was', async () => {
    const notes = [await trashedAndSynced('r1'), await trashedAndSynced('r2')];
    const extra = await trashedAndSynced('r3');
    const rewrites = [
      [(body) => ({ ...body, notes: body.notes.map((r, i) => (i === 1 ? { ...r, revision: r.revision + 1 } : r)) }), 'invalid_purge_proof'],
      [(body) => ({ ...body, notes: [body.notes[0]] }), 'purge_invalid_response'],
      [(body) => ({ ...body, notes: [body.notes[0], { ...body.notes[1], id: extra.id }] }), 'purge_invalid_response'],
      [(body) => ({ ...body, notes: [body.notes[0], body.notes[0]] }), 'purge_invalid_response'],
      [(body) => ({ ...body, notes: body.notes.map((r) => ({ ...r, purgedAt: undefined })) }), 'invalid_purge_receipt'],
      [(body) => ({ ...body, protocolVersion: 2 }), 'purge_invalid_response'],
    ];
    for (const [rewrite, code] of rewrites) {
      // The server purges for real each time; the client must not believe a bad reply.
      server.fault({ path: '/api/notes/purge', rewrite: (reply) => ({ ...reply, body: rewrite(reply.body) }) });
      const restore = [...notes];
      await assert.rejects(purge(restore), { code });
      for (const note of notes) assert.deepEqual(await a.note(note.id), note);
      for (const id of ['r1', 'r2']) {
        const remote = server.vault(await vaultIdForKey(VAULT_KEY)).notes.get(id);
        remote.purgedAt = undefined;
        remote.revision -= 1;
      }
    }
  });

  test('what the batch may not send is refused before any request', async () => {
    const synced = await trashedAndSynced('synced');
    await a.write('live', 'not in the trash');
    await a.sync(syncOptions);
    const live = await a.note('live');
    const pendingNote = await trashedAndSynced('edited');
    await a.write('edited', 'edited again', { deletedAt: 1_760_000_000_000 });
    await a.write('fresh', 'never synced', { deletedAt: 1_760_000_000_000 });
    const fresh = await a.note('fresh');
    const edited = await a.note('edited');
    server.log.length = 0;

    const cases = [
      [[fresh], 'purge_pending_sync', '所选笔记还没有完成同步，请同步后再彻底删除'],
      [[edited], 'purge_pending_sync'],
      [[live], 'purge_changed'],
      [[{ ...synced, body: 'what the user saw' }], 'purge_changed'],
      [[synced, synced], 'purge_changed'],
      [[], 'purge_changed'],
      [[{ ...pendingNote, id: 'nowhere' }], 'purge_changed'],
    ];
    for (const [notes, code, message] of cases) {
      const error = await purge(notes).catch((failure) => failure);
      assert.equal(error.code, code, JSON.stringify(notes.map((note) => note.id)));
      if (message) assert.equal(error.message, message);
    }
    await assert.rejects(
      purgeNotes({ adapter: a.adapter, notes: [synced], deviceId: 'device-a', confirmDelete: 'yes' }),
      { code: 'purge_changed' },
    );
    assert.equal(purgePosts().length, 0);

    server.knobs.capabilities = { protocolVersion: 1, permanentDelete: false };
    await assert.rejects(purge([synced]), { code: 'purge_unsupported' });
    server.knobs.capabilities = { protocolVersion: 1, permanentDelete: true, maxNotes: 1 };
    await assert.rejects(purge([synced, await trashedAndSynced('second')]), { code: 'purge_changed' });
    assert.equal(purgePosts().length, 0);
  });

  test('a configuration change while the request is out writes no receipt', async () => {
    const note = await trashedAndSynced('scoped');
    const held = server.hold({ path: '/api/notes/purge' });
    const running = purge([note]);
    await held.arrival;
    await a.store.setMeta('serverToken', 'u'.repeat(32));
    held.release();
    await assert.rejects(running, { code: 'purge_scope_changed' });
    assert.deepEqual(await a.note('scoped'), note);
  });
});
