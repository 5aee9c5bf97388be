// The test server as a peer: what every client test relies on without saying so.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { startTestServer } from './test_server.mjs';

let server;
beforeEach(async () => {
  server = await startTestServer({ tokens: ['right'] });
});
afterEach(() => server.close());

const VAULT = 'twv1.Yw3NKWbEM2aRElRIu7JbT_QS';
const IMAGE = '0f8fad5b-d9cb-469f-a165-70867728950e';
const auth = { Authorization: 'Bearer right' };

function op(fields = {}) {
  return {
    opId: 'op-1',
    noteId: 'n',
    baseRevision: 0,
    body: 'tw1.sealed',
    createdAt: 1,
    updatedAt: 2,
    deletedAt: null,
    pinned: false,
    ...fields,
  };
}

async function sync(operations = [], cursor = 0, headers = auth) {
  const response = await fetch(server.url + '/api/sync', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify({
      protocolVersion: 1,
      vaultId: VAULT,
      deviceId: 'device-a',
      cursor,
      operations,
    }),
  });
  return { status: response.status, body: await response.json() };
}

describe('CORS', () => {
  test('a preflight lists the three request headers by name', async () => {
    const response = await fetch(server.url + '/api/sync', {
      method: 'OPTIONS',
      headers: { Origin: 'tarnwick://localhost' },
    });
    assert.equal(response.status, 204);
    assert.equal(response.headers.get('access-control-allow-origin'), 'tarnwick://localhost');
    assert.equal(
      response.headers.get('access-control-allow-headers'),
      'Authorization, Content-Type, X-Tarnwick-Vault',
    );
  });

  test('errors carry the origin header too', async () => {
    for (const [path, init] of [
      ['/api/sync', { method: 'POST' }],
      ['/api/nothing', {}],
    ]) {
      const response = await fetch(server.url + path, {
        ...init,
        headers: { Origin: 'tarnwick://localhost' },
      });
      assert.ok(response.status >= 400);
      assert.equal(response.headers.get('access-control-allow-origin'), 'tarnwick://localhost');
    }
  });
});

describe('tokens', () => {
  test('a configured token is required', async () => {
    assert.equal((await sync([], 0, {})).status, 401);
    assert.equal((await sync([], 0, { Authorization: 'Bearer wrong' })).status, 401);
    assert.equal((await sync([], 0)).status, 200);
  });

  test('an open server accepts no header and an empty bearer token', async () => {
    const open = await startTestServer();
    try {
      for (const headers of [{}, { Authorization: 'Bearer ' }]) {
        const response = await fetch(open.url + `/api/attachments/${IMAGE}`, {
          headers: { ...headers, 'X-Tarnwick-Vault': VAULT },
        });
        assert.equal(response.status, 404);
      }
    } finally {
      await open.close();
    }
  });

  test('a token belongs to the first vault it used', async () => {
    await sync();
    const other = await fetch(server.url + '/api/sync', {
      method: 'POST',
      headers: auth,
      body: JSON.stringify({
        protocolVersion: 1,
        vaultId: 'twv1.other',
        deviceId: 'd',
        cursor: 0,
        operations: [],
      }),
    });
    assert.equal(other.status, 409);
    assert.equal((await other.json()).code, 'vault_key_mismatch');
  });
});

