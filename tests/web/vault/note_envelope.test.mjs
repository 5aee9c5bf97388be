import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { base64UrlToBytes, bytesToBase64Url } from '../../../web/src/vault/base64.js';
import { decryptNoteBody, encryptNoteBody } from '../../../web/src/vault/note_envelope.js';
import { SyncEncryptionError } from '../../../web/src/vault/sync_encryption_error.js';
import { generateVaultKey } from '../../../web/src/vault/vault_key.js';

const COUNTING_BODY = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const KEY = `twk1.${COUNTING_BODY}`;
const LEGACY_KEY = `qxk1.${COUNTING_BODY}`;

// Sealed once with key bytes 0..31, nonce bytes 0..11 and the note-body domain text
// "tarnwick.note-body.v1:". Every device must keep opening it.
const KNOWN_ENVELOPE = 'tw1.AAECAwQFBgcICQoL.E2OkdbKMoXCtpgguWUb-TWFKFAw7Ia1cSZRZlI37K146pDI';
const KNOWN_NOTE_ID = 'note-known-answer';
const KNOWN_BODY = 'Tarnwick 知识 ✓';

const MESSAGES = {
  unencrypted_remote_data: '云端返回了未加密或不兼容的笔记数据；本地内容没有被修改',
  invalid_envelope: '云端密文格式损坏',
  decryption_failed: '无法解密云端笔记，请检查所有设备是否使用同一把加密密钥',
};

function failure(code) {
  return (error) =>
    error instanceof SyncEncryptionError &&
    error.code === code &&
    error.message === (MESSAGES[code] ?? error.message);
}

function envelopeBytes(envelope) {
  const [, nonce, sealed] = envelope.split('.');
  return { nonce: base64UrlToBytes(nonce), sealed: base64UrlToBytes(sealed) };
}

function envelopeOf(nonce, sealed) {
  return `tw1.${bytesToBase64Url(nonce)}.${bytesToBase64Url(sealed)}`;
}

