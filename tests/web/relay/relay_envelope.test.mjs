import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { TransferError } from '../../../web/src/native/transfer_error.js';
import {
  openTransferChunk,
  openTransferMetadata,
  openTransferPart,
  sealTransferChunk,
  sealTransferMetadata,
  sealTransferPart,
  setNonceSourceForTests,
  sha256Hex,
} from '../../../web/src/relay/relay_envelope.js';
import {
  RELAY_CHUNK_SIZE,
  checkFolderMetadata,
  checkTransferShape,
  sanitizeTransferName,
} from '../../../web/src/relay/relay_shape.js';
import { SyncEncryptionError } from '../../../web/src/vault/sync_encryption_error.js';
import { generateVaultKey } from '../../../web/src/vault/vault_key.js';

// Key bytes 0..31.
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const ID = '01234567-89ab-4cde-8f01-23456789abcd';
const KNOWN_PLAIN = new TextEncoder().encode('Tarnwick relay 中转 ✓');
const KNOWN_SHAPE = {
  id: ID,
  kind: 'transfer',
  byteLength: 25,
  chunkSize: RELAY_CHUNK_SIZE,
  chunkCount: 1,
};
const KNOWN_HASH = '0c6a1380da97594a0bad265a0c28a84952c18db87edac660d23fafb51b650753';
const KNOWN_METADATA = {
  version: 1,
  name: 'note.txt',
  mime: 'text/plain',
  createdAt: 1700000000000,
  durationMs: null,
  chunkHashes: [KNOWN_HASH],
};
// Made apart from this code (node:crypto's HKDF and AES-GCM) with nonce bytes 0..11, the key
// label "tarnwick.relay-file-key.v1", the domain "tarnwick.relay-part.v1" and the part word
// "metadata". Every device of a vault must keep opening them.
const KNOWN_CHUNK =
  '54575431000102030405060708090a0b4db6309934b328126ee8e72863e67360ec01526199d9c0590d554d5f3cab4f26068ee0eed1a883cb7a';
const KNOWN_METADATA_TEXT =
  'twtm1.AAECAwQFBgcICQoL.YvU0kjGpIhYguLh1Lr095TnJmOYXl02x--ZW1sLCO0Rb2otS2UA8K7i67VvfvvnohXfcIiyq5qi2ywNYvUZAMM2hLbmPEbAxOWA_iZZyLLa_HLXpVOjXS1xcsIXkcHy0vOhMQRCYGwU96N7-Ect9I8NM68A_olPLMPXM-cMcUztlXRYv5synGFKN8e7VXG6p2lYBys66dq46pf5aY-RcmxyzlWUjOuI2zACjR2isHyjUYUusDK55p3O5KjePDoFyVvU';

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const shapeOf = (byteLength, extra = {}) => ({
  id: ID,
  kind: 'transfer',
  byteLength,
  chunkSize: RELAY_CHUNK_SIZE,
  chunkCount: Math.ceil(byteLength / RELAY_CHUNK_SIZE),
  ...extra,
});

function fails(code) {
  return (error) => {
    assert.ok(error instanceof TransferError, `${error?.name}: ${error?.message}`);
    assert.equal(error.code, code);
    assert.equal(error.status, 0);
    return true;
  };
}

async function withFixedNonce(run) {
  const restore = setNonceSourceForTests((length) => Uint8Array.from({ length }, (_, i) => i));
  try {
    return await run();
  } finally {
    restore();
  }
}

describe('known answers', () => {
  test('a chunk and its metadata seal to the pinned envelopes', async () => {
    await withFixedNonce(async () => {
      assert.equal(hex(await sealTransferChunk(KNOWN_PLAIN, KNOWN_SHAPE, KEY, 0)), KNOWN_CHUNK);
      assert.equal(
        await sealTransferMetadata(KNOWN_METADATA, KNOWN_SHAPE, KEY),
        KNOWN_METADATA_TEXT,
      );
    });
    assert.equal(await sha256Hex(KNOWN_PLAIN), KNOWN_HASH);
  });

  test('the pinned envelopes open', async () => {
    const item = { ...KNOWN_SHAPE, encryptedMetadata: KNOWN_METADATA_TEXT };
    const metadata = await openTransferMetadata(item, KEY);
    assert.deepEqual(metadata, KNOWN_METADATA);
    const plain = await openTransferChunk(
      Buffer.from(KNOWN_CHUNK, 'hex'),
      { ...item, metadata },
      KEY,
      0,
    );
    assert.deepEqual(plain, KNOWN_PLAIN);
  });
});