describe('POST /api/sync', () => {
  test('an operation id seen before is accepted again without being applied again', async () => {
    const first = await sync([op()]);
    const again = await sync([op({ body: 'tw1.different' })], first.body.cursor);
    assert.deepEqual([first.body.acceptedOpIds, again.body.acceptedOpIds], [['op-1'], ['op-1']]);
    assert.equal(server.vault(VAULT).notes.get('n').revision, 1);
    assert.equal(server.vault(VAULT).notes.get('n').body, 'tw1.sealed');
  });

  test('a stale base is a conflict carrying the operation as sent and the current note', async () => {
    await sync([op()]);
    await sync([op({ opId: 'op-2', baseRevision: 1, body: 'tw1.second' })]);
    const stale = op({ opId: 'op-3', baseRevision: 1, body: 'tw1.third' });
    const { body } = await sync([stale]);
    assert.deepEqual(body.acceptedOpIds, []);
    assert.equal(JSON.stringify(body.conflicts[0].clientOperation), JSON.stringify(stale));
    assert.equal(body.conflicts[0].serverNote.revision, 2);
  });

  test('an unknown note with a base above 0 is taken, or refused without a server note when strict', async () => {
    assert.deepEqual((await sync([op({ baseRevision: 4 })])).body.acceptedOpIds, ['op-1']);
    server.knobs.strictUnknownBase = true;
    const { body } = await sync([op({ opId: 'op-9', noteId: 'm', baseRevision: 4 })]);
    assert.deepEqual(body.conflicts, [
      { clientOperation: op({ opId: 'op-9', noteId: 'm', baseRevision: 4 }) },
    ]);
  });

  test('pages follow the cursor', async () => {
    await sync([1, 2, 3, 4, 5].map((index) => op({ opId: `op-${index}`, noteId: `n${index}` })));
    server.knobs.pageSize = 2;
    const pages = [];
    for (let cursor = 0, more = true; more;) {
      const { body } = await sync([], cursor);
      pages.push([body.changes.map((change) => change.id), body.hasMore]);
      cursor = body.cursor;
      more = body.hasMore;
    }
    assert.deepEqual(pages, [
      [['n1', 'n2'], true],
      [['n3', 'n4'], true],
      [['n5'], false],
    ]);
  });

  test('refuses a plaintext body, a base body and a wrong protocol version', async () => {
    assert.equal((await sync([op({ body: 'plain' })])).body.code, 'invalid_operation');
    assert.equal((await sync([op({ baseBody: 'x' })])).body.code, 'invalid_operation');
    const wrong = await fetch(server.url + '/api/sync', {
      method: 'POST',
      headers: auth,
      body: JSON.stringify({ protocolVersion: 2 }),
    });
    assert.equal((await wrong.json()).code, 'unsupported_protocol');
  });
});

describe('purge', () => {
  async function purge(entry) {
    const response = await fetch(server.url + '/api/notes/purge', {
      method: 'POST',
      headers: auth,
      body: JSON.stringify({
        protocolVersion: 1,
        vaultId: VAULT,
        deviceId: 'device-a',
        requestId: 'r',
        confirmDelete: true,
        notes: [entry],
      }),
    });
    return { status: response.status, body: await response.json() };
  }
  const entry = (fields = {}) => ({
    id: 'n',
    opId: 'purge-1',
    expectedRevision: 1,
    expectedDeletedAt: 5,
    emptyBody: 'tw1.empty',
    purgeProof: 'twp1.proof',
    ...fields,
  });

  test('a changed note is refused and nothing is applied; otherwise the receipt is the tombstone', async () => {
    await sync([op({ deletedAt: 5 })]);
    assert.equal((await purge(entry({ expectedRevision: 2 }))).status, 409);
    assert.equal(server.vault(VAULT).notes.get('n').purgedAt, undefined);
    const { status, body } = await purge(entry());
    assert.equal(status, 200);
    const [receipt] = body.notes;
    assert.deepEqual(
      [receipt.revision, receipt.body, receipt.opId, receipt.pinned],
      [2, 'tw1.empty', 'purge-1', false],
    );
    assert.equal(receipt.purgeProof, 'twp1.proof');
    // A later operation on the note is a conflict carrying the tombstone.
    const { body: later } = await sync([op({ opId: 'op-late', baseRevision: 2 })]);
    assert.equal(later.conflicts[0].serverNote.purgedAt, receipt.purgedAt);
  });

  test('capabilities answer the default, or the knob', async () => {
    const read = async () =>
      (await fetch(server.url + '/api/notes/capabilities', { headers: auth })).json();
    assert.deepEqual(await read(), { protocolVersion: 1, permanentDelete: true, maxNotes: 8 });
    server.knobs.capabilities = { protocolVersion: 2, permanentDelete: true };
    assert.deepEqual(await read(), { protocolVersion: 2, permanentDelete: true });
  });
});

describe('attachments', () => {
  const url = (id = IMAGE) => `${server.url}/api/attachments/${id}`;
  const headers = { ...auth, 'X-Tarnwick-Vault': VAULT };
  const envelope = Buffer.concat([Buffer.from('TWA1'), Buffer.alloc(40, 7)]);

  test('an envelope put is got back, per vault', async () => {
    assert.equal((await fetch(url(), { method: 'PUT', headers, body: envelope })).status, 204);
    const got = await fetch(url(), { headers });
    assert.equal(got.headers.get('content-type'), 'application/octet-stream');
    assert.deepEqual(Buffer.from(await got.arrayBuffer()), envelope);
  });

  test('refuses ids that are not lower-case UUIDs and bodies that are not envelopes', async () => {
    assert.equal(
      (await fetch(url(IMAGE.toUpperCase()), { method: 'PUT', headers, body: envelope })).status,
      400,
    );
    assert.equal(
      (await fetch(url(), { method: 'PUT', headers, body: envelope.subarray(0, 36) })).status,
      400,
    );
    assert.equal(
      (await fetch(url(), { method: 'PUT', headers, body: Buffer.alloc(50) })).status,
      400,
    );
  });

  test('a missing image is 404 without a body, or with {error, code} by knob', async () => {
    const missing = await fetch(url(), { headers });
    assert.deepEqual([missing.status, await missing.text()], [404, '']);
    server.knobs.missingAttachmentJson = true;
    assert.equal((await (await fetch(url(), { headers })).json()).code, 'attachment_not_found');
  });
});

