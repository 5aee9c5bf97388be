import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  decryptAttachment,
  encryptAttachment,
} from '../../../web/src/attachments/attachment_envelope.js';
import { AttachmentError } from '../../../web/src/attachments/attachment_error.js';
import { createAttachmentRecord } from '../../../web/src/attachments/attachment_record.js';
import { SyncEncryptionError } from '../../../web/src/vault/sync_encryption_error.js';

const KEY_BYTES = Uint8Array.from({ length: 32 }, (_, index) => index);
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const ID = '0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d';
const OTHER_ID = '1a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d';
const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 4]);
const DOMAIN = 'tarnwick.image-attachment.v1:';

// Sealed once with key bytes 0..31, IV bytes 0..11 and the image domain text above, for ID:
// the metadata {"version":1,"name":"known answer.png","mime":"image/png","byteLength":12,
// "createdAt":1700000000000} and the 12 bytes of PNG. Every device must keep opening it.
const KNOWN_ENVELOPE =
  'VFdBMQABAgMEBQYHCAkKC0cC1n++x7R+/zL+5N/LQlyv9OlVnR59RhoMi+pqByDTb2PZmd3vYvYThlPP5e5FXcxjQuQ3t8S/EOdEfjrP14yJSKM2tr9BFXR2kF/doyyLSu+oFhMHEhzfx6/7SMCJvfvIadaUcfhnF0xw9UV/O3W7ZWGvQzQNkgPzVM/dKMuQpFftwA==';

const encoder = new TextEncoder();

function failure(code, message) {
  return (error) =>
    error instanceof AttachmentError &&
    error.code === code &&
    (message === undefined || error.message === message);
}

/** Seals a payload the way the envelope does, so a test can hand-craft what is inside. */
async function sealPayload(payload, id = ID) {
  const key = await crypto.subtle.importKey('raw', KEY_BYTES, 'AES-GCM', false, [
    'encrypt',
    'decrypt',
  ]);
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const sealed = new Uint8Array(
    await crypto.subtle.encrypt(
      { name: 'AES-GCM', iv, additionalData: encoder.encode(DOMAIN + id) },
      key,
      payload,
    ),
  );
  return new Uint8Array([...encoder.encode('TWA1'), ...iv, ...sealed]);
}

async function openPayload(envelope, id = ID) {
  const key = await crypto.subtle.importKey('raw', KEY_BYTES, 'AES-GCM', false, ['decrypt']);
  return new Uint8Array(
    await crypto.subtle.decrypt(
      {
        name: 'AES-GCM',
        iv: envelope.subarray(4, 16),
        additionalData: encoder.encode(DOMAIN + id),
      },
      key,
      envelope.subarray(16),
    ),
  );
}

function payloadOf(metadata, image = PNG, metadataLength) {
  const json = encoder.encode(typeof metadata === 'string' ? metadata : JSON.stringify(metadata));
  const payload = new Uint8Array(4 + json.length + image.length);
  new DataView(payload.buffer).setUint32(0, metadataLength ?? json.length);
  payload.set(json, 4);
  payload.set(image, 4 + json.length);
  return payload;
}

const goodMetadata = {
  version: 1,
  name: 'shot.png',
  mime: 'image/png',
  byteLength: PNG.length,
  createdAt: 1234,
};