describe('chunks', () => {
  test('8,388,609 bytes seal to envelopes of 8,388,640 and 33 bytes, both "TWT1"', async () => {
    const shape = shapeOf(RELAY_CHUNK_SIZE + 1);
    const first = await sealTransferChunk(new Uint8Array(RELAY_CHUNK_SIZE).fill(7), shape, KEY, 0);
    const second = await sealTransferChunk(new Uint8Array([9]), shape, KEY, 1);
    assert.deepEqual([first.length, second.length], [8_388_640, 33]);
    for (const envelope of [first, second])
      assert.equal(Buffer.from(envelope.subarray(0, 4)).toString(), 'TWT1');
    assert.deepEqual(await openTransferChunk(second, shape, KEY, 1), new Uint8Array([9]));
    // The length check answers before any decryption where the lengths differ.
    await assert.rejects(openTransferChunk(second, shape, KEY, 0), fails('invalid_transfer_chunk'));
  });

  test('two seals differ, their chunk hashes do not', async () => {
    const plain = new Uint8Array(1000).fill(3);
    const shape = shapeOf(1000);
    const a = await sealTransferChunk(plain, shape, KEY, 0);
    const b = await sealTransferChunk(plain, shape, KEY, 0);
    assert.notDeepEqual(a, b);
    assert.equal(
      await sha256Hex(await openTransferChunk(a, shape, KEY, 0)),
      await sha256Hex(await openTransferChunk(b, shape, KEY, 0)),
    );
  });

  test('an envelope opened under another index or shape of the same length does not open', async () => {
    // A file of four full chunks and a fifth: chunks 2 and 3 have the same length.
    const byteLength = 4 * RELAY_CHUNK_SIZE + 10;
    const shape = shapeOf(byteLength);
    const envelope = await sealTransferChunk(new Uint8Array(RELAY_CHUNK_SIZE), shape, KEY, 2);
    const small = shapeOf(10);
    const smallEnvelope = await sealTransferChunk(new Uint8Array(10), small, KEY, 0);
    const cases = [
      [envelope, shape, 3],
      [smallEnvelope, { ...small, kind: 'recording' }, 0],
      [smallEnvelope, { ...small, id: '01234567-89ab-4cde-8f01-23456789abce' }, 0],
      [smallEnvelope, small, 0, generateVaultKey()],
    ];
    for (const [sealed, otherShape, index, key = KEY] of cases) {
      await assert.rejects(
        openTransferChunk(sealed, otherShape, key, index),
        fails('transfer_decryption_failed'),
      );
    }
  });

  test('a chunk is refused before any decryption when its form is wrong', async () => {
    const shape = shapeOf(10);
    const envelope = await sealTransferChunk(new Uint8Array(10), shape, KEY, 0);
    const wrongMagic = envelope.slice();
    wrongMagic[0] = 0x55;
    await assert.rejects(
      openTransferChunk(wrongMagic, shape, KEY, 0),
      fails('invalid_transfer_chunk'),
    );
    await assert.rejects(
      openTransferChunk(envelope.subarray(1), shape, KEY, 0),
      fails('invalid_transfer_chunk'),
    );
    await assert.rejects(openTransferChunk(envelope, shape, KEY, 1), fails('invalid_transfer'));
    const altered = envelope.slice();
    altered[20] ^= 1;
    await assert.rejects(
      openTransferChunk(altered, shape, KEY, 0),
      fails('transfer_decryption_failed'),
    );
    const hashed = { ...shape, metadata: { chunkHashes: ['0'.repeat(64)] } };
    await assert.rejects(
      openTransferChunk(envelope, hashed, KEY, 0),
      fails('transfer_checksum_failed'),
    );
  });

  test('a plaintext of the wrong length is a changed source', async () => {
    const shape = shapeOf(RELAY_CHUNK_SIZE + 5);
    await assert.rejects(
      sealTransferChunk(new Uint8Array(4), shape, KEY, 1),
      fails('transfer_source_changed'),
    );
    await assert.rejects(
      sealTransferChunk(new Uint8Array(5), shape, KEY, 2),
      fails('invalid_transfer'),
    );
  });

  test('a malformed vault key fails as the vault does', async () => {
    await assert.rejects(
      sealTransferChunk(new Uint8Array(1), shapeOf(1), 'twk1.short', 0),
      (error) => error instanceof SyncEncryptionError && error.code === 'invalid_key',
    );
  });

  test('a part needs a 12-byte nonce and a ciphertext of at least a tag', async () => {
    const shape = shapeOf(1);
    const { nonce, cipher } = await sealTransferPart(new Uint8Array(1), shape, KEY, 0);
    assert.deepEqual([nonce.length, cipher.length], [12, 17]);
    await assert.rejects(
      openTransferPart(nonce.subarray(1), cipher, shape, KEY, 0),
      fails('invalid_transfer_envelope'),
    );
    await assert.rejects(
      openTransferPart(nonce, cipher.subarray(0, 15), shape, KEY, 0),
      fails('invalid_transfer_envelope'),
    );
    await assert.rejects(
      openTransferPart(nonce, cipher, shape, KEY, 'metadata'),
      fails('transfer_decryption_failed'),
    );
  });
});