describe('note envelope', () => {
  test('opens the known answer, under either prefix of its key', async () => {
    assert.equal(await decryptNoteBody(KNOWN_ENVELOPE, KNOWN_NOTE_ID, KEY), KNOWN_BODY);
    assert.equal(await decryptNoteBody(KNOWN_ENVELOPE, KNOWN_NOTE_ID, LEGACY_KEY), KNOWN_BODY);
  });

  test('round trips bodies, and the legacy prefix opens what the current one sealed', async () => {
    const bodies = ['', 'plain', '多行\n笔记 😀', '\uFEFF starts with a byte order mark', 'x'.repeat(200000)];
    for (const body of bodies) {
      const envelope = await encryptNoteBody(body, 'n1', KEY);
      assert.equal(await decryptNoteBody(envelope, 'n1', LEGACY_KEY), body);
    }
  });

  test('sealings started side by side each keep their own body', async () => {
    // Of every size around the reused buffer's bound, each started before any has finished.
    const bodies = Array.from({ length: 60 }, (_, index) =>
      `${index}:`.padEnd([10, 2000, 21845, 21846, 40000][index % 5], '知a'),
    );
    const envelopes = await Promise.all(
      bodies.map((body, index) => encryptNoteBody(body, `n${index}`, KEY)),
    );
    const opened = await Promise.all(
      envelopes.map((envelope, index) => decryptNoteBody(envelope, `n${index}`, KEY)),
    );
    assert.deepEqual(opened, bodies);
  });

  test('is 21 + ceil((n + 16) * 4 / 3) characters for n UTF-8 bytes', async () => {
    assert.equal((await encryptNoteBody('', 'n1', KEY)).length, 43);
    assert.equal((await encryptNoteBody('a'.repeat(1000), 'n1', KEY)).length, 1376);
    assert.equal((await encryptNoteBody('知'.repeat(333) + 'a', 'n1', KEY)).length, 1376);
    for (let n = 0; n < 40; n += 1) {
      const envelope = await encryptNoteBody('b'.repeat(n), 'n1', KEY);
      assert.equal(envelope.length, 21 + Math.ceil(((n + 16) * 4) / 3), `n = ${n}`);
      assert.match(envelope, /^tw1\.[A-Za-z0-9_-]{16}\.[A-Za-z0-9_-]+$/);
    }
  });

  test('takes a fresh nonce for every sealing', async () => {
    const envelopes = new Set();
    for (let round = 0; round < 10; round += 1)
      envelopes.add(await encryptNoteBody('same body', 'n1', KEY));
    assert.equal(envelopes.size, 10);
  });

  test('does not open for another note or another key', async () => {
    const envelope = await encryptNoteBody('secret', 'note-a', KEY);
    await assert.rejects(decryptNoteBody(envelope, 'note-b', KEY), failure('decryption_failed'));
    await assert.rejects(
      decryptNoteBody(envelope, 'note-a', generateVaultKey()),
      failure('decryption_failed'),
    );
  });

  test('a changed byte anywhere in the nonce, ciphertext or tag fails', async () => {
    const { nonce, sealed } = envelopeBytes(await encryptNoteBody('short body', 'n1', KEY));
    for (let index = 0; index < nonce.length + sealed.length; index += 1) {
      const changedNonce = nonce.slice();
      const changedSealed = sealed.slice();
      if (index < nonce.length) changedNonce[index] ^= 0x01;
      else changedSealed[index - nonce.length] ^= 0x80;
      await assert.rejects(
        decryptNoteBody(envelopeOf(changedNonce, changedSealed), 'n1', KEY),
        failure('decryption_failed'),
      );
    }
  });

  test('a plaintext that is not UTF-8 fails like a wrong key', async () => {
    const key = await crypto.subtle.importKey(
      'raw',
      base64UrlToBytes(COUNTING_BODY),
      'AES-GCM',
      false,
      ['encrypt'],
    );
    const nonce = new Uint8Array(12);
    const additionalData = new TextEncoder().encode('tarnwick.note-body.v1:n1');
    const sealed = new Uint8Array(
      await crypto.subtle.encrypt(
        { name: 'AES-GCM', iv: nonce, additionalData },
        key,
        new Uint8Array([0x61, 0xff]),
      ),
    );
    await assert.rejects(
      decryptNoteBody(envelopeOf(nonce, sealed), 'n1', KEY),
      failure('decryption_failed'),
    );
  });

  test('refuses what is not a well-formed envelope, before it looks at the key', async () => {
    const good = await encryptNoteBody('body', 'n1', KEY);
    const [, nonce, sealed] = good.split('.');
    const cases = [
      [null, 'unencrypted_remote_data'],
      ['plain text', 'unencrypted_remote_data'],
      ['TW1.' + good.slice(4), 'unencrypted_remote_data'],
      [`tw1.${nonce}.${sealed}.`, 'invalid_envelope'],
      [`tw1.${nonce.slice(0, 8)}.${nonce.slice(8)}.${sealed}`, 'invalid_envelope'],
      [`tw1.${nonce}${sealed}`, 'invalid_envelope'],
      [`tw1..${sealed}`, 'invalid_envelope'],
      [`tw1.${nonce.slice(0, 15)}.${sealed}`, 'invalid_envelope'],
      [`tw1.${nonce}AAAA.${sealed}`, 'invalid_envelope'],
      [`tw1.${nonce.slice(0, 15)}+.${sealed}`, 'invalid_envelope'],
      [`tw1.${nonce}.${bytesToBase64Url(new Uint8Array(15))}`, 'invalid_envelope'],
      [`tw1.${nonce}.`, 'invalid_envelope'],
    ];
    for (const [envelope, code] of cases) {
      await assert.rejects(
        decryptNoteBody(envelope, 'n1', 'not a key'),
        failure(code),
        String(envelope),
      );
    }
    await assert.rejects(decryptNoteBody(good, 'n1', 'not a key'), failure('invalid_key'));
    await assert.rejects(
      encryptNoteBody('body', 'n1', `twk1.${'A'.repeat(42)}`),
      failure('invalid_key'),
    );
  });
});

describe('key cache', () => {
  test('imports a key text once, however many envelopes it seals and opens', async (t) => {
    const importKey = t.mock.method(crypto.subtle, 'importKey');
    const key = generateVaultKey();
    const envelopes = await Promise.all(
      Array.from({ length: 25 }, (_, index) => encryptNoteBody(`body ${index}`, `n${index}`, key)),
    );
    const bodies = await Promise.all(
      envelopes.map((envelope, index) => decryptNoteBody(envelope, `n${index}`, ` ${key}\n`)),
    );
    assert.equal(bodies[24], 'body 24');
    assert.equal(importKey.mock.callCount(), 1);
    const [format, raw, algorithm, extractable, usages] = importKey.mock.calls[0].arguments;
    assert.deepEqual(
      [format, raw.length, algorithm, extractable, usages],
      ['raw', 32, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']],
    );
    // The older prefix is another text, so it is imported once on its own.
    await decryptNoteBody(envelopes[0], 'n0', key.replace('twk1.', 'qxk1.'));
    await decryptNoteBody(envelopes[1], 'n1', key.replace('twk1.', 'qxk1.'));
    assert.equal(importKey.mock.callCount(), 2);
  });

  test('a failed import stays failed for its key text', async (t) => {
    const importKey = t.mock.method(crypto.subtle, 'importKey', async () => {
      throw new DOMException('import refused', 'OperationError');
    });
    const key = generateVaultKey();
    await assert.rejects(encryptNoteBody('a', 'n1', key), { name: 'OperationError' });
    await assert.rejects(encryptNoteBody('b', 'n1', key), { name: 'OperationError' });
    assert.equal(importKey.mock.callCount(), 1);
  });
});
