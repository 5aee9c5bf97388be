import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';

import {
  computeDedupToken,
  computeRecordingDedupToken,
  findLocalRecordingDuplicate,
  mayDiscardImportedFile,
  relayDuplicateRecord,
} from '../../../web/src/recordings/dedup_token.js';
import {
  DEDUP_HKDF_INFO,
  DEDUP_HKDF_SALT,
} from '../../../web/src/recordings/recording_constants.js';
import { LEGACY_ZERO_KEY, ZERO_KEY, memorySource } from './support.mjs';

const TOKEN = /^twrd1\.[A-Za-z0-9_-]{43}$/;
const hello = new TextEncoder().encode('hello');
const token = (source, vaultKey = ZERO_KEY, extra = {}) =>
  computeRecordingDedupToken({ source, vaultKey, ...extra });

test('the shared derivation texts have the fixed lengths every client uses', () => {
  assert.equal(new TextEncoder().encode(DEDUP_HKDF_SALT).length, 29);
  assert.equal(new TextEncoder().encode(DEDUP_HKDF_INFO).length, 21);
});

test('the known answer holds under both key prefixes and both exported names', async () => {
  const expected = 'twrd1.ZpT4Y_iQMKYvV38Zx-GJ_8Fuf4d7naGEEy3OjC8ivWw';
  assert.equal(await token(memorySource(hello)), expected);
  assert.equal(await token(memorySource(hello), LEGACY_ZERO_KEY), expected);
  assert.equal(
    await computeDedupToken({ source: memorySource(hello), vaultKey: ZERO_KEY }),
    expected,
  );
});

test('only content and key enter the token', async () => {
  const base = await token(memorySource(hello));
  const cases = [
    [
      'another name and type',
      memorySource(hello, { name: 'x.ogg', mime: 'audio/ogg' }),
      ZERO_KEY,
      true,
    ],
    ['one changed byte', memorySource(new TextEncoder().encode('hellp')), ZERO_KEY, false],
    ['another vault key', memorySource(hello), `twk1.${'A'.repeat(42)}E`, false],
  ];
  for (const [name, source, key, same] of cases) {
    const other = await token(source, key);
    assert.match(other, TOKEN, name);
    assert.equal(other === base, same, name);
  }
});

test('leaves follow 8 MiB slices: 8,388,608 bytes read once, one more byte twice', async () => {
  const leaf = 8_388_608;
  for (const [length, reads] of [
    [leaf, [[0, leaf]]],
    [
      leaf + 1,
      [
        [0, leaf],
        [leaf, leaf + 1],
      ],
    ],
  ]) {
    const bytes = new Uint8Array(length).fill(7);
    const source = memorySource(bytes);
    const progress = [];
    const result = await token(source, ZERO_KEY, { onProgress: (p) => progress.push(p) });
    assert.deepEqual(source.reads, reads);
    assert.deepEqual(
      progress,
      reads.map(([, end]) => ({ phase: 'fingerprinting', loaded: end, total: length })),
    );
    // The MAC covers the leaf hashes of plain bytes: rebuild the text and check it independently.
    const leaves = reads.map(([s, e]) =>
      createHash('sha256').update(bytes.subarray(s, e)).digest('hex'),
    );
    const key = await crypto.subtle.deriveKey(
      {
        name: 'HKDF',
        hash: 'SHA-256',
        salt: new TextEncoder().encode(DEDUP_HKDF_SALT),
        info: new TextEncoder().encode(DEDUP_HKDF_INFO),
      },
      await crypto.subtle.importKey('raw', new Uint8Array(32), 'HKDF', false, ['deriveKey']),
      { name: 'HMAC', hash: 'SHA-256', length: 256 },
      false,
      ['sign'],
    );
    const text = JSON.stringify({ version: 1, byteLength: length, chunkSize: leaf, leaves });
    const mac = Buffer.from(await crypto.subtle.sign('HMAC', key, new TextEncoder().encode(text)));
    assert.equal(result, `twrd1.${mac.toString('base64url')}`);
  }
});

