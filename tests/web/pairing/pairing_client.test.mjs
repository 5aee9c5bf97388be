// The pairing client against the loopback server in TLS mode. Node reads its extra trusted
// certificates only when it starts, so the cases run in a child process started with the test
// certificate in NODE_EXTRA_CA_CERTS.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, describe, mock, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { makeTestCertificate } from '../../server/test_certificate.mjs';
import { startTestServer } from '../../server/test_server.mjs';
import { createPairingClient } from '../../../web/src/pairing/pairing_client.js';
import { pairingErrorMessages } from '../../../web/src/pairing/pairing_errors.js';
import {
  createPairingJoin,
  createPairingOffer,
  openPairingConfig,
  pairingJoinAuth,
  pairingJoinAuthHash,
  sealPairingConfig,
  verifyPairingJoin,
} from '../../../web/src/pairing/pairing_session.js';

const CHILD_FLAG = 'TARNWICK_PAIRING_CLIENT_CHILD';
const TOKEN = 'owner-token-0123456789-abcdefghijklmn';

if (process.env[CHILD_FLAG] === undefined) {
  test('the client over TLS loopback, the test certificate trusted', async () => {
    const certificate = await makeTestCertificate();
    const env = { ...process.env, NODE_EXTRA_CA_CERTS: certificate.certPath, [CHILD_FLAG]: '1' };
    delete env.NODE_TEST_CONTEXT;
    const child = spawn(process.execPath, [fileURLToPath(import.meta.url)], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    const code = await new Promise((resolve) => child.on('close', resolve));
    assert.equal(code, 0, output);
  });
} else {
  runCases();
}

function failure(code) {
  return (error) =>
    error?.name === 'PairingError' &&
    error.code === code &&
    error.message === pairingErrorMessages[code];
}

function runCases() {
  let server;
  let client;
  const tls = {};

  before(async () => {
    // The trusted certificate is the one the parent made; its key lies beside it.
    const { readFile } = await import('node:fs/promises');
    const folder = process.env.NODE_EXTRA_CA_CERTS.replace(/cert\.pem$/, '');
    tls.key = await readFile(folder + 'key.pem');
    tls.cert = await readFile(folder + 'cert.pem');
    server = await startTestServer({ tokens: [TOKEN], tls });
    client = createPairingClient({ serverUrl: server.url });
  });
  after(() => server.close());

  /** An owner session created on the server and a receiver that has read its offer. */
  async function startSession() {
    const { serverTime } = await client.capabilities();
    const owner = await createPairingOffer({
      serverUrl: server.url,
      deviceName: 'Windows 电脑',
      now: serverTime,
    });
    await client.create(owner.offer, await pairingJoinAuthHash(owner.secret), TOKEN);
    const seen = await client.status(owner.offer.id);
    const receiver = await createPairingJoin({
      code: owner.code,
      offer: seen.offer,
      deviceName: '浏览器设备',
      serverUrl: server.url,
      now: serverTime,
    });
    return { owner, receiver, id: owner.offer.id };
  }

  const config = () => ({
    serverUrl: server.url,
    serverToken: TOKEN,
    vaultKey: 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8',
  });

  test('the whole exchange; the bearer only on the owner calls', async () => {
    const start = server.log.length;
    const { owner, receiver, id } = await startSession();
    const joined = await client.join(
      id,
      receiver.join,
      receiver.receiverToken,
      await pairingJoinAuth(receiver.secret),
    );
    assert.deepEqual(Object.keys(joined), ['protocolVersion', 'id', 'status', 'expiresAt']);
    assert.equal(joined.status, 'joined');
    const seen = await client.status(id, TOKEN);
    assert.equal(seen.status, 'joined');
    await verifyPairingJoin(owner, seen.join, { now: Date.now() });
    assert.equal((await client.receive(id, receiver.receiverToken)).envelope, undefined);
    const envelope = await sealPairingConfig(owner, seen.join, config(), { now: Date.now() });
    assert.equal((await client.approve(id, seen.join.mac, envelope, TOKEN)).status, 'approved');
    // A lost answer: the same approval again is accepted.
    assert.equal((await client.approve(id, seen.join.mac, envelope, TOKEN)).status, 'approved');
    const received = await client.receive(id, receiver.receiverToken);
    assert.deepEqual(
      await openPairingConfig(receiver, received.envelope, { now: Date.now() }),
      config(),
    );
    assert.equal((await client.ack(id, receiver.receiverToken)).status, 'consumed');
    assert.equal((await client.ack(id, receiver.receiverToken)).status, 'consumed');
    assert.equal((await client.status(id, TOKEN)).status, 'consumed');
    assert.equal((await client.cancel(id, { token: TOKEN })).status, 'consumed');

    const calls = server.log
      .slice(start)
      .map((entry) => [
        entry.method + ' ' + entry.path.replace(id, ':id'),
        entry.headers.authorization === `Bearer ${TOKEN}`,
        entry.headers.authorization !== undefined,
      ]);
    for (const [call, withToken, withHeader] of calls) assert.equal(withToken, withHeader, call);
    const owned = calls.filter(([, withToken]) => withToken).map(([call]) => call);
    assert.deepEqual(
      new Set(owned),
      new Set([
        'POST /api/pairing/sessions',
        'GET /api/pairing/sessions/:id',
        'POST /api/pairing/sessions/:id/approve',
        'POST /api/pairing/sessions/:id/cancel',
      ]),
    );
    for (const entry of server.log.slice(start)) {
      assert.equal(entry.headers.accept, 'application/json');
      if (entry.method === 'POST') assert.equal(entry.headers['content-type'], 'application/json');
    }
  });

  test('a wrong join authorisation is refused by the server', async () => {
    const { receiver, id } = await startSession();
    const wrong = receiver.receiverToken;
    await assert.rejects(
      client.join(id, receiver.join, receiver.receiverToken, wrong),
      failure('pairing_unauthorized'),
    );
    assert.equal(server.log.at(-1).status, 403);
    assert.equal((await client.status(id, TOKEN)).status, 'waiting');
  });

  test('cancel by either side', async () => {
    const first = await startSession();
    await client.join(
      first.id,
      first.receiver.join,
      first.receiver.receiverToken,
      await pairingJoinAuth(first.receiver.secret),
    );
    assert.equal(
      (await client.cancel(first.id, { receiverToken: first.receiver.receiverToken })).status,
      'cancelled',
    );
    const second = await startSession();
    assert.equal((await client.cancel(second.id, { token: TOKEN })).status, 'cancelled');
    assert.equal(JSON.parse(server.log.at(-1).text).receiverToken, undefined);
    assert.equal((await client.status(second.id)).status, 'cancelled');
  });

  const capabilitiesText = (extra = '') =>
    `{"protocolVersion":1,"pairing":true,"ttlMs":600000,"serverTime":1${extra}}`;
  const padded = (size) => {
    const bare = capabilitiesText(',"pad":""');
    return capabilitiesText(`,"pad":"${'x'.repeat(size - bare.length)}"`);
  };
  const json = { 'Content-Type': 'application/json; charset=utf-8' };
  const html = { 'Content-Type': 'text/html' };

  test('answers the client refuses, each with its code', async () => {
    assert.equal(padded(24_576).length, 24_576);
    const cases = [
      ['24,576 bytes', { status: 200, body: padded(24_576), headers: json }, null],
      ['24,577 bytes', { status: 200, body: padded(24_577), headers: json }, 'pairing_invalid'],
      [
        'Content-Length 024',
        {
          status: 200,
          body: '{"protocolVersion":1,"a":1}'.slice(0, 24),
          headers: json,
          contentLength: '024',
        },
        'pairing_invalid',
      ],
      ['html 200', { status: 200, body: '<p>hi</p>', headers: html }, 'pairing_unavailable'],
      ['html 429', { status: 429, body: '<p>slow</p>', headers: html }, 'pairing_rate_limited'],
      ['html 401', { status: 401, body: '<p>no</p>', headers: html }, 'pairing_unauthorized'],
      [
        'json 404 code',
        { status: 404, body: '{"code":"pairing_not_found"}', headers: json },
        'pairing_not_found',
      ],
      [
        'json 500 unknown code',
        { status: 500, body: '{"code":"nope"}', headers: json },
        'pairing_invalid',
      ],
      ['json 410', { status: 410, body: '{}', headers: json }, 'pairing_expired'],
      ['json 503', { status: 503, body: '{}', headers: json }, 'pairing_unavailable'],
      [
        'not JSON with 200',
        { status: 200, body: '{"protocolVersion":', headers: json },
        'pairing_unavailable',
      ],
      [
        'not UTF-8 with 200',
        { status: 200, body: Buffer.from([0x7b, 0xff, 0x7d]), headers: json },
        'pairing_unavailable',
      ],
      [
        'ttl 300,000',
        {
          status: 200,
          body: '{"protocolVersion":1,"pairing":true,"ttlMs":300000,"serverTime":1}',
          headers: json,
        },
        'pairing_unavailable',
      ],
      [
        'protocol 2',
        {
          status: 200,
          body: '{"protocolVersion":2,"pairing":true,"ttlMs":600000,"serverTime":1}',
          headers: json,
        },
        'pairing_unavailable',
      ],
      [
        'redirect',
        { status: 302, body: '', headers: { Location: server.url + '/api/pairing/capabilities' } },
        'pairing_network',
      ],
      ['connection cut mid-body', { drop: true }, 'pairing_network'],
    ];
    for (const [name, fault, code] of cases) {
      server.fault({ path: '/api/pairing/capabilities', ...fault });
      const outcome = client.capabilities();
      if (code === null) assert.equal((await outcome).pairing, true, name);
      else await assert.rejects(outcome, failure(code), name);
    }
    server.knobs.pairingCapabilities = { pairing: false };
    try {
      assert.equal((await client.capabilities()).pairing, false);
    } finally {
      server.knobs.pairingCapabilities = null;
    }
  });

  test('session answers that do not fit the request', async () => {
    const { owner, receiver, id } = await startSession();
    const rewrite = (change) => (reply) => ({ ...reply, body: change(reply.body) });
    const sessionPath = `/api/pairing/sessions/${id}`;
    const cases = [
      [
        'another id',
        sessionPath,
        rewrite((body) => ({ ...body, id: receiver.receiverToken })),
        () => client.status(id),
      ],
      [
        'unknown status',
        sessionPath,
        rewrite((body) => ({ ...body, status: 'done' })),
        () => client.status(id),
      ],
      [
        'offer expiry differs',
        sessionPath,
        rewrite((body) => ({ ...body, expiresAt: body.expiresAt + 1 })),
        () => client.status(id),
      ],
      [
        'status without offer',
        sessionPath,
        rewrite(({ offer, ...body }) => body),
        () => client.status(id),
      ],
      [
        'receiver status with a join',
        sessionPath,
        rewrite((body) => ({ ...body, status: 'joined', join: receiver.join })),
        () => client.status(id),
      ],
      [
        'ack answering approved',
        sessionPath + '/ack',
        () => ({
          status: 200,
          body: { protocolVersion: 1, id, status: 'approved', expiresAt: owner.offer.expiresAt },
        }),
        () => client.ack(id, receiver.receiverToken),
      ],
    ];
    for (const [name, path, change, call] of cases) {
      server.fault({ path, rewrite: change });
      await assert.rejects(call(), failure('pairing_invalid'), name);
    }
    server.fault({
      path: sessionPath,
      rewrite: rewrite((body) => ({
        ...body,
        offer: { ...body.offer, serverUrl: 'https://other.example' },
      })),
    });
    await assert.rejects(client.status(id), failure('pairing_server_mismatch'));
    await assert.rejects(client.status(owner.offer.nonce), failure('pairing_not_found'));
  });

  test('values are checked before anything is sent', async () => {
    const { owner, receiver, id } = await startSession();
    const before = server.log.length;
    const calls = [
      () => client.create(owner.offer, 'short', TOKEN),
      () => client.create(owner.offer, owner.offer.nonce, 'x'.repeat(31)),
      () => client.create({ ...owner.offer, extra: 1 }, owner.offer.nonce, TOKEN),
      () => client.status(id, 'with space 0123456789abcdefghijklmnop'),
      () => client.status(id + 'A'),
      () =>
        client.join(
          id,
          { ...receiver.join, mac: 'x' },
          receiver.receiverToken,
          receiver.receiverToken,
        ),
      () =>
        client.approve(
          id,
          receiver.join.mac,
          { protocolVersion: 1, nonce: 'AAAA', ciphertext: 'AAAA' },
          TOKEN,
        ),
      () => client.receive(id, receiver.receiverToken + '='),
    ];
    for (const call of calls) await assert.rejects(call(), failure('pairing_invalid'));
    assert.equal(server.log.length, before);
  });

  test('a certificate nobody trusts is a network failure', async () => {
    const stranger = await makeTestCertificate();
    const other = await startTestServer({
      tokens: [TOKEN],
      tls: { key: stranger.key, cert: stranger.cert },
    });
    try {
      await assert.rejects(
        createPairingClient({ serverUrl: other.url }).capabilities(),
        failure('pairing_network'),
      );
      assert.equal(other.log.length, 0);
    } finally {
      await other.close();
    }
  });

  test('closing during a request cancels it and its answer is never read', async () => {
    const controller = new AbortController();
    const cancelling = createPairingClient({ serverUrl: server.url, signal: controller.signal });
    const held = server.hold({ path: '/api/pairing/capabilities' });
    const outcome = cancelling.capabilities();
    await held.arrival;
    controller.abort();
    await assert.rejects(outcome, failure('pairing_cancelled'));
    held.release();
    await assert.rejects(cancelling.capabilities(), failure('pairing_cancelled'));
  });

  describe('what only a fetch of our own can show', () => {
    const answerOf = (init = {}) => ({
      status: 200,
      redirected: false,
      url: '',
      headers: new Headers({ 'Content-Type': 'application/json' }),
      body: new Response(capabilitiesText()).body,
      ...init,
    });
    const through = (fetchImpl) =>
      createPairingClient({ serverUrl: 'https://127.0.0.1:9', fetchImpl });

    test('a 3xx, a redirected answer or another address is refused', async () => {
      for (const init of [
        { status: 301 },
        { redirected: true },
        { url: 'https://127.0.0.1:9/elsewhere' },
        { status: 'x' },
      ]) {
        await assert.rejects(
          through(async () => answerOf(init)).capabilities(),
          failure('pairing_unavailable'),
          JSON.stringify(init),
        );
      }
      assert.equal(
        (
          await through(async () =>
            answerOf({ url: 'https://127.0.0.1:9/api/pairing/capabilities' }),
          ).capabilities()
        ).ttlMs,
        600_000,
      );
    });

    test('the options sent', async () => {
      let seen;
      await through(async (url, init) => {
        seen = { url, ...init };
        return answerOf();
      }).capabilities();
      assert.equal(seen.url, 'https://127.0.0.1:9/api/pairing/capabilities');
      assert.deepEqual(
        [seen.method, seen.credentials, seen.cache, seen.redirect, seen.referrer, seen.body],
        ['GET', 'omit', 'no-store', 'error', '', undefined],
      );
    });

    test('no answer, or a body that never ends, within 12 s is a network failure', async () => {
      mock.timers.enable({ apis: ['setTimeout'] });
      try {
        const never = (url, init) =>
          new Promise((_, reject) =>
            init.signal.addEventListener('abort', () =>
              reject(new DOMException('gone', 'AbortError')),
            ),
          );
        const stalled = async () =>
          answerOf({
            body: new ReadableStream({
              start(controller) {
                controller.enqueue(new TextEncoder().encode('{'));
              },
            }),
          });
        for (const fetchImpl of [never, stalled]) {
          const outcome = through(fetchImpl).capabilities();
          await new Promise((resolve) => setImmediate(resolve));
          mock.timers.tick(11_999);
          await new Promise((resolve) => setImmediate(resolve));
          let settled = false;
          outcome.then(
            () => (settled = true),
            () => (settled = true),
          );
          await new Promise((resolve) => setImmediate(resolve));
          assert.equal(settled, false);
          mock.timers.tick(1);
          await assert.rejects(outcome, failure('pairing_network'));
        }
      } finally {
        mock.timers.reset();
      }
    });

    test('a body whose read fails is a network failure, whatever the status', async () => {
      for (const status of [200, 429, 500]) {
        const failing = async () =>
          answerOf({
            status,
            body: new ReadableStream({
              start(controller) {
                controller.enqueue(new TextEncoder().encode('{"protocolVersion":'));
              },
              pull(controller) {
                controller.error(new TypeError('network connection lost'));
              },
            }),
          });
        await assert.rejects(
          through(failing).capabilities(),
          failure('pairing_network'),
          String(status),
        );
      }
    });

    test('a client needs a fetch function and a real signal', () => {
      assert.throws(
        () => createPairingClient({ serverUrl: 'https://127.0.0.1:9', fetchImpl: 'x' }),
        failure('pairing_invalid'),
      );
      assert.throws(
        () => createPairingClient({ serverUrl: 'https://127.0.0.1:9', signal: {} }),
        failure('pairing_invalid'),
      );
      assert.throws(
        () => createPairingClient({ serverUrl: 'http://127.0.0.1:9' }),
        (error) => error.code === 'pairing_invalid',
      );
    });
  });
}