test('a held answer is sent once released, with the change already applied', async () => {
  const held = server.hold({ path: '/api/sync' });
  const pending = sync([op()]);
  await held.arrival;
  assert.equal(server.vault(VAULT).notes.get('n').revision, 1);
  held.release();
  assert.equal((await pending).status, 200);
});

describe('relay', () => {
  const RELAY_VAULT = 'twv1.AAAAAAAAAAAAAAAAAAAAAAAA';
  const ID = '0f8fad5b-d9cb-469f-a165-70867728950e';
  const headers = { ...auth, 'X-Tarnwick-Vault': RELAY_VAULT };
  const descriptor = {
    id: ID,
    kind: 'transfer',
    byteLength: 8_388_609,
    chunkSize: 8_388_608,
    chunkCount: 2,
    encryptedMetadata: 'twtm1.AAAAAAAAAAAAAAAAAAAAAA.sealed',
  };
  const relay = (path, init = {}) =>
    fetch(`${server.url}/api/transfers${path}`, {
      ...init,
      headers: { ...headers, ...init.headers },
    });
  const create = (body = descriptor) =>
    relay('', {
      method: 'POST',
      body: JSON.stringify(body),
      headers: { 'Content-Type': 'application/json' },
    });
  const envelope = (length) => Buffer.concat([Buffer.from('TWT1'), Buffer.alloc(length - 4, 1)]);

  test('create and complete are idempotent; a chunk is kept only whole', async () => {
    assert.deepEqual((await (await create()).json()).item.uploadedChunks, []);
    assert.equal((await create({ ...descriptor, byteLength: 9_000_000 })).status, 409);
    for (const body of [envelope(32), envelope(34), Buffer.alloc(33)]) {
      assert.equal((await relay(`/${ID}/chunks/1`, { method: 'PUT', body })).status, 400);
    }
    assert.equal(
      (await relay(`/${ID}/chunks/2`, { method: 'PUT', body: envelope(33) })).status,
      400,
    );
    const put = await relay(`/${ID}/chunks/1`, { method: 'PUT', body: envelope(33) });
    assert.deepEqual((await put.json()).item.uploadedChunks, [1]);
    assert.deepEqual((await (await create()).json()).item.uploadedChunks, [1]);
    const early = await (await relay(`/${ID}/complete`, { method: 'POST', body: '{}' })).json();
    assert.equal(early.item.status, 'uploading');
    await relay(`/${ID}/chunks/0`, { method: 'PUT', body: envelope(8_388_640) });
    for (let i = 0; i < 2; i += 1) {
      const done = await (await relay(`/${ID}/complete`, { method: 'POST', body: '{}' })).json();
      assert.equal(done.item.status, 'ready');
      assert.ok(done.serverTime > 0);
    }
    const chunk = await relay(`/${ID}/chunks/1`);
    assert.deepEqual(
      [chunk.headers.get('content-length'), chunk.headers.get('access-control-expose-headers')],
      ['33', 'Retry-After, X-Tarnwick-SHA256'],
    );
    assert.match(chunk.headers.get('x-tarnwick-sha256'), /^[0-9a-f]{64}$/);
  });

  test('a deleted file is gone; another vault sees none of it', async () => {
    await create();
    assert.equal(
      (await relay(`/${ID}`, { headers: { 'X-Tarnwick-Vault': 'twv1.BBBBBBBBBBBBBBBBBBBBBBBB' } }))
        .status,
      404,
    );
    assert.equal((await relay(`/${ID}`, { method: 'DELETE' })).status, 204);
    const gone = await relay(`/${ID}`);
    assert.deepEqual([gone.status, (await gone.json()).code], [410, 'transfer_expired']);
    assert.equal((await relay(`/${ID}`, { headers: { 'X-Tarnwick-Vault': '' } })).status, 400);
  });
});
