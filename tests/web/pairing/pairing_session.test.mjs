import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';

import { pairingBase64 } from '../../../web/src/pairing/pairing_config.js';
import { formatPairingCode } from '../../../web/src/pairing/pairing_code.js';
import {
  PAIRING_DOMAIN,
  JOIN_LABEL,
  OFFER_LABEL,
} from '../../../web/src/pairing/pairing_constants.js';
import {
  PAIRING_TTL_MS,
  createPairingJoin,
  createPairingOffer,
  openPairingConfig,
  pairingJoinAuth,
  pairingJoinAuthHash,
  sealPairingConfig,
  validatePairingOffer,
  verifyPairingJoin,
  verifyPairingOffer,
} from '../../../web/src/pairing/pairing_session.js';
import { CONFIG, SERVER, pairingFailure } from './support.mjs';

const KNOWN = JSON.parse(readFileSync(new URL('./fixtures/known_answers.json', import.meta.url)));
const KNOWN_SECRET = Uint8Array.from(Buffer.from(KNOWN.secretHex, 'hex'));
const NOW = 1_700_000_000_000;
const ECDH = { name: 'ECDH', namedCurve: 'P-256' };

async function pair({ now = NOW } = {}) {
  const owner = await createPairingOffer({ serverUrl: SERVER, deviceName: 'Windows 电脑', now });
  const receiver = await createPairingJoin({
    code: owner.code,
    offer: structuredClone(owner.offer),
    deviceName: '浏览器设备',
    serverUrl: SERVER,
    now,
  });
  return { owner, receiver };
}

const utf8 = (text) => new TextEncoder().encode(text);
const bindingBytes = (offer, join) =>
  utf8(
    JSON.stringify([
      PAIRING_DOMAIN,
      JOIN_LABEL,
      PAIRING_DOMAIN,
      OFFER_LABEL,
      ...[
        'protocolVersion',
        'id',
        'createdAt',
        'expiresAt',
        'serverUrl',
        'deviceName',
        'publicKey',
        'nonce',
      ].map((key) => offer[key]),
      offer.mac,
      ...['protocolVersion', 'id', 'deviceName', 'publicKey', 'nonce', 'mac'].map(
        (key) => join[key],
      ),
    ]),
  );

/** Seals any bytes the way the owner does, written here from the protocol, not from the module. */
async function sealBytes(owner, join, plain) {
  const peer = await crypto.subtle.importKey(
    'raw',
    Buffer.from(join.publicKey, 'base64url'),
    ECDH,
    true,
    [],
  );
  const bits = await crypto.subtle.deriveBits(
    { name: 'ECDH', public: peer },
    owner.privateKey,
    256,
  );
  const material = await crypto.subtle.importKey('raw', bits, 'HKDF', false, ['deriveKey']);
  const binding = bindingBytes(owner.offer, join);
  const key = await crypto.subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: owner.secret, info: binding },
    material,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt'],
  );
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const sealed = await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData: binding },
    key,
    plain,
  );
  return {
    protocolVersion: 1,
    nonce: pairingBase64(iv),
    ciphertext: pairingBase64(new Uint8Array(sealed)),
  };
}

