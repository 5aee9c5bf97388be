// One rule for the stored server address: sync, images and purge read the same stored text as
// the same address, and refuse the same ones (a plain-http host off this machine).

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { readAttachmentTarget } from '../../../web/src/attachment_sync/attachment_target.js';
import { readPurgeScope } from '../../../web/src/purge/purge_client.js';
import { syncEndpoint } from '../../../web/src/sync/wire_protocol.js';
import { VAULT_KEY } from '../sync/support/devices.mjs';

/** What each request family makes of a stored address: its base, or "refused". */
async function readings(stored) {
  const meta = { serverUrl: stored, serverToken: 'token', vaultKey: VAULT_KEY };
  const adapter = { getMeta: async (key) => meta[key], isNativeDatabase: () => false };
  const settle = (work) => work().catch(() => 'refused');
  return {
    sync: await settle(async () => syncEndpoint(stored).replace(/\/api\/sync$/, '')),
    images: await settle(async () => (await readAttachmentTarget(adapter)).serverUrl),
    purge: await settle(async () => (await readPurgeScope(adapter)).serverUrl),
  };
}

test('sync, images and purge read a stored address alike', async () => {
  const cases = [
    ['https://sync.example', 'https://sync.example'],
    ['  https://sync.example/base//  ', 'https://sync.example/base'],
    ['\thttp://127.0.0.1:8080/\n', 'http://127.0.0.1:8080'],
    ['http://LOCALHOST:3000', 'http://LOCALHOST:3000'],
    ['http://[::1]:9000/', 'http://[::1]:9000'],
    ['http://sync.example', 'refused'],
    ['http://127.0.0.1.example', 'refused'],
    ['http://[::2]', 'refused'],
    ['ftp://127.0.0.1', 'refused'],
  ];
  for (const [stored, base] of cases) {
    assert.deepEqual(await readings(stored), { sync: base, images: base, purge: base }, stored);
  }
});