describe('shape', () => {
  test('the size limits and the chunk count', () => {
    for (const byteLength of [0, 2_000_000_000, 1.5, -1]) {
      assert.throws(
        () => checkTransferShape(shapeOf(byteLength, { chunkCount: 1 })),
        fails('transfer_size_limit'),
      );
    }
    const largest = checkTransferShape(shapeOf(1_999_999_999));
    assert.equal(largest.chunkCount, 239);
    assert.equal(largest.byteLength - 238 * RELAY_CHUNK_SIZE, 3_511_295);
    assert.equal(checkTransferShape(shapeOf(RELAY_CHUNK_SIZE)).chunkCount, 1);
  });

  test('each field is checked in order and only the five are kept', () => {
    const cases = [
      [{ id: ID.toUpperCase() }, 'invalid_transfer_id'],
      [{ id: 'not-an-id', kind: 'photo' }, 'invalid_transfer_id'],
      [{ kind: 'photo', byteLength: 0 }, 'invalid_transfer'],
      [{ chunkSize: 1024 }, 'invalid_transfer'],
      [{ chunkCount: 2 }, 'invalid_transfer'],
    ];
    for (const [change, code] of cases) {
      assert.throws(() => checkTransferShape(shapeOf(10, change)), fails(code));
    }
    const checked = checkTransferShape({ ...shapeOf(10), extra: true });
    assert.deepEqual(Object.keys(checked), ['id', 'kind', 'byteLength', 'chunkSize', 'chunkCount']);
  });
});

// Seals any record as metadata, so records the sealing code would never write can be tried.
async function sealRecord(record, shape) {
  const plain = new TextEncoder().encode(JSON.stringify(record));
  const { nonce, cipher } = await sealTransferPart(plain, shape, KEY, 'metadata');
  return `twtm1.${Buffer.from(nonce).toString('base64url')}.${Buffer.from(cipher).toString('base64url')}`;
}

