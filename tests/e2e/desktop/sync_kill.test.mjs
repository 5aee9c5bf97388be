// kill -9 of the app while the server holds its sync reply. The server has applied the batch
// but the device never heard; after a restart the device must send the same operations again,
// the server must take them as already applied, and every note must end synced.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { test } from 'node:test';

import { decryptNoteBody } from '../../../web/src/vault/note_envelope.js';
import { generateVaultKey } from '../../../web/src/vault/vault_key.js';
import { startTestServer } from '../../server/test_server.mjs';
import { makeDataHome } from './support/app.mjs';
import {
  configureSync,
  killApp,
  launchAppIn,
  loadDatabase,
  newNote,
  readMeta,
  reloadPage,
  saveNotes,
  storedNotes,
  storedOperations,
  waitForSyncLabel,
} from './support/sync_device.mjs';
import { waitFor } from './support/webdriver.mjs';

const TOKEN = 'kill-test-token';
const SYNC = '/api/sync';
const NEEDS_SERVER = '需要设置云端同步';

const sentOperations = (entry) => JSON.parse(entry.text).operations;
const byOpId = (operations) =>
  operations
    .map(({ opId, noteId, baseRevision }) => ({ opId, noteId, baseRevision }))
    .sort((a, b) => a.opId.localeCompare(b.opId));

/** `promise`, or a failure naming `what` after `ms`. */
function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

test(
  'kill -9 while the sync reply is held: the same opIds travel again, are applied once, nothing is lost',
  { timeout: 180_000 },
  async (t) => {
    const server = await startTestServer({ tokens: [TOKEN] });
    t.after(() => server.close());
    const data = await makeDataHome();
    const vaultKey = generateVaultKey();

    // First life: notes saved while no server was set, then the device is configured.
    let app = await launchAppIn(data.home);
    // Hooks run in the order they were added: the app stops before its folder goes.
    t.after(() => app.stop());
    t.after(data.remove);
    await loadDatabase(app.session);
    const notes = ['第一条笔记', 'second note\nwith two lines', 'third ✓', 'fourth', 'fifth'].map(
      (body, index) => newNote(randomUUID(), body, 1_700_000_000_000 + index),
    );
    const saved = await saveNotes(app.session, notes);
    // Configured only once start-up has looked for a server and found none.
    await waitForSyncLabel(app.session, NEEDS_SERVER);
    await configureSync(app.session, { serverUrl: server.url, serverToken: TOKEN, vaultKey });

    const held = server.hold({ path: SYNC, method: 'POST' });
    t.after(held.release);
    await reloadPage(app.session); // start-up sees the configuration and syncs by itself
    await within(held.arrival, 15_000, 'the first sync request');

    const [first] = server.requestsTo(SYNC, 'POST');
    assert.deepEqual(byOpId(sentOperations(first)), byOpId(saved));
    const vault = server.vault(JSON.parse(first.text).vaultId);
    assert.equal(vault.seq, notes.length, 'the server applied the batch before holding its reply');

    await killApp(await app.pid());
    held.release();
    await app.stop();

    // Second life on the same data folder.
    app = await launchAppIn(data.home);
    await loadDatabase(app.session);
    // The cursor is stored last, once the exchange has committed its changes.
    const cursor = await waitFor(() => readMeta(app.session, 'syncCursor'), {
      what: 'the second sync to store its cursor',
      timeoutMs: 20_000,
    });
    assert.equal(cursor, notes.length);
    assert.deepEqual(await storedOperations(app.session), [], 'the outbox is empty');

    const posts = server.requestsTo(SYNC, 'POST');
    assert.ok(posts.length >= 2);
    assert.deepEqual(
      byOpId(sentOperations(posts[1])),
      byOpId(saved),
      'the restarted device sent the same operations with the same opIds',
    );
    assert.equal(JSON.parse(posts[1].text).cursor, 0, 'the cursor had not moved');

    assert.equal(vault.seq, notes.length, 'nothing was applied twice');
    assert.equal(vault.applied.size, notes.length);
    const opIdOf = new Map(saved.map((operation) => [operation.noteId, operation.opId]));
    for (const note of notes) {
      const remote = vault.notes.get(note.id);
      assert.equal(remote.revision, 1);
      assert.equal(remote.opId, opIdOf.get(note.id));
      assert.equal(await decryptNoteBody(remote.body, note.id, vaultKey), note.body);
    }

    const local = await storedNotes(app.session);
    assert.equal(local.size, notes.length);
    for (const note of notes) {
      assert.deepEqual(local.get(note.id), {
        id: note.id,
        body: note.body,
        serverRevision: 1,
        syncedBody: note.body,
      });
    }
  },
);
