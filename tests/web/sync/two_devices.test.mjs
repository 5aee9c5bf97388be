// Two devices, each with its own store, over one loopback server: merges, conflict copies,
// paging and the re-sending of accepted operations while the server has more.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { startTestServer } from '../../server/test_server.mjs';
import { conflictCopyId } from '../../../web/src/sync/conflict_copy.js';
import { runSyncPasses } from '../../../web/src/sync/sync_passes.js';
import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { VAULT_KEY, createDevice, syncRequests } from './support/devices.mjs';

let server;
let a;
let b;

beforeEach(async () => {
  server = await startTestServer();
  a = await createDevice({ deviceId: 'device-a', serverUrl: server.url });
  b = await createDevice({ deviceId: 'device-b', serverUrl: server.url });
});
afterEach(() => server.close());

const TEXT = 'Groceries\nmilk\nbread\neggs';

/** Both devices hold `TEXT` at revision 1, then each edits it offline. */
async function divergentEdits(editOnA, editOnB) {
  await a.write('n', TEXT);
  await a.sync();
  await b.sync();
  const opA = await a.store.saveQueuedNote({
    ...(await a.note('n')),
    body: editOnA,
    updatedAt: 10_000,
  });
  const opB = await b.store.saveQueuedNote({
    ...(await b.note('n')),
    body: editOnB,
    updatedAt: 10_001,
  });
  return { opA, opB };
}

async function settle(...devices) {
  for (let round = 0; round < 3; round += 1) for (const device of devices) await device.sync();
}

const visibleNotes = async (device) =>
  (await device.store.getAllNotes())
    .map(({ id, body, deletedAt, pinned }) => ({ id, body, deletedAt, pinned }))
    .sort((x, y) => (x.id < y.id ? -1 : 1));

describe('two devices', () => {
  test('non-overlapping edits merge, and both end with the same text', async () => {
    await divergentEdits(
      'Groceries for Sunday\nmilk\nbread\neggs',
      'Groceries\nmilk\nbread\neggs\napples',
    );
    await a.sync();
    // B's operation is refused as a conflict and the same reply lists A's change of that note:
    // only the conflict is resolved.
    const result = await b.sync();
    assert.deepEqual([result.conflicts, result.merged, result.pulled], [0, 1, 1]);
    await settle(b, a);
    const merged = 'Groceries for Sunday\nmilk\nbread\neggs\napples';
    assert.equal((await a.note('n')).body, merged);
    assert.equal((await b.note('n')).body, merged);
    assert.deepEqual([(await a.pending()).length, (await b.pending()).length], [0, 0]);
  });

  test('overlapping edits keep the local text and make exactly one conflict copy, the same on both', async () => {
    const { opA, opB } = await divergentEdits(
      'Groceries\nmilk\nrye bread\neggs',
      'Groceries\nmilk\nwhite bread\neggs',
    );
    await a.sync();
    const meeting = await b.sync();
    assert.equal(meeting.conflicts, 1);
    // At the meeting each side still holds its own text; B keeps A's as the copy.
    assert.equal((await a.note('n')).body, 'Groceries\nmilk\nrye bread\neggs');
    assert.equal((await b.note('n')).body, 'Groceries\nmilk\nwhite bread\neggs');

    await settle(b, a);
    const expectedId = await conflictCopyId('n', opA.opId, opB.opId);
    assert.equal(expectedId.length, 33);
    for (const device of [a, b]) {
      const copies = (await device.store.getAllNotes()).filter((note) =>
        note.id.startsWith('conflict.'),
      );
      assert.deepEqual(
        copies.map((note) => [note.id, note.body]),
        [[expectedId, 'Groceries （冲突副本）\nmilk\nrye bread\neggs']],
      );
      assert.equal((await device.note('n')).body, 'Groceries\nmilk\nwhite bread\neggs');
    }
    assert.deepEqual(await visibleNotes(a), await visibleNotes(b));
  });

  test('a deletion on one side and an edit on the other end deleted, with the edit kept', async () => {
    await divergentEdits(TEXT + '\nbutter', TEXT);
    await b.store.saveQueuedNote({ ...(await b.note('n')), deletedAt: 20_000, updatedAt: 20_000 });
    await a.sync();
    await settle(b, a);
    for (const device of [a, b]) {
      const note = await device.note('n');
      assert.deepEqual([note.body, note.deletedAt], [TEXT + '\nbutter', 20_000]);
    }
  });
});

describe('paging', () => {
  beforeEach(async () => {
    for (let index = 1; index <= 5; index += 1) await b.write(`b${index}`, `note ${index} from b`);
    await b.sync();
    server.knobs.pageSize = 2;
  });

  const passes = (device) => runSyncPasses({ runPass: () => device.sync() });

  test('five remote notes in pages of two settle in three passes', async () => {
    const totals = await passes(a);
    assert.deepEqual(
      [totals.passes, totals.settled, totals.pulled, totals.hasMore],
      [3, true, 5, false],
    );
    assert.equal((await a.store.getAllNotes()).length, 5);
  });

  test('with echoes omitted, an accepted operation is sent again under its id until the last page, then removed', async () => {
    server.knobs.omitEchoes = true;
    const mine = await a.store.saveQueuedNote({
      id: 'mine',
      body: 'written on a',
      createdAt: 1,
      updatedAt: 2,
      deletedAt: null,
      pinned: false,
    });
    const totals = await passes(a);
    assert.deepEqual([totals.passes, totals.settled], [3, true]);
    const sent = syncRequests(server).filter((request) => request.deviceId === 'device-a');
    assert.deepEqual(
      sent.map((request) => request.operations.map((op) => op.opId)),
      [[mine.opId], [mine.opId], [mine.opId]],
    );
    assert.deepEqual(await a.pending(), []);
    const stored = server.vault(await vaultIdForKey(VAULT_KEY)).notes.get('mine');
    assert.equal(stored.revision, 1, 'accepted once, not re-applied');
  });
});
