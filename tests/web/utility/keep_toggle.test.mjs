// The keep toggle of a recording card against the loopback relay: the relay's value flips, a
// keep past its time asks first, and a record of another space is never sent.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { createTransferClient } from '../../../web/src/relay/transfer_client.js';
import { generateVaultKey, vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { sealFile, uploadSealed } from '../relay/support/relay_fixture.mjs';
import { openUtility, startRelaySpace } from './support/utility_fixture.mjs';

let relay;
let space;
before(async () => {
  ({ relay, space } = await startRelaySpace());
});
after(() => relay.server.close());

const keepPosts = () =>
  relay.server.log.filter((entry) => entry.method === 'POST' && entry.path.endsWith('/keep'));

async function uploadedRecording(fields) {
  const { request } = createTransferClient({ config: relay.config });
  const sealed = await sealFile(new Uint8Array(64).fill(7), { name: 'voice.m4a' });
  await uploadSealed(request, sealed);
  const record = {
    id: sealed.shape.id,
    kind: 'transfer',
    ...space,
    localState: 'uploaded',
    status: 'ready',
    encryptedMetadata: sealed.encryptedMetadata,
    metadata: { name: 'voice.m4a' },
    ...fields,
  };
  const remote = async () => (await request('GET', `/${record.id}`)).item.keep;
  return { record, remote };
}

describe('the keep toggle', () => {
  const cases = [
    ['keeps a recording', { keep: false }, true, 0, true],
    ['gives up a keep still in time, without asking', { keep: true }, false, 0, false],
    ['asks before giving up a keep past its time; refused', { keep: true, past: true }, false, 1, true],
    ['asks before giving up a keep past its time; accepted', { keep: true, past: true }, true, 1, false],
  ];
  for (const [name, { keep, past }, answer, asked, expected] of cases) {
    test(name, async () => {
      const { record, remote } = await uploadedRecording({ keep });
      const { request } = createTransferClient({ config: relay.config });
      await request('POST', `/${record.id}/keep`, { keep });
      const app = openUtility({ records: [record], config: relay.config });
      try {
        record.expiresAt = app.clock.wall + (past ? -1000 : 3_600_000);
        app.env.confirmAnswer = answer;
        await app.ctx.actions.toggleKeep(record);
        assert.equal(app.confirms.length, asked);
        if (asked) assert.equal(app.confirms[0].title, '恢复自动删除');
        assert.equal(await remote(), expected);
      } finally {
        await app.close();
      }
    });
  }

  test('a record of another space is refused and nothing reaches the relay', async () => {
    const { record, remote } = await uploadedRecording({
      keep: false,
      vaultId: await vaultIdForKey(generateVaultKey()),
    });
    const app = openUtility({ records: [record], config: relay.config });
    try {
      const before = keepPosts().length;
      assert.ok(before > 0, 'the relay log names the earlier keep requests');
      await assert.rejects(app.ctx.actions.toggleKeep(record), { code: 'transfer_scope_changed' });
      assert.equal(keepPosts().length, before);
      assert.equal(await remote(), false);
    } finally {
      await app.close();
    }
  });
});
