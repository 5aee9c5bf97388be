// What storing a changed sync configuration resets, over the real store, save chain and server,
// and that a change cut off at any write is finished by the next start.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { startTestServer } from '../../server/test_server.mjs';
import {
  PENDING_CONFIGURATION_KEY,
  clearPendingConfiguration,
  finishInterruptedChange,
  isConfigurationChange,
  readConfiguration,
  resetSyncState,
  storeConfiguration,
} from '../../../web/src/settings/configuration_store.js';
import { createSaveChain } from '../../../web/src/sync/save_chain.js';
import { VAULT_KEY, createDevice } from '../sync/support/devices.mjs';

const OLD_TOKEN = 'o'.repeat(32);
const NEW_TOKEN = 'n'.repeat(32);

let server;
beforeEach(async () => {
  server = await startTestServer({ tokens: [OLD_TOKEN, NEW_TOKEN] });
});
afterEach(() => server.close());

/** Three synced notes, one of them in the trash, as a restarted page holds them (active only). */
async function configuredDevice() {
  const device = await createDevice({ deviceId: 'device-a', serverUrl: server.url, token: OLD_TOKEN });
  await device.write('one', 'first');
  await device.write('two', 'second');
  await device.write('bin', 'trashed, never shown', { deletedAt: 1_760_000_000_000 });
  await device.sync();
  await device.sync();
  const state = { notes: await device.store.getActiveNotes(), startupFailed: false, savePromise: Promise.resolve(), localSaves: 0, failedLocalSaves: new Set(), saveTimer: null };
  const chain = createSaveChain({
    state,
    store: device.store,
    scheduler: { changed() {} },
    clock: { now: Date.now, setTimeout, clearTimeout },
    ui: {},
    scheduleSync() {},
  });
  return { device, state, queueLocalSave: chain.queueLocalSave };
}

/** The reset a token change asks for, through the given store. */
async function changeToken(store, { state, queueLocalSave }) {
  const previous = await readConfiguration(store);
  const next = { ...previous, serverToken: NEW_TOKEN };
  const reset = isConfigurationChange(previous, next);
  await storeConfiguration(store, { ...next, reset });
  if (reset) await resetSyncState({ store, state, queueLocalSave });
  await clearPendingConfiguration(store);
}

async function assertReset(device) {
  assert.equal(await device.cursor(), 0);
  const notes = await device.store.getAllNotes();
  assert.equal(notes.length, 3);
  for (const note of notes) {
    assert.equal(note.serverRevision, 0, note.id);
    assert.equal(note.syncedBody, null, note.id);
  }
  assert.deepEqual((await device.pending()).map((operation) => operation.noteId).sort(), ['bin', 'one', 'two']);
  assert.equal(await device.store.getMeta('serverToken'), NEW_TOKEN);
  assert.equal(await device.store.getMeta(PENDING_CONFIGURATION_KEY, null), null);
}

describe('a changed configuration', () => {
  test('resets the cursor and every stored note, the trashed one the page never loaded too', async () => {
    const setup = await configuredDevice();
    assert.ok((await setup.device.cursor()) > 0);
    assert.ok(!setup.state.notes.some((note) => note.id === 'bin'));
    await changeToken(setup.device.store, setup);
    await assertReset(setup.device);
    // The page's own copies agree, so a later edit does not bring the old revision back.
    for (const note of setup.state.notes) assert.deepEqual([note.serverRevision, note.syncedBody], [0, null]);

    // Everything is sent again, and the server answers each re-sent note without loss.
    await setup.device.sync();
    const bodies = (await setup.device.store.getAllNotes()).map((note) => note.body).sort();
    assert.deepEqual(bodies, ['first', 'second', 'trashed, never shown']);
  });

  test('configuring for the first time, or storing the same values, resets nothing', async () => {
    const empty = { serverUrl: '', serverToken: '', vaultKey: '' };
    const first = { serverUrl: server.url, serverToken: OLD_TOKEN, vaultKey: VAULT_KEY };
    assert.equal(isConfigurationChange(empty, first), false);
    assert.equal(isConfigurationChange(first, { ...first }), false);
    assert.equal(isConfigurationChange({ ...empty, serverUrl: server.url }, first), false);
    for (const key of ['serverUrl', 'serverToken', 'vaultKey']) {
      assert.equal(isConfigurationChange(first, { ...first, [key]: 'other' }), true, key);
    }
  });

  test('a purged note is left alone, in the store and in memory', async () => {
    const setup = await configuredDevice();
    const tombstone = { ...(await setup.device.note('bin')), body: '', syncedBody: '', purgedAt: 1_760_000_000_500, pinned: false };
    await setup.device.store.commitNoteSync({
      note: tombstone,
      expectedNote: await setup.device.note('bin'),
      expectedOperation: null,
      nextOperation: null,
    });
    setup.state.notes.push({ ...tombstone });
    await changeToken(setup.device.store, setup);
    assert.deepEqual(await setup.device.note('bin'), tombstone);
    assert.equal(await setup.device.store.getOutboxOperation('bin'), undefined);
    assert.equal(setup.state.notes.at(-1).serverRevision, tombstone.serverRevision);
  });
});

describe('a change cut off between its writes', () => {
  test('is finished by the next start, whichever write was the last', async () => {
    for (let writes = 1; writes <= 8; writes += 1) {
      const setup = await configuredDevice();
      let left = writes;
      const cut = (step) => async (...args) => {
        if (left === 0) throw new Error('killed');
        left -= 1;
        return step(...args);
      };
      const dying = { ...setup.device.store, setMeta: cut(setup.device.store.setMeta), saveQueuedNote: cut(setup.device.store.saveQueuedNote) };
      const chain = { state: setup.state, queueLocalSave: (note) => dying.saveQueuedNote({ ...note }) };
      await assert.rejects(changeToken(dying, chain), /killed/, `${writes} writes`);

      // The next start: a new page with its own memory over the same store.
      const state = { notes: [] };
      const finished = await finishInterruptedChange({
        store: setup.device.store,
        state,
        queueLocalSave: (note) => setup.device.store.saveQueuedNote(note),
      });
      assert.equal(finished, true, `${writes} writes`);
      await assertReset(setup.device);
    }
  });

  test('cut before its first write, nothing changed and nothing is left to finish', async () => {
    const setup = await configuredDevice();
    const before = await setup.device.store.getAllNotes();
    const dead = { ...setup.device.store, setMeta: async () => { throw new Error('killed'); } };
    await assert.rejects(changeToken(dead, setup), /killed/);
    assert.equal(await finishInterruptedChange({ store: setup.device.store, state: { notes: [] }, queueLocalSave: assert.fail }), false);
    assert.deepEqual(await setup.device.store.getAllNotes(), before);
    assert.equal(await setup.device.store.getMeta('serverToken'), OLD_TOKEN);
  });
});