describe('image envelope', () => {
  test('opens the known answer', async () => {
    const record = await decryptAttachment(
      Buffer.from(KNOWN_ENVELOPE, 'base64'),
      ID.toUpperCase(),
      KEY,
    );
    assert.deepEqual(record, {
      id: ID,
      name: 'known answer.png',
      mime: 'image/png',
      byteLength: 12,
      dataBase64: Buffer.from(PNG).toString('base64'),
      createdAt: 1700000000000,
      encryptedEnvelope: null,
      encryptedFor: null,
      uploadedFor: null,
    });
  });

  test('seals "TWA1", a fresh IV and the payload with its ordered metadata', async () => {
    const record = {
      ...createAttachmentRecord({ bytes: PNG, name: 'a\\b\\shot.png' }, ID),
      createdAt: 1234,
      encryptedEnvelope: 'x',
    };
    const first = await encryptAttachment(record, KEY);
    const second = await encryptAttachment(record, `qxk1.${KEY.slice(5)}`);
    assert.deepEqual([...first.subarray(0, 4)], [...encoder.encode('TWA1')]);
    assert.notDeepEqual(first.subarray(4, 16), second.subarray(4, 16));
    const payload = await openPayload(first);
    const length = new DataView(payload.buffer).getUint32(0);
    const metadataText = new TextDecoder().decode(payload.subarray(4, 4 + length));
    assert.equal(
      metadataText,
      '{"version":1,"name":"shot.png","mime":"image/png","byteLength":12,"createdAt":1234}',
    );
    assert.deepEqual(payload.subarray(4 + length), PNG);
    assert.equal(first.length, 16 + 4 + length + PNG.length + 16);
    const opened = await decryptAttachment(second, ID, KEY);
    assert.deepEqual(opened, { ...record, encryptedEnvelope: null });
  });

  test('re-checks the record before sealing', async () => {
    const record = createAttachmentRecord({ bytes: PNG }, ID);
    await assert.rejects(
      encryptAttachment({ ...record, mime: 'image/gif' }, KEY),
      failure('invalid_image_type'),
    );
    await assert.rejects(
      encryptAttachment({ ...record, dataBase64: 'R0lGODlh' }, KEY),
      failure('invalid_image_type'),
    );
    await assert.rejects(
      encryptAttachment({ ...record, dataBase64: 42 }, KEY),
      failure('invalid_attachment', '图片内容无效'),
    );
    await assert.rejects(
      encryptAttachment({ ...record, id: 'nope' }, KEY),
      failure('invalid_attachment_id'),
    );
    await assert.rejects(
      encryptAttachment(record, 'twk1.short'),
      (error) => error instanceof SyncEncryptionError && error.code === 'invalid_key',
    );
  });

  test('a wrong size, magic, id or key fails before any metadata is read', async () => {
    const envelope = await encryptAttachment(createAttachmentRecord({ bytes: PNG }, ID), KEY);
    const badMagic = envelope.slice();
    badMagic[3] = 0x32;
    const invalid = failure('invalid_attachment_envelope', '云端图片不是有效的加密附件');
    await assert.rejects(decryptAttachment(envelope.subarray(0, 36), ID, KEY), invalid);
    await assert.rejects(decryptAttachment(badMagic, ID, KEY), invalid);
    await assert.rejects(decryptAttachment(new Uint8Array(8396801), ID, KEY), invalid);
    await assert.rejects(decryptAttachment('VFdBMQ==', ID, KEY), invalid);
    const undecryptable = failure(
      'attachment_decryption_failed',
      '图片解密失败，请确认加密密钥；本地图片保持不变',
    );
    await assert.rejects(decryptAttachment(envelope, OTHER_ID, KEY), undecryptable);
    await assert.rejects(decryptAttachment(envelope, ID, `twk1.${'A'.repeat(43)}`), undecryptable);
    await assert.rejects(
      decryptAttachment(envelope, 'not-an-id', KEY),
      failure('invalid_attachment_id'),
    );
  });

  test('a changed byte anywhere after the magic fails to open', async () => {
    const envelope = await encryptAttachment(createAttachmentRecord({ bytes: PNG }, ID), KEY);
    for (let index = 4; index < envelope.length; index += 1) {
      const changed = envelope.slice();
      changed[index] ^= 0x04;
      await assert.rejects(
        decryptAttachment(changed, ID, KEY),
        failure('attachment_decryption_failed'),
        `byte ${index}`,
      );
    }
  });

  test('broken metadata fails as metadata', async () => {
    const metadataFailure = failure('invalid_attachment_metadata', '图片元数据损坏');
    const cases = [
      ['version 2', payloadOf({ ...goodMetadata, version: 2 })],
      ['byteLength that differs', payloadOf({ ...goodMetadata, byteLength: 11 })],
      ['no image bytes after the metadata', payloadOf(goodMetadata, new Uint8Array())],
      ['a length past the payload', payloadOf(goodMetadata, PNG, 5000)],
      ['a length over 4096', payloadOf({ ...goodMetadata, name: 'n'.repeat(4100) }, PNG)],
      ['metadata that is not JSON', payloadOf('{"version":1,', PNG)],
      ['metadata that is JSON null', payloadOf('null', PNG)],
      ['an empty metadata text', new Uint8Array([0, 0, 0, 0, 0x89])],
    ];
    for (const [label, payload] of cases) {
      await assert.rejects(
        decryptAttachment(await sealPayload(payload), ID, KEY),
        metadataFailure,
        label,
      );
    }
    const invalidUtf8 = payloadOf(
      '{"version":1,"name":"x","mime":"image/png","byteLength":12,"createdAt":1}',
      PNG,
    );
    invalidUtf8[4 + 22] = 0xff; // inside the name
    await assert.rejects(
      decryptAttachment(await sealPayload(invalidUtf8), ID, KEY),
      metadataFailure,
    );
  });

  test('the record is rebuilt from what was sealed, its checks passing through', async () => {
    const opened = await decryptAttachment(
      await sealPayload(payloadOf({ ...goodMetadata, name: '../x/[y].png', extra: true })),
      ID,
      KEY,
    );
    assert.deepEqual([opened.name, opened.createdAt, opened.mime], ['y .png', 1234, 'image/png']);
    const before = Date.now();
    const undated = await decryptAttachment(
      await sealPayload(payloadOf({ ...goodMetadata, createdAt: -1 })),
      ID,
      KEY,
    );
    assert.ok(undated.createdAt >= before);
    await assert.rejects(
      decryptAttachment(
        await sealPayload(payloadOf({ ...goodMetadata, mime: 'image/webp' })),
        ID,
        KEY,
      ),
      failure('invalid_image_type'),
    );
    const text = encoder.encode('not an image');
    await assert.rejects(
      decryptAttachment(
        await sealPayload(payloadOf({ ...goodMetadata, byteLength: text.length }, text)),
        ID,
        KEY,
      ),
      failure('unsupported_image'),
    );
  });
});