describe('known answers', () => {
  test('join authorisation and its hash', async () => {
    assert.equal(await pairingJoinAuth(KNOWN_SECRET), KNOWN.joinAuth);
    assert.equal(await pairingJoinAuthHash(KNOWN_SECRET), KNOWN.joinAuthHash);
  });

  test('a fixed offer and join verify, and the fixed envelope opens', async () => {
    await verifyPairingOffer(KNOWN.offer, KNOWN_SECRET, { now: KNOWN.offer.createdAt });
    const ownerKey = await crypto.subtle.importKey('jwk', KNOWN.ownerKey, ECDH, false, [
      'deriveBits',
    ]);
    const receiverKey = await crypto.subtle.importKey('jwk', KNOWN.receiverKey, ECDH, false, [
      'deriveBits',
    ]);
    const owner = {
      role: 'owner',
      secret: KNOWN_SECRET,
      privateKey: ownerKey,
      offer: KNOWN.offer,
      code: formatPairingCode(KNOWN_SECRET),
    };
    await verifyPairingJoin(owner, KNOWN.join, { now: KNOWN.offer.createdAt });
    const receiver = {
      role: 'receiver',
      secret: KNOWN_SECRET,
      privateKey: receiverKey,
      offer: KNOWN.offer,
      join: KNOWN.join,
      receiverToken: KNOWN.offer.nonce,
    };
    assert.deepEqual(
      await openPairingConfig(receiver, KNOWN.envelope, { now: KNOWN.offer.createdAt }),
      KNOWN.config,
    );
    // The envelope written from the protocol by hand opens the same way.
    const handmade = await sealBytes(owner, KNOWN.join, utf8(JSON.stringify(KNOWN.config)));
    assert.deepEqual(await openPairingConfig(receiver, handmade, { now: NOW }), KNOWN.config);
  });
});

describe('offer', () => {
  test('has exactly its nine keys and round-trips', async () => {
    const { owner, receiver } = await pair();
    assert.deepEqual(Object.keys(owner.offer), [
      'protocolVersion',
      'id',
      'createdAt',
      'expiresAt',
      'serverUrl',
      'deviceName',
      'publicKey',
      'nonce',
      'mac',
    ]);
    assert.equal(owner.offer.expiresAt - owner.offer.createdAt, PAIRING_TTL_MS);
    assert.equal(Buffer.from(owner.offer.publicKey, 'base64url')[0], 4);
    assert.deepEqual(Object.keys(receiver.join), [
      'protocolVersion',
      'id',
      'deviceName',
      'publicKey',
      'nonce',
      'mac',
    ]);
    assert.notEqual(receiver.offer, owner.offer);
    assert.deepEqual(receiver.offer, owner.offer);
  });

  test('clock lead and expiry', async () => {
    const { owner } = await pair();
    const check = (now) => validatePairingOffer(owner.offer, { serverUrl: SERVER, now });
    check(NOW - 60_000);
    assert.throws(() => check(NOW - 60_001), pairingFailure('pairing_invalid'));
    check(NOW + PAIRING_TTL_MS - 1);
    assert.throws(
      () => check(NOW + PAIRING_TTL_MS),
      pairingFailure('pairing_expired', '连接码已过期，请在原设备重新生成。'),
    );
  });

  test('malformed offers', async () => {
    const { owner } = await pair();
    const cases = [
      [{ extra: 1 }, 'pairing_invalid'],
      [{ protocolVersion: '1' }, 'pairing_invalid'],
      [{ expiresAt: NOW + PAIRING_TTL_MS + 1 }, 'pairing_invalid'],
      [{ createdAt: NOW + 0.5 }, 'pairing_invalid'],
      [{ nonce: owner.offer.nonce + 'A' }, 'pairing_invalid'],
      [{ publicKey: owner.offer.publicKey.slice(0, 86) }, 'pairing_invalid'],
      [{ deviceName: ' 电脑' }, 'pairing_invalid'],
      [{ deviceName: '电脑\t' }, 'pairing_invalid'],
      [{ deviceName: 'a\u202eb' }, 'pairing_invalid'],
      [{ deviceName: 'x'.repeat(65) }, 'pairing_invalid'],
      [{ serverUrl: 'https://sync.example/' }, 'pairing_server_mismatch'],
      [{ serverUrl: 'https://other.example' }, 'pairing_server_mismatch'],
      [{ serverUrl: 'http://sync.example' }, 'pairing_invalid'],
    ];
    for (const [change, code] of cases) {
      assert.throws(
        () => validatePairingOffer({ ...owner.offer, ...change }, { serverUrl: SERVER, now: NOW }),
        pairingFailure(code),
        JSON.stringify(change),
      );
    }
    const missing = { ...owner.offer };
    delete missing.mac;
    assert.throws(
      () => validatePairingOffer(missing, { now: NOW }),
      pairingFailure('pairing_invalid'),
    );
    validatePairingOffer({ ...owner.offer, deviceName: 'x'.repeat(64) }, { now: NOW });
  });

  test('a change after the MAC, or another code, fails authentication', async () => {
    const { owner } = await pair();
    const other = await createPairingOffer({ serverUrl: SERVER, deviceName: 'Mac', now: NOW });
    for (const [offer, secret] of [
      [{ ...owner.offer, deviceName: 'Mac' }, owner.secret],
      [{ ...owner.offer, createdAt: NOW + 1, expiresAt: NOW + 1 + PAIRING_TTL_MS }, owner.secret],
      [{ ...owner.offer, nonce: other.offer.nonce }, owner.secret],
      [owner.offer, other.secret],
    ]) {
      await assert.rejects(
        verifyPairingOffer(offer, secret, { now: NOW }),
        pairingFailure('pairing_auth_failed'),
      );
    }
  });

  test('a compressed or off-curve public key is refused', async () => {
    const { owner } = await pair();
    const raw = Buffer.from(owner.offer.publicKey, 'base64url');
    const compressed = Buffer.from(raw);
    compressed[0] = 0x02;
    const offCurve = Buffer.from(raw);
    offCurve[64] ^= 1;
    for (const key of [compressed, offCurve]) {
      await assert.rejects(
        verifyPairingOffer({ ...owner.offer, publicKey: key.toString('base64url') }, owner.secret, {
          now: NOW,
        }),
        pairingFailure('pairing_invalid'),
      );
    }
  });
});

