// A note this device holds as purged stays purged whatever the server sends later: a live state
// of it, or a purge dated later, is settled without an error, the cursor moves past it and the
// rest of the page applies. Two devices over the loopback server; B purges, A holds the tombstone.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { purgeNotes } from '../../../web/src/purge/purge_client.js';
import { openPurgeProof, sealPurgeProof } from '../../../web/src/purge/purge_proof.js';
import { encryptNoteBody } from '../../../web/src/vault/note_envelope.js';
import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { VAULT_KEY, startTwoDevices } from './support/devices.mjs';

const TOKEN = 't'.repeat(32);
const syncOptions = { openPurgeProof };

let server;
let a;
let b;
beforeEach(async () => {
  ({ server, a, b } = await startTwoDevices(TOKEN));
});
afterEach(() => server.close());

const vault = async () => server.vault(await vaultIdForKey(VAULT_KEY));

/** Both devices held "gone" in the trash; B purged it and A has synced the tombstone. */
async function purgedOnBoth() {
  await a.write('gone', 'old words');
  await a.write('gone', 'old words', { deletedAt: 1_760_000_000_000 });
  await a.sync(syncOptions);
  await b.sync(syncOptions);
  const trashed = await b.note('gone');
  await purgeNotes({ adapter: b.adapter, notes: [trashed], deviceId: 'device-b', confirmDelete: true });
  await a.sync(syncOptions);
  const tombstone = await a.note('gone');
  assert.ok(Number.isSafeInteger(tombstone.purgedAt));
  return tombstone;
}

/** The server lists a new state of "gone" (as a server restored from an older copy might). */
async function serverSends(fields) {
  const notes = (await vault()).notes;
  const stored = notes.get('gone');
  const state = await vault();
  state.seq += 1;
  notes.set('gone', { ...stored, ...(await fields(stored)), seq: state.seq });
}

const cases = [
  [
    'a live change at a later revision',
    async (stored) => ({
      body: await encryptNoteBody('brought back', 'gone', VAULT_KEY),
      deletedAt: null,
      revision: stored.revision + 1,
      opId: 'op-revive',
      purgedAt: undefined,
      purgeProof: undefined,
    }),
  ],
  [
    'a purge dated later',
    async (stored) => {
      const entry = {
        id: 'gone',
        opId: 'op-purge-again',
        expectedRevision: stored.revision,
        expectedDeletedAt: stored.deletedAt,
        emptyBody: await encryptNoteBody('', 'gone', VAULT_KEY),
      };
      return {
        body: entry.emptyBody,
        revision: stored.revision + 1,
        opId: entry.opId,
        purgedAt: stored.purgedAt + 60_000,
        purgeProof: await sealPurgeProof({ action: 'purge', ...entry }, VAULT_KEY),
      };
    },
  ],
];

describe('the purge fence', () => {
  for (const [name, fields] of cases) {
    test(`${name} is settled: the tombstone stays, the cursor moves, the rest applies`, async () => {
      const tombstone = await purgedOnBoth();
      await serverSends(fields);
      await b.write('after', 'written on b after the purge');
      await b.sync(syncOptions);

      const result = await a.sync(syncOptions);
      assert.equal(result.pulled, 2);
      assert.deepEqual(await a.note('gone'), tombstone);
      assert.equal((await a.note('after')).body, 'written on b after the purge');
      assert.equal(await a.cursor(), (await vault()).seq);
      assert.equal((await a.pending()).length, 0);

      // Nothing is replayed: the next exchange starts past it and finds nothing new.
      const again = await a.sync(syncOptions);
      assert.deepEqual([again.pulled, again.pending], [0, 0]);
      assert.deepEqual(await a.note('gone'), tombstone);
    });
  }
});
