// A user with ten thousand notes on the server sets up a new device: it syncs them all, the
// status never claims more than is true on the way, and afterwards every note is there, whole,
// as the other device wrote it.

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { test } from 'node:test';

import { RUNNER_TEXTS } from '../../../web/src/sync/sync_runner.js';
import { generateVaultKey } from '../../../web/src/vault/vault_key.js';
import { startTestServer } from '../../server/test_server.mjs';
import { makeDataHome } from './support/app.mjs';
import {
  configureSync,
  launchAppIn,
  loadDatabase,
  newNote,
  readMeta,
  reloadPage,
  saveNotes,
  storedNotes,
} from './support/sync_device.mjs';
import { waitFor } from './support/webdriver.mjs';

const TOKEN = 'many-notes-token-0123456789abcdef';
const NOTES = 10_000;
const SYNCED = [RUNNER_TEXTS.syncedStatus, RUNNER_TEXTS.allSynced];
const FAILED = [
  RUNNER_TEXTS.unexpected,
  RUNNER_TEXTS.unreachable,
  RUNNER_TEXTS.unreachableWithPending,
  RUNNER_TEXTS.configurationStatus,
  RUNNER_TEXTS.encryptionStatus,
  RUNNER_TEXTS.localCommitStatus,
];

/** About a kilobyte of text that differs from note to note, with a line of its own index. */
const bodyOf = (index) => `第 ${index} 篇\n${`note ${index} `.repeat(90)}`;

test(
  'a new device syncs ten thousand notes from the server, truthfully and completely',
  { timeout: 600_000 },
  async (t) => {
    const server = await startTestServer({ tokens: [TOKEN] });
    t.after(() => server.close());
    const vaultKey = generateVaultKey();
    const config = { serverUrl: server.url, serverToken: TOKEN, vaultKey };

    const ownerHome = await makeDataHome();
    const owner = await launchAppIn(ownerHome.home);
    // Hooks run in the order they were added: each app stops before its folder goes.
    t.after(() => owner.stop());
    t.after(ownerHome.remove);
    await loadDatabase(owner.session);
    const notes = Array.from({ length: NOTES }, (_, index) =>
      newNote(randomUUID(), bodyOf(index), 1_700_000_000_000 + index),
    );
    await saveNotes(owner.session, notes);
    await configureSync(owner.session, config);
    await reloadPage(owner.session);
    await waitFor(
      async () =>
        (await loadDatabase(owner.session), await readMeta(owner.session, 'syncCursor')) === NOTES,
      { what: 'the first device to send its notes', timeoutMs: 300_000 },
    );

    const newHome = await makeDataHome();
    const device = await launchAppIn(newHome.home);
    t.after(() => device.stop());
    t.after(newHome.remove);
    await loadDatabase(device.session);
    await configureSync(device.session, config);
    await reloadPage(device.session);
    // Every status the page shows from now on, with the note count it shows beside it.
    await device.session.executeScript(`
      const label = document.getElementById('sync-label');
      const count = document.getElementById('note-count');
      globalThis.__seenStatus = [[label.textContent, count.textContent]];
      new MutationObserver(() => globalThis.__seenStatus.push([label.textContent, count.textContent]))
        .observe(label, { childList: true, characterData: true, subtree: true });
      return true;`);
    const seen = () => device.session.executeScript('return globalThis.__seenStatus;');
    await waitFor(async () => SYNCED.includes((await seen()).at(-1)[0]), {
      what: 'the new device to report its notes synced',
      timeoutMs: 300_000,
    });

    const statuses = await seen();
    for (const [text, count] of statuses) {
      assert.ok(!FAILED.includes(text), `a failure was shown on the way: "${text}"`);
      if (SYNCED.includes(text)) assert.equal(count, `${NOTES} 篇`, `"${text}" beside "${count}"`);
    }
    assert.ok(
      statuses.some(([text]) => text === RUNNER_TEXTS.syncing || text === RUNNER_TEXTS.unsettledStatus),
      'the status showed the sync under way',
    );

    const stored = await storedNotes(device.session);
    assert.equal(stored.size, NOTES);
    const wrong = notes.filter((note) => {
      const copy = stored.get(note.id);
      return copy?.body !== note.body || copy.syncedBody !== note.body || !(copy.serverRevision > 0);
    });
    assert.deepEqual(
      wrong.map((note) => note.id),
      [],
      'every note arrives whole, as synced',
    );
    assert.equal(await readMeta(device.session, 'syncCursor'), NOTES);
  },
);