describe('join', () => {
  test('the owner verifies the join; changes and repeats are caught', async () => {
    const { owner, receiver } = await pair();
    await verifyPairingJoin(owner, receiver.join, { now: NOW });
    const cases = [
      [{ deviceName: 'Mac' }, 'pairing_auth_failed'],
      [{ nonce: owner.offer.nonce }, 'pairing_invalid'],
      [{ publicKey: owner.offer.publicKey }, 'pairing_invalid'],
      [{ protocolVersion: '1' }, 'pairing_invalid'],
      [{ id: receiver.join.nonce }, 'pairing_invalid'],
      [{ more: true }, 'pairing_invalid'],
    ];
    for (const [change, code] of cases) {
      await assert.rejects(
        verifyPairingJoin(owner, { ...receiver.join, ...change }, { now: NOW }),
        pairingFailure(code),
        JSON.stringify(change),
      );
    }
    await assert.rejects(
      verifyPairingJoin(receiver, receiver.join, { now: NOW }),
      pairingFailure('pairing_invalid'),
    );
    await assert.rejects(
      verifyPairingJoin(owner, receiver.join, { now: NOW + PAIRING_TTL_MS }),
      pairingFailure('pairing_expired'),
    );
  });

  test('joining refuses an offer for another server', async () => {
    const { owner } = await pair();
    await assert.rejects(
      createPairingJoin({
        code: owner.code,
        offer: owner.offer,
        deviceName: 'Mac',
        serverUrl: 'https://other.example',
        now: NOW,
      }),
      pairingFailure('pairing_server_mismatch'),
    );
  });
});

