// One whole pairing exchange (capabilities to ack, owner and receiver in this process) through
// the pairing modules, against the bare sum of the same requests and the same Web Crypto calls
// made directly, same run, over TLS loopback. The platform fetch must trust the server's
// certificate (NODE_EXTRA_CA_CERTS; run_exchange_bench.mjs sets it). Goal: within 1.5 x.

import { createPairingClient } from '../../web/src/pairing/pairing_client.js';
import {
  createPairingJoin,
  createPairingOffer,
  openPairingConfig,
  pairingJoinAuth,
  pairingJoinAuthHash,
  sealPairingConfig,
  verifyPairingJoin,
} from '../../web/src/pairing/pairing_session.js';
import {
  JOIN_AUTH_LABEL,
  JOIN_LABEL,
  LOCATOR_PREFIX,
  OFFER_LABEL,
  PAIRING_DOMAIN,
} from '../../web/src/pairing/pairing_constants.js';

const ECDH = { name: 'ECDH', namedCurve: 'P-256' };
const HMAC = { name: 'HMAC', hash: 'SHA-256' };
const encoder = new TextEncoder();
const b64 = (bytes) => Buffer.from(bytes).toString('base64url');
const random = (size) => crypto.getRandomValues(new Uint8Array(size));

/** The exchange through the client and the session module. */
async function moduleExchange(serverUrl, token, config) {
  const api = createPairingClient({ serverUrl });
  const { serverTime } = await api.capabilities();
  const owner = await createPairingOffer({
    serverUrl,
    deviceName: 'Windows 电脑',
    now: serverTime,
  });
  const id = owner.offer.id;
  await api.create(owner.offer, await pairingJoinAuthHash(owner.secret), token);
  const seen = await api.status(id);
  const receiver = await createPairingJoin({
    code: owner.code,
    offer: seen.offer,
    deviceName: 'Mac',
    serverUrl,
    now: serverTime,
  });
  await api.join(id, receiver.join, receiver.receiverToken, await pairingJoinAuth(receiver.secret));
  const joined = await api.status(id, token);
  await verifyPairingJoin(owner, joined.join);
  const envelope = await sealPairingConfig(owner, joined.join, config);
  await api.approve(id, joined.join.mac, envelope, token);
  const received = await api.receive(id, receiver.receiverToken);
  await openPairingConfig(receiver, received.envelope);
  await api.ack(id, receiver.receiverToken);
}

/**
 * The same requests and the same Web Crypto calls, made directly: each MAC with its own key
 * import, each verification of the offer and the join where the protocol repeats it (joining,
 * seeing the join, sealing, opening), without the modules' record checks and copies.
 */
