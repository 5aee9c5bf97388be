// The relay's needs of the running app's web view: a cross-origin fetch to the relay with the
// bearer and vault headers passes the preflight and can read the two exposed answer headers, and
// Web Crypto's HKDF and AES-GCM seal a relay chunk to the bytes every other client makes.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createTransferClient } from '../../../web/src/relay/transfer_client.js';
import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { startTestServer } from '../../server/test_server.mjs';
import { sealFile, uploadSealed } from '../../web/relay/support/relay_fixture.mjs';
import { launchApp } from './support/app.mjs';

const TOKEN = 'relay-token';
// Key bytes 0..31; the chunk below was made apart from this code with node:crypto.
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const ID = '01234567-89ab-4cde-8f01-23456789abcd';
const KNOWN_CHUNK =
  '54575431000102030405060708090a0b4db6309934b328126ee8e72863e67360ec01526199d9c0590d554d5f3cab4f26068ee0eed1a883cb7a';

test(
  'the web view reaches the relay across origins and seals relay chunks',
  { timeout: 360_000 },
  async (t) => {
    const server = await startTestServer({ tokens: [TOKEN] });
    t.after(() => server.close());
    const config = { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY };
    const sealed = await sealFile(new Uint8Array(40).fill(9));
    await uploadSealed(createTransferClient({ config }).request, sealed);
    server.fault({ path: '/api/transfers/budget', status: 429, headers: { 'Retry-After': '120' } });

    const app = await launchApp();
    t.after(() => app.close());
    const seen = await app.session.executeAsyncScript(
      `const [base, token, vault, chunkPath, id, done] = arguments;
     (async () => {
       const init = {
         headers: { Authorization: 'Bearer ' + token, 'X-Tarnwick-Vault': vault },
         credentials: 'omit', cache: 'no-store', redirect: 'error',
       };
       const limited = await fetch(base + '/budget', init);
       const chunk = await fetch(base + chunkPath, init);
       const chunkBytes = new Uint8Array(await chunk.arrayBuffer());

       const enc = new TextEncoder();
       const raw = Uint8Array.from({ length: 32 }, (_, i) => i);
       const hkdf = await crypto.subtle.importKey('raw', raw, 'HKDF', false, ['deriveKey']);
       const key = await crypto.subtle.deriveKey(
         { name: 'HKDF', hash: 'SHA-256', salt: enc.encode(id), info: enc.encode('tarnwick.relay-file-key.v1') },
         hkdf, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
       const plain = enc.encode('Tarnwick relay 中转 ✓');
       const iv = Uint8Array.from({ length: 12 }, (_, i) => i);
       const additionalData = enc.encode('tarnwick.relay-part.v1:' + id + ':transfer:' + plain.length + ':8388608:1:0');
       const params = { name: 'AES-GCM', iv, additionalData, tagLength: 128 };
       const cipher = new Uint8Array(await crypto.subtle.encrypt(params, key, plain));
       const opened = new TextDecoder().decode(await crypto.subtle.decrypt(params, key, cipher));
       const hex = (bytes) => [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
       done({
         limited: [limited.status, limited.headers.get('retry-after')],
         chunk: [chunk.status, chunk.headers.get('x-tarnwick-sha256'), chunkBytes.length],
         sealed: '54575431' + hex(iv) + hex(cipher),
         opened,
       });
     })().catch((error) => done({ error: String(error) }));`,
      [
        `${server.url}/api/transfers`,
        TOKEN,
        await vaultIdForKey(KEY),
        `/${sealed.shape.id}/chunks/0`,
        ID,
      ],
    );
    assert.equal(seen.error, undefined);
    assert.deepEqual(seen.limited, [429, '120']);
    assert.equal(seen.chunk[0], 200);
    assert.match(seen.chunk[1], /^[0-9a-f]{64}$/);
    assert.equal(seen.chunk[2], 72);
    assert.equal(seen.sealed, KNOWN_CHUNK);
    assert.equal(seen.opened, 'Tarnwick relay 中转 ✓');

    const preflights = server.log.filter((entry) => entry.method === 'OPTIONS');
    assert.ok(preflights.length >= 1, 'the page asked before sending the headers');
    assert.match(String(preflights[0].headers['access-control-request-headers']), /authorization/i);
    const chunkGet = server.requestsTo(`/api/transfers/${sealed.shape.id}/chunks/0`, 'GET')[0];
    assert.equal(chunkGet.headers.origin, 'tarnwick://localhost');
    assert.equal(chunkGet.headers.cookie, undefined);
  },
);
