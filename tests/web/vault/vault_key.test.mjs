import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  base64ToBytes,
  base64UrlToBytes,
  bytesToBase64,
  bytesToBase64Url,
} from '../../../web/src/vault/base64.js';
import { SyncEncryptionError } from '../../../web/src/vault/sync_encryption_error.js';
import {
  generateVaultKey,
  normalizeVaultKey,
  vaultIdForKey,
} from '../../../web/src/vault/vault_key.js';

const ZERO_BODY = 'A'.repeat(43);
const COUNTING_BODY = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8'; // bytes 0..31

const PREFIX_MESSAGE = '加密密钥必须以 twk1. 或 qxk1. 开头';
const FORMAT_MESSAGE = '加密密钥格式不正确';
const LENGTH_MESSAGE = '加密密钥长度不正确';

function keyFailure(message) {
  return (error) =>
    error instanceof SyncEncryptionError &&
    error.name === 'SyncEncryptionError' &&
    error.code === 'invalid_key' &&
    error.message === message;
}

describe('normalizeVaultKey', () => {
  test('accepts both prefixes and answers the trimmed text as given', () => {
    assert.equal(normalizeVaultKey(`twk1.${COUNTING_BODY}`), `twk1.${COUNTING_BODY}`);
    assert.equal(normalizeVaultKey(` \n\ttwk1.${COUNTING_BODY}\r\n `), `twk1.${COUNTING_BODY}`);
    assert.equal(normalizeVaultKey(`qxk1.${COUNTING_BODY}`), `qxk1.${COUNTING_BODY}`);
    // Spare low bits of the last character are not checked.
    assert.equal(normalizeVaultKey(`twk1.${'A'.repeat(42)}B`), `twk1.${'A'.repeat(42)}B`);
  });

  test('refuses, by prefix, format and length', () => {
    const cases = [
      [`TWK1.${COUNTING_BODY}`, PREFIX_MESSAGE],
      [`twv1.${COUNTING_BODY}`, PREFIX_MESSAGE],
      [COUNTING_BODY, PREFIX_MESSAGE],
      ['', PREFIX_MESSAGE],
      [null, PREFIX_MESSAGE],
      [`twk1.${COUNTING_BODY.slice(0, 20)} ${COUNTING_BODY.slice(21)}`, FORMAT_MESSAGE],
      [`twk1.${'A'.repeat(41)}`, FORMAT_MESSAGE],
      [`twk1.${COUNTING_BODY}=`, FORMAT_MESSAGE],
      [`twk1.${COUNTING_BODY.slice(0, 42)}+`, FORMAT_MESSAGE],
      ['twk1.', FORMAT_MESSAGE],
      [`twk1.${'A'.repeat(42)}`, LENGTH_MESSAGE],
      [`twk1.${'A'.repeat(44)}`, LENGTH_MESSAGE],
      [`qxk1.${'A'.repeat(40)}`, LENGTH_MESSAGE],
    ];
    for (const [text, message] of cases) {
      assert.throws(() => normalizeVaultKey(text), keyFailure(message), String(text));
    }
  });
});

describe('vaultIdForKey', () => {
  test('known answers, the same under the older prefix', async () => {
    assert.equal(await vaultIdForKey(`twk1.${ZERO_BODY}`), 'twv1.Zmh6rfhivXdsj8GLjp-OIAiX');
    assert.equal(await vaultIdForKey(`qxk1.${ZERO_BODY}`), 'twv1.Zmh6rfhivXdsj8GLjp-OIAiX');
    assert.equal(await vaultIdForKey(`  twk1.${COUNTING_BODY}\n`), 'twv1.Yw3NKWbEM2aRElRIu7JbT_QS');
  });

  test('a key text is digested once, its id then answered while other crypto work runs', async () => {
    const key = generateVaultKey();
    const digest = crypto.subtle.digest;
    let digests = 0;
    crypto.subtle.digest = function (...args) {
      digests += 1;
      return digest.apply(this, args);
    };
    try {
      const first = await vaultIdForKey(key);
      assert.deepEqual(await Promise.all([vaultIdForKey(`  ${key}`), vaultIdForKey(key)]), [
        first,
        first,
      ]);
      assert.equal(digests, 1);
    } finally {
      crypto.subtle.digest = digest;
    }
  });

  test('a malformed key text is refused', async () => {
    await assert.rejects(vaultIdForKey(`twk1.${'A'.repeat(42)}`), keyFailure(LENGTH_MESSAGE));
  });
});

describe('generateVaultKey', () => {
  test('makes fresh canonical keys of 48 characters', async () => {
    const keys = new Set(Array.from({ length: 20 }, generateVaultKey));
    assert.equal(keys.size, 20);
    for (const key of keys) {
      assert.match(key, /^twk1\.[A-Za-z0-9_-]{43}$/);
      assert.equal(normalizeVaultKey(key), key);
      // Canonical, so the native pairing import (which insists on it) accepts it too.
      assert.equal(bytesToBase64Url(base64UrlToBytes(key.slice(5))), key.slice(5));
      assert.match(await vaultIdForKey(key), /^twv1\.[A-Za-z0-9_-]{24}$/);
    }
  });
});

describe('base64url', () => {
  test('round trips every length and refuses what is not base64url', () => {
    for (let length = 0; length < 70; length += 1) {
      const bytes = crypto.getRandomValues(new Uint8Array(length));
      const text = bytesToBase64Url(bytes);
      assert.doesNotMatch(text, /[+/=]/);
      if (length > 0) assert.deepEqual(base64UrlToBytes(text), bytes);
    }
    for (const refused of ['', 'A', 'AAAAA', 'AA==', 'A+A/', 'AB CD', 'ÀAAA', 42]) {
      assert.equal(base64UrlToBytes(refused), null, String(refused));
    }
  });

  test('encodes inputs larger than one slice', () => {
    const bytes = Uint8Array.from({ length: 100000 }, (_, index) => (index * 131) % 256);
    assert.equal(bytesToBase64Url(bytes), Buffer.from(bytes).toString('base64url'));
  });
});

describe('standard base64', () => {
  test('decodes and refuses exactly what atob does', () => {
    // Lengths, padding, whitespace, spare bits, characters outside the alphabet.
    const texts = [
      ...['', 'A', 'AA', 'AAA', 'AAAA', 'AAAAA', 'AAAAAA=='],
      ...['AA==', 'AA=', 'A===', 'AAA=', 'AAA==', '===='],
      ...[' A A\tA\nA ', 'AA\n==', 'AQ==', 'AR=='],
      ...['A+/=', 'AB*C', 'ÀAAA', '-_AA'],
    ];
    for (const text of texts) {
      let expected;
      try {
        expected = Array.from(atob(text), (character) => character.charCodeAt(0));
      } catch {
        expected = 'refused';
      }
      let decoded;
      try {
        decoded = Array.from(base64ToBytes(text));
      } catch {
        decoded = 'refused';
      }
      assert.deepEqual(decoded, expected, JSON.stringify(text));
    }
  });

  test('a megabyte and a view into a larger buffer round trip', () => {
    const whole = Uint8Array.from(
      { length: (1 << 20) + 3 },
      (_, index) => (index * 131 + (index >> 8)) % 256,
    );
    const view = whole.subarray(1, whole.length - 1);
    const text = bytesToBase64(view);
    assert.equal(text, Buffer.from(view).toString('base64'));
    const back = base64ToBytes(text);
    assert.equal(Object.getPrototypeOf(back), Uint8Array.prototype);
    assert.deepEqual(back, view);
  });
});
