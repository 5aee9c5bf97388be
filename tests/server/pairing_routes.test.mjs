// The pairing endpoints as a peer: the rules a client relies on without checking them itself.

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { afterEach, beforeEach, test } from 'node:test';
import { startTestServer } from './test_server.mjs';

const TOKEN = 'owner-token-0123456789-abcdefghijklmn';
const b64 = (bytes) => Buffer.from(bytes).toString('base64url');
const NOW = 1_700_000_000_000;

let server;
let clock;
beforeEach(async () => {
  clock = NOW;
  server = await startTestServer({ tokens: [TOKEN], now: () => clock });
});
afterEach(() => server.close());

async function call(method, path, body, headers = {}) {
  const response = await fetch(`${server.url}/api/pairing/${path}`, {
    method,
    headers: {
      Accept: 'application/json',
      ...(body ? { 'Content-Type': 'application/json' } : {}),
      ...headers,
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}
const owner = { Authorization: `Bearer ${TOKEN}` };

/** A session as the server sees it: opaque records, a joinAuth and its hash. */
function session() {
  const id = b64(randomBytes(32));
  const joinAuth = b64(randomBytes(32));
  const offer = {
    protocolVersion: 1,
    id,
    createdAt: NOW,
    expiresAt: NOW + 600_000,
    mac: b64(randomBytes(32)),
  };
  return {
    id,
    joinAuth,
    create: {
      id,
      offer,
      joinAuthHash: b64(createHash('sha256').update(Buffer.from(joinAuth, 'base64url')).digest()),
    },
    join: {
      join: { protocolVersion: 1, id, mac: b64(randomBytes(32)) },
      receiverToken: b64(randomBytes(32)),
      joinAuth,
    },
  };
}

test('create is idempotent for the same offer and refuses another under the same id', async () => {
  const one = session();
  const first = await call('POST', 'sessions', one.create, owner);
  assert.deepEqual(first, {
    status: 200,
    body: {
      protocolVersion: 1,
      id: one.id,
      status: 'waiting',
      expiresAt: NOW + 600_000,
      offer: one.create.offer,
    },
  });
  assert.deepEqual(await call('POST', 'sessions', one.create, owner), first);
  const changed = { ...one.create, offer: { ...one.create.offer, mac: b64(randomBytes(32)) } };
  assert.deepEqual((await call('POST', 'sessions', changed, owner)).body, {
    code: 'pairing_conflict',
  });
  assert.equal((await call('POST', 'sessions', one.create)).status, 401);
});

test('join checks the authorisation, once; the receiver status never shows the join', async () => {
  const one = session();
  await call('POST', 'sessions', one.create, owner);
  const wrong = { ...one.join, joinAuth: b64(randomBytes(32)) };
  assert.deepEqual(await call('POST', `sessions/${one.id}/join`, wrong), {
    status: 403,
    body: { code: 'pairing_unauthorized' },
  });
  assert.equal((await call('POST', `sessions/${one.id}/join`, one.join)).body.status, 'joined');
  assert.equal(
    (await call('POST', `sessions/${one.id}/join`, one.join)).body.code,
    'pairing_conflict',
  );
  const seen = await call('GET', `sessions/${one.id}`);
  assert.equal(seen.body.join, undefined);
  assert.deepEqual(
    (await call('GET', `sessions/${one.id}`, undefined, owner)).body.join,
    one.join.join,
  );
  assert.equal(
    (
      await call('GET', `sessions/${one.id}`, undefined, {
        Authorization: 'Bearer x'.padEnd(40, 'y'),
      })
    ).status,
    401,
  );
});

test('approve against the stored join MAC; receive, ack and cancel by the receiver token', async () => {
  const one = session();
  await call('POST', 'sessions', one.create, owner);
  await call('POST', `sessions/${one.id}/join`, one.join);
  const envelope = {
    protocolVersion: 1,
    nonce: b64(randomBytes(12)),
    ciphertext: b64(randomBytes(40)),
  };
  const receiver = { receiverToken: one.join.receiverToken };
  assert.equal(
    (
      await call(
        'POST',
        `sessions/${one.id}/approve`,
        { joinMac: b64(randomBytes(32)), envelope },
        owner,
      )
    ).body.code,
    'pairing_conflict',
  );
  assert.equal(
    (await call('POST', `sessions/${one.id}/approve`, { joinMac: one.join.join.mac, envelope }))
      .status,
    401,
  );
  assert.equal(
    (await call('POST', `sessions/${one.id}/receive`, receiver)).body.envelope,
    undefined,
  );
  const approved = await call(
    'POST',
    `sessions/${one.id}/approve`,
    { joinMac: one.join.join.mac, envelope },
    owner,
  );
  assert.deepEqual(Object.keys(approved.body), ['protocolVersion', 'id', 'status', 'expiresAt']);
  assert.equal(
    (await call('POST', `sessions/${one.id}/receive`, { receiverToken: b64(randomBytes(32)) }))
      .status,
    403,
  );
  assert.deepEqual(
    (await call('POST', `sessions/${one.id}/receive`, receiver)).body.envelope,
    envelope,
  );
  assert.equal((await call('POST', `sessions/${one.id}/ack`, receiver)).body.status, 'consumed');
  assert.equal((await call('POST', `sessions/${one.id}/ack`, receiver)).body.status, 'consumed');
  assert.equal((await call('POST', `sessions/${one.id}/cancel`, receiver)).body.status, 'consumed');

  const two = session();
  await call('POST', 'sessions', two.create, owner);
  assert.equal((await call('POST', `sessions/${two.id}/cancel`, {})).status, 403);
  assert.equal(
    (await call('POST', `sessions/${two.id}/cancel`, {}, owner)).body.status,
    'cancelled',
  );
  assert.deepEqual((await call('GET', `sessions/${two.id}`)).body, {
    protocolVersion: 1,
    id: two.id,
    status: 'cancelled',
    expiresAt: NOW + 600_000,
  });
});

test('past the expiry, by the server clock, every session call is 410', async () => {
  const one = session();
  await call('POST', 'sessions', one.create, owner);
  server.knobs.pairingClockOffsetMs = 600_000;
  assert.equal((await call('GET', 'capabilities')).body.serverTime, NOW + 600_000);
  for (const [method, path, body] of [
    ['GET', `sessions/${one.id}`],
    ['POST', `sessions/${one.id}/join`, one.join],
    ['POST', `sessions/${one.id}/cancel`, {}],
  ]) {
    assert.deepEqual(await call(method, path, body, owner), {
      status: 410,
      body: { code: 'pairing_expired' },
    });
  }
  assert.deepEqual((await call('GET', `sessions/${b64(randomBytes(32))}`)).body, {
    code: 'pairing_not_found',
  });
});

test('a page of another origin may call the pairing endpoints', async () => {
  const response = await fetch(`${server.url}/api/pairing/sessions`, {
    method: 'OPTIONS',
    headers: {
      Origin: 'tarnwick://localhost',
      'Access-Control-Request-Headers': 'authorization, content-type',
    },
  });
  assert.equal(response.status, 204);
  assert.match(response.headers.get('access-control-allow-headers'), /Authorization, Content-Type/);
  assert.match(response.headers.get('access-control-allow-methods'), /GET, POST/);
  const answer = await fetch(`${server.url}/api/pairing/capabilities`, {
    headers: { Origin: 'tarnwick://localhost' },
  });
  assert.equal(answer.headers.get('access-control-allow-origin'), 'tarnwick://localhost');
});
