// The purge proof: what it seals, and that it opens only for its own note under its own key.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPurgeProof, sealPurgeProof } from '../../../web/src/purge/purge_proof.js';
import { encryptNoteBody } from '../../../web/src/vault/note_envelope.js';
import { OTHER_VAULT_KEY, VAULT_KEY } from '../sync/support/devices.mjs';

const emptyBody = await encryptNoteBody('', 'note-1', VAULT_KEY);
const proof = {
  action: 'purge',
  id: 'note-1',
  opId: 'op-1',
  expectedRevision: 3,
  expectedDeletedAt: 1_700_000_000_000,
  emptyBody,
};

const unverifiable = { name: 'SyncEncryptionError', code: 'invalid_purge_proof', message: '彻底删除授权凭证无法校验，未清理本地笔记' };

describe('purge proof', () => {
  test('opens to the six fields for its note; sealing twice gives different texts', async () => {
    const sealed = await sealPurgeProof(proof, VAULT_KEY);
    assert.match(sealed, /^twp1\.[A-Za-z0-9_-]{16}\.[A-Za-z0-9_-]+$/);
    assert.notEqual(await sealPurgeProof(proof, VAULT_KEY), sealed);
    const opened = await openPurgeProof(sealed, 'note-1', VAULT_KEY);
    assert.deepEqual(opened, proof);
    assert.deepEqual(Object.keys(opened), ['action', 'id', 'opId', 'expectedRevision', 'expectedDeletedAt', 'emptyBody']);
  });

  test('does not open for another note, under another key, altered, or in another envelope form', async () => {
    const sealed = await sealPurgeProof(proof, VAULT_KEY);
    const flipped = sealed.slice(0, -2) + (sealed.at(-2) === 'A' ? 'B' : 'A') + sealed.at(-1);
    const cases = [
      [sealed, 'note-2', VAULT_KEY],
      [sealed, 'note-1', OTHER_VAULT_KEY],
      [flipped, 'note-1', VAULT_KEY],
      [emptyBody, 'note-1', VAULT_KEY],
      ['twp1.' + emptyBody.slice(4), 'note-1', VAULT_KEY],
      ['twp1.abc', 'note-1', VAULT_KEY],
      [sealed + 'A'.repeat(4096), 'note-1', VAULT_KEY],
      [null, 'note-1', VAULT_KEY],
    ];
    for (const [text, noteId, key] of cases) {
      await assert.rejects(openPurgeProof(text, noteId, key), unverifiable, String(text).slice(0, 40));
    }
  });

  test('refuses to seal a proof that breaks a field rule', async () => {
    const broken = [
      { ...proof, action: 'delete' },
      { ...proof, id: '' },
      { ...proof, id: 'x'.repeat(129) },
      { ...proof, opId: 7 },
      { ...proof, expectedRevision: 0 },
      { ...proof, expectedRevision: Number.MAX_SAFE_INTEGER },
      { ...proof, expectedRevision: 1.5 },
      { ...proof, expectedDeletedAt: 0 },
      { ...proof, emptyBody: 'plain' },
      { ...proof, emptyBody: 'tw1.' + 'a'.repeat(253) },
      { ...proof, extra: true },
      (({ emptyBody: _, ...rest }) => rest)(proof),
    ];
    for (const candidate of broken) {
      await assert.rejects(
        sealPurgeProof(candidate, VAULT_KEY),
        { name: 'SyncEncryptionError', code: 'invalid_purge_proof', message: '彻底删除授权信息无效' },
        JSON.stringify(candidate).slice(0, 80),
      );
    }
  });
});