describe('metadata', () => {
  const shape = shapeOf(10);
  const metadata = {
    version: 1,
    name: 'a.bin',
    mime: 'application/octet-stream',
    createdAt: 5,
    durationMs: 12.5,
    chunkHashes: ['a'.repeat(64)],
  };

  test('the envelope text has its fixed form and opens to the record', async () => {
    const text = await sealTransferMetadata(metadata, shape, KEY);
    assert.match(text, /^twtm1\.[A-Za-z0-9_-]{16}\.[A-Za-z0-9_-]+$/);
    assert.deepEqual(
      await openTransferMetadata({ ...shape, encryptedMetadata: text }, KEY),
      metadata,
    );
  });

  test('malformed envelopes fail at their step', async () => {
    const text = await sealTransferMetadata(metadata, shape, KEY);
    const [, nonce, cipher] = text.split('.');
    const cases = [
      [`twtm2.${nonce}.${cipher}`, 'invalid_transfer_metadata'],
      [`${text}.x`, 'invalid_transfer_metadata'],
      ['x'.repeat(65_537), 'invalid_transfer_metadata'],
      [42, 'invalid_transfer_metadata'],
      [`twtm1.${nonce}=.${cipher}`, 'invalid_transfer_envelope'],
      [`twtm1..${cipher}`, 'invalid_transfer_envelope'],
      [`twtm1.${nonce}.${cipher.slice(0, -2)}`, 'transfer_decryption_failed'],
    ];
    for (const [encryptedMetadata, code] of cases) {
      await assert.rejects(
        openTransferMetadata({ ...shape, encryptedMetadata }, KEY),
        fails(code),
        String(encryptedMetadata).slice(0, 40),
      );
    }
  });

  test('a record that breaks the metadata rules is refused', async () => {
    const cases = [
      { chunkHashes: [] },
      { chunkHashes: ['A'.repeat(64)] },
      { version: 2 },
      { name: 'n'.repeat(241) },
      { mime: 'm'.repeat(201) },
      {
        folder: { version: 1, name: 'dir', entryCount: 1, fileCount: 0, directoryCount: 1 },
        name: 'dir.zip',
      },
      {
        folder: { version: 1, name: 'dir', entryCount: 1, fileCount: 0, directoryCount: 1 },
        name: 'dir.zip',
        mime: 'application/zip',
        kindOverride: 'recording',
      },
      {
        folder: { version: 1, name: 'dir', entryCount: 2, fileCount: 0, directoryCount: 1 },
        name: 'dir.zip',
        mime: 'application/zip',
      },
    ];
    for (const { kindOverride, ...change } of cases) {
      const itemShape = { ...shape, kind: kindOverride ?? 'transfer' };
      const encryptedMetadata = await sealRecord({ ...metadata, ...change }, itemShape);
      await assert.rejects(
        openTransferMetadata({ ...itemShape, encryptedMetadata }, KEY),
        fails('invalid_transfer_metadata'),
        JSON.stringify(change),
      );
    }
  });

  test('a metadata text that is not UTF-8 JSON is damaged metadata', async () => {
    for (const plain of [new Uint8Array([0xff, 0x7b]), new TextEncoder().encode('{"version":')]) {
      const { nonce, cipher } = await sealTransferPart(plain, shape, KEY, 'metadata');
      const encryptedMetadata = `twtm1.${Buffer.from(nonce).toString('base64url')}.${Buffer.from(cipher).toString('base64url')}`;
      await assert.rejects(
        openTransferMetadata({ ...shape, encryptedMetadata }, KEY),
        (error) => error.code === 'invalid_transfer_metadata' && error.message === '文件信息损坏',
      );
    }
  });

  test('a packed folder keeps its manifest; durations that are no number read null', async () => {
    const folder = { version: 1, name: 'dir', entryCount: 3, fileCount: 2, directoryCount: 1 };
    const packed = {
      ...metadata,
      name: 'dir.zip',
      mime: 'application/zip',
      folder,
      durationMs: undefined,
    };
    const encryptedMetadata = await sealTransferMetadata(packed, shape, KEY);
    const opened = await openTransferMetadata({ ...shape, encryptedMetadata }, KEY);
    assert.deepEqual(opened.folder, folder);
    assert.equal(opened.durationMs, null);
    assert.deepEqual(Object.keys(opened).sort(), [
      'chunkHashes',
      'createdAt',
      'durationMs',
      'folder',
      'mime',
      'name',
      'version',
    ]);
  });
});

describe('names', () => {
  test('sanitizeTransferName', () => {
    const cases = [
      ['dir/sub\\file.txt', 'file.txt'],
      ['   ', '未命名文件'],
      ['', '未命名文件'],
      [undefined, '未命名文件'],
      ['a\tb', 'a b'],
      ['x\u007f', 'x'],
      ['..', '未命名文件'],
      ['dir/.', '未命名文件'],
      ['n'.repeat(300), 'n'.repeat(240)],
      // The cut never leaves half of a surrogate pair.
      ['n'.repeat(239) + '😀', 'n'.repeat(239)],
      ['n'.repeat(238) + '😀', 'n'.repeat(238) + '😀'],
    ];
    for (const [name, expected] of cases)
      assert.equal(sanitizeTransferName(name), expected, String(name));
  });

  test('a folder manifest needs a packed-folder transfer', () => {
    const folder = { version: 1, name: 'dir', entryCount: 1, fileCount: 0, directoryCount: 1 };
    assert.equal(checkFolderMetadata(null, { kind: 'transfer', name: 'x', mime: 'y' }), null);
    assert.deepEqual(
      checkFolderMetadata(folder, { kind: 'transfer', name: 'dir.zip', mime: 'application/zip' }),
      folder,
    );
    for (const file of [
      { kind: 'recording', name: 'dir.zip', mime: 'application/zip' },
      { kind: 'transfer', name: 'dir.zip', mime: 'application/x-zip' },
      { kind: 'transfer', name: 'other.zip', mime: 'application/zip' },
    ]) {
      assert.throws(() => checkFolderMetadata(folder, file), fails('invalid_transfer_metadata'));
    }
    assert.throws(
      () =>
        checkFolderMetadata(
          { ...folder, extra: 1 },
          { kind: 'transfer', name: 'dir.zip', mime: 'application/zip' },
        ),
      (error) => error.message === '文件夹信息校验失败',
    );
  });
});