describe('sealing', () => {
  test('two seals differ and both open to the configuration', async () => {
    const { owner, receiver } = await pair();
    const first = await sealPairingConfig(owner, receiver.join, CONFIG, { now: NOW });
    const second = await sealPairingConfig(owner, receiver.join, CONFIG, { now: NOW });
    assert.deepEqual(Object.keys(first), ['protocolVersion', 'nonce', 'ciphertext']);
    assert.notDeepEqual(first, second);
    assert.deepEqual(await openPairingConfig(receiver, first, { now: NOW }), CONFIG);
    assert.deepEqual(await openPairingConfig(receiver, second, { now: NOW }), CONFIG);
  });

  test('another session cannot open the envelope', async () => {
    const one = await pair();
    const two = await pair();
    const envelope = await sealPairingConfig(one.owner, one.receiver.join, CONFIG, { now: NOW });
    await assert.rejects(
      openPairingConfig(two.receiver, envelope, { now: NOW }),
      pairingFailure('pairing_auth_failed', '配对校验失败，原笔记和配置没有改变。'),
    );
    const flipped = Buffer.from(envelope.ciphertext, 'base64url');
    flipped[0] ^= 1;
    await assert.rejects(
      openPairingConfig(
        one.receiver,
        { ...envelope, ciphertext: flipped.toString('base64url') },
        { now: NOW },
      ),
      pairingFailure('pairing_auth_failed'),
    );
  });

  test('contents the owner never sends are refused after opening', async () => {
    const { owner, receiver } = await pair();
    const cases = [
      utf8(JSON.stringify({ ...CONFIG, serverToken: 'x'.repeat(4096 - 110) })),
      utf8(JSON.stringify({ ...CONFIG, extra: 1 })),
      utf8(JSON.stringify({ ...CONFIG, serverUrl: 'https://other.example' })),
      Uint8Array.of(0xff, 0xfe),
      utf8('not json'),
    ];
    const tooLong = utf8(
      JSON.stringify({ ...CONFIG, serverToken: 'x'.repeat(4096) }).slice(0, 4097),
    );
    assert.equal(tooLong.length, 4097);
    cases.push(tooLong);
    for (const plain of cases) {
      const envelope = await sealBytes(owner, receiver.join, plain);
      await assert.rejects(
        openPairingConfig(receiver, envelope, { now: NOW }),
        pairingFailure('pairing_auth_failed'),
      );
    }
    // Exactly 4,096 bytes of a valid configuration would still be read.
    const padded = JSON.stringify(CONFIG).replace(
      '{',
      '{' + ' '.repeat(4096 - JSON.stringify(CONFIG).length),
    );
    assert.equal(utf8(padded).length, 4096);
    const envelope = await sealBytes(owner, receiver.join, utf8(padded));
    assert.deepEqual(await openPairingConfig(receiver, envelope, { now: NOW }), CONFIG);
  });

  test('malformed envelopes are refused before decryption', async () => {
    const { owner, receiver } = await pair();
    const envelope = await sealPairingConfig(owner, receiver.join, CONFIG, { now: NOW });
    for (const change of [
      { ciphertext: pairingBase64(new Uint8Array(15)) },
      { ciphertext: 'A'.repeat(16_385) },
      { nonce: pairingBase64(new Uint8Array(16)) },
      { protocolVersion: 2 },
      { extra: '' },
    ]) {
      await assert.rejects(
        openPairingConfig(receiver, { ...envelope, ...change }, { now: NOW }),
        pairingFailure('pairing_invalid'),
        JSON.stringify(change).slice(0, 60),
      );
    }
    await assert.rejects(
      openPairingConfig(owner, envelope, { now: NOW }),
      pairingFailure('pairing_invalid'),
    );
  });

  test("the owner's configuration is checked before anything is sealed", async () => {
    const { owner, receiver } = await pair();
    for (const config of [
      { ...CONFIG, serverToken: 'x'.repeat(31) },
      { ...CONFIG, serverToken: 'x'.repeat(31) + ' ' },
      { ...CONFIG, vaultKey: CONFIG.vaultKey + ' ' },
      { ...CONFIG, vaultKey: CONFIG.vaultKey.slice(0, -1) + '9' },
      { ...CONFIG, serverUrl: 'https://other.example' },
    ]) {
      await assert.rejects(
        sealPairingConfig(owner, receiver.join, config, { now: NOW }),
        pairingFailure('pairing_invalid_config', '原设备的同步配置不完整，未更换任何配置。'),
      );
    }
  });
});