test('refusals name the fault', async () => {
  const aborted = AbortSignal.abort(new Error('paused by the user'));
  const cases = [
    [
      'a short read',
      memorySource(hello, { answer: (b, s, e) => b.slice(s, e - 1) }),
      ZERO_KEY,
      { code: 'recording_source_changed', message: '录音素材读取不完整或已经变化' },
    ],
    [
      'an answer that is not bytes',
      memorySource(hello, { answer: (b, s, e) => [...b.slice(s, e)] }),
      ZERO_KEY,
      { code: 'recording_source_changed' },
    ],
    [
      'an empty source',
      memorySource(new Uint8Array(0)),
      ZERO_KEY,
      { code: 'invalid_recording_bundle', message: '录音素材包损坏或不兼容' },
    ],
    [
      '2,000,000,000 bytes',
      { byteLength: 2_000_000_000, read: async () => new Uint8Array() },
      ZERO_KEY,
      { code: 'invalid_recording_bundle' },
    ],
    ['no reader', { byteLength: 5 }, ZERO_KEY, { code: 'invalid_recording_bundle' }],
    ['a malformed key', memorySource(hello), 'twk1.short', { code: 'invalid_key' }],
  ];
  for (const [name, source, key, expected] of cases) {
    await assert.rejects(token(source, key), expected, name);
  }
  const source = memorySource(hello);
  await assert.rejects(token(source, ZERO_KEY, { signal: aborted }), /paused by the user/);
  assert.deepEqual(source.reads, [], 'an aborted signal stops before the first slice');
});

test('the local duplicate check takes the first staged or settled record of the same space', () => {
  const wanted = { id: 'new', dedupToken: 't', vaultId: 'v', destination: 'd' };
  const staged = {
    id: 'a',
    dedupToken: 't',
    vaultId: 'v',
    destination: 'd',
    encryptedMetadata: 'x',
    sourceNativeHandle: 'h1',
  };
  const settled = {
    id: 'b',
    dedupToken: 't',
    vaultId: 'v',
    destination: 'd',
    localState: 'duplicate',
  };
  const cases = [
    ['its own record', [{ ...staged, id: 'new' }], null],
    ['another token', [{ ...staged, dedupToken: 'u' }], null],
    ['another vault', [{ ...staged, vaultId: 'w' }], null],
    ['another relay', [{ ...staged, destination: 'e' }], null],
    ['never staged', [{ ...staged, encryptedMetadata: undefined, localState: 'staging' }], null],
    ['staged', [staged, settled], staged],
    ['a settled duplicate', [settled, staged], settled],
  ];
  for (const [name, records, expected] of cases) {
    assert.equal(findLocalRecordingDuplicate(records, wanted), expected, name);
  }
  assert.equal(mayDiscardImportedFile(staged, 'h2'), true);
  assert.equal(
    mayDiscardImportedFile(staged, 'h1'),
    false,
    "the duplicate's own source file stays",
  );
});

test('a relay receipt becomes a duplicate record pointing at the canonical task', () => {
  const receipt = {
    id: '00000000-0000-4000-8000-000000000009',
    status: 'ready',
    processingStatus: 'completed',
    noteId: 'recording-x-transcript',
    noteDeleted: false,
  };
  assert.deepEqual(
    relayDuplicateRecord({
      id: 'new',
      kind: 'recording',
      dedupToken: 't',
      vaultId: 'v',
      destination: 'd',
      receipt,
      createdAt: 5,
      byteLength: 10,
      name: 'a.m4a',
      mime: 'audio/mp4',
    }),
    {
      id: 'new',
      kind: 'recording',
      dedupToken: 't',
      vaultId: 'v',
      destination: 'd',
      localState: 'duplicate',
      canonicalId: receipt.id,
      duplicateReceipt: receipt,
      noteId: 'recording-x-transcript',
      createdAt: 5,
      byteLength: 10,
      metadata: { name: 'a.m4a', mime: 'audio/mp4' },
    },
  );
});