async function bareExchange(serverUrl, token, config) {
  const base = `${serverUrl}/api/pairing/`;
  const call = async (path, body, bearer) => {
    const headers = { Accept: 'application/json' };
    if (body) headers['Content-Type'] = 'application/json';
    if (bearer) headers.Authorization = `Bearer ${bearer}`;
    const response = await fetch(base + path, {
      method: body ? 'POST' : 'GET',
      headers,
      body: body && JSON.stringify(body),
    });
    return response.json();
  };
  const bytesOf = (array) => encoder.encode(JSON.stringify(array));
  const sign = async (secret, array) => {
    const key = await crypto.subtle.importKey('raw', secret, HMAC, false, ['sign']);
    return b64(new Uint8Array(await crypto.subtle.sign('HMAC', key, bytesOf(array))));
  };
  const verify = async (secret, array, mac) => {
    const key = await crypto.subtle.importKey('raw', secret, HMAC, false, ['verify']);
    return crypto.subtle.verify('HMAC', key, Buffer.from(mac, 'base64url'), bytesOf(array));
  };
  const sessionId = async (secret) =>
    b64(
      new Uint8Array(
        await crypto.subtle.digest(
          'SHA-256',
          Buffer.concat([encoder.encode(LOCATOR_PREFIX), secret]),
        ),
      ),
    );
  const importPublic = (text) =>
    crypto.subtle.importKey('raw', Buffer.from(text, 'base64url'), ECDH, true, []);
  const keyPair = async () => {
    const pair = await crypto.subtle.generateKey(ECDH, false, ['deriveBits']);
    return { pair, raw: b64(new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey))) };
  };
  const sessionKey = async (privateKey, peerText, secret, binding) => {
    const bits = await crypto.subtle.deriveBits(
      { name: 'ECDH', public: await importPublic(peerText) },
      privateKey,
      256,
    );
    const material = await crypto.subtle.importKey('raw', bits, 'HKDF', false, ['deriveKey']);
    return crypto.subtle.deriveKey(
      { name: 'HKDF', hash: 'SHA-256', salt: secret, info: binding },
      material,
      { name: 'AES-GCM', length: 256 },
      false,
      ['encrypt', 'decrypt'],
    );
  };
  const offerInputOf = (offer) => [
    PAIRING_DOMAIN,
    OFFER_LABEL,
    ...Object.values(offer).slice(0, 8),
  ];
  const joinInputOf = (offer, join) => [
    PAIRING_DOMAIN,
    JOIN_LABEL,
    ...offerInputOf(offer),
    offer.mac,
    ...Object.values(join).slice(0, 5),
  ];
  const verifyOffer = async (offer, secret) => {
    await sessionId(secret);
    await importPublic(offer.publicKey);
    await verify(secret, offerInputOf(offer), offer.mac);
  };
  const verifyJoin = async (offer, join, secret) => {
    await verifyOffer(offer, secret);
    await importPublic(join.publicKey);
    await verify(secret, joinInputOf(offer, join), join.mac);
  };
  const joinAuthOf = async (secret) =>
    sign(secret, [PAIRING_DOMAIN, JOIN_AUTH_LABEL, await sessionId(secret)]);

  const { serverTime } = await call('capabilities');
  // Owner: secret, id, key pair, offer MAC, join authorisation hash.
  const secret = random(16);
  const ownerKeys = await keyPair();
  const id = await sessionId(secret);
  const offer = {
    protocolVersion: 1,
    id,
    createdAt: serverTime,
    expiresAt: serverTime + 600_000,
    serverUrl,
    deviceName: 'Windows 电脑',
    publicKey: ownerKeys.raw,
    nonce: b64(random(32)),
    mac: '',
  };
  offer.mac = await sign(secret, offerInputOf(offer));
  const joinAuthHash = b64(
    new Uint8Array(
      await crypto.subtle.digest('SHA-256', Buffer.from(await joinAuthOf(secret), 'base64url')),
    ),
  );
  await call('sessions', { id, offer, joinAuthHash }, token);
  // Receiver: reads and verifies the offer, joins.
  const seen = await call(`sessions/${id}`);
  await verifyOffer(seen.offer, secret);
  const receiverKeys = await keyPair();
  const join = {
    protocolVersion: 1,
    id,
    deviceName: 'Mac',
    publicKey: receiverKeys.raw,
    nonce: b64(random(32)),
    mac: '',
  };
  join.mac = await sign(secret, joinInputOf(offer, join));
  const receiverToken = b64(random(32));
  await call(`sessions/${id}/join`, { join, receiverToken, joinAuth: await joinAuthOf(secret) });
  // Owner: sees and verifies the join, verifies it again as it seals.
  const joined = await call(`sessions/${id}`, undefined, token);
  await verifyJoin(offer, joined.join, secret);
  await verifyJoin(offer, joined.join, secret);
  const binding = bytesOf([...joinInputOf(offer, join), join.mac]);
  const ownerKey = await sessionKey(ownerKeys.pair.privateKey, join.publicKey, secret, binding);
  const iv = random(12);
  const sealed = await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData: binding },
    ownerKey,
    encoder.encode(JSON.stringify(config)),
  );
  await call(
    `sessions/${id}/approve`,
    {
      joinMac: join.mac,
      envelope: { protocolVersion: 1, nonce: b64(iv), ciphertext: b64(new Uint8Array(sealed)) },
    },
    token,
  );
  // Receiver: receives, verifies its session again, opens, acknowledges.
  const received = await call(`sessions/${id}/receive`, { receiverToken });
  await verifyOffer(offer, secret);
  await verify(secret, joinInputOf(offer, join), join.mac);
  const receiverKey = await sessionKey(
    receiverKeys.pair.privateKey,
    offer.publicKey,
    secret,
    binding,
  );
  await crypto.subtle.decrypt(
    {
      name: 'AES-GCM',
      iv: Buffer.from(received.envelope.nonce, 'base64url'),
      additionalData: binding,
    },
    receiverKey,
    Buffer.from(received.envelope.ciphertext, 'base64url'),
  );
  await call(`sessions/${id}/ack`, { receiverToken });
}

/**
 * @param {{serverUrl: string, token: string, rounds?: number}} options
 * @returns {Promise<{rounds: number, moduleMs: number, bareMs: number, ratio: number}>}
 */
export async function runExchangeBench({ serverUrl, token, rounds = 200 }) {
  const config = {
    serverUrl,
    serverToken: token,
    vaultKey: 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8',
  };
  await moduleExchange(serverUrl, token, config);
  await bareExchange(serverUrl, token, config);
  // Alternating, so that a change of machine load falls on both paths.
  let moduleMs = 0;
  let bareMs = 0;
  for (let round = 0; round < rounds; round += 1) {
    let start = performance.now();
    await moduleExchange(serverUrl, token, config);
    moduleMs += performance.now() - start;
    start = performance.now();
    await bareExchange(serverUrl, token, config);
    bareMs += performance.now() - start;
  }
  return { rounds, moduleMs, bareMs, ratio: moduleMs / bareMs };
}
