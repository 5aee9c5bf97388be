import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { AttachmentError } from '../../../web/src/attachments/attachment_error.js';
import {
  attachmentReferenceText,
  checkAttachmentId,
  createAttachmentRecord,
  decodeAttachmentBase64,
  detectImageType,
  encodeAttachmentBase64,
  normalizeAttachmentId,
  parseAttachmentReferences,
  sanitizeAttachmentName,
  stripAttachmentReferences,
} from '../../../web/src/attachments/attachment_record.js';

const ID = '0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d';
const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]);
const bytesOf = (text) => new TextEncoder().encode(text);

function attachmentFailure(code, message) {
  return (error) =>
    error instanceof AttachmentError &&
    error.name === 'AttachmentError' &&
    error.code === code &&
    (message === undefined || error.message === message);
}

describe('attachment ids', () => {
  test('any UUID text, answered in lower case; anything else refused', () => {
    assert.equal(normalizeAttachmentId(ID.toUpperCase()), ID);
    assert.equal(
      checkAttachmentId('00000000-0000-0000-0000-000000000000'),
      '00000000-0000-0000-0000-000000000000',
    );
    for (const bad of [
      `${ID} `,
      ID.slice(1),
      ID.replace(/-/g, ''),
      `{${ID}}`,
      'g'.repeat(8) + ID.slice(8),
      null,
      7,
    ]) {
      assert.throws(
        () => normalizeAttachmentId(bad),
        attachmentFailure('invalid_attachment_id', '图片编号无效'),
      );
    }
  });
});

describe('detectImageType', () => {
  test('reads the four signatures, and nothing else', () => {
    const riff = (tag) => new Uint8Array([...bytesOf('RIFF'), 9, 9, 9, 9, ...bytesOf(tag), 0]);
    const cases = [
      [PNG, 'image/png'],
      [new Uint8Array([0xff, 0xd8, 0xff]), 'image/jpeg'],
      [bytesOf('GIF87a...'), 'image/gif'],
      [bytesOf('GIF89a'), 'image/gif'],
      [riff('WEBP'), 'image/webp'],
    ];
    for (const [bytes, type] of cases) assert.equal(detectImageType(bytes), type);
    for (const bytes of [
      riff('WEBX'),
      bytesOf('GIF88a'),
      PNG.subarray(0, 7),
      new Uint8Array([0xff, 0xd8]),
      bytesOf('<svg>'),
      new Uint8Array(),
    ]) {
      assert.throws(
        () => detectImageType(bytes),
        attachmentFailure('unsupported_image', '支持 PNG、JPEG、WebP 或 GIF 图片'),
      );
    }
  });
});

describe('sanitizeAttachmentName', () => {
  test('keeps the last path part, blanks controls and brackets, trims, cuts, defaults', () => {
    const cases = [
      ['C:\\Users\\me\\Pictures\\holiday.png', 'holiday.png'],
      ['/home/me/a\\b/c.png', 'c.png'],
      ['a\tb[1]', 'a b 1'],
      ['  \u0000name\u007f ', 'name'],
      ['', '图片'],
      ['   ', '图片'],
      ['dir/', '图片'],
      [undefined, '图片'],
      ['x'.repeat(200), 'x'.repeat(180)],
    ];
    for (const [name, expected] of cases)
      assert.equal(sanitizeAttachmentName(name), expected, String(name));
  });

  test('never cuts a surrogate pair in half', () => {
    const name = 'x'.repeat(179) + '😀' + 'tail';
    assert.equal(sanitizeAttachmentName(name), 'x'.repeat(179));
    assert.equal(sanitizeAttachmentName('x'.repeat(178) + '😀' + 'tail'), 'x'.repeat(178) + '😀');
  });
});

describe('createAttachmentRecord', () => {
  test('makes a record of the detected type with its envelope fields null', () => {
    const before = Date.now();
    const record = createAttachmentRecord(
      { bytes: PNG, mime: 'application/octet-stream', name: 'C:\\pics\\[shot].png' },
      ID.toUpperCase(),
    );
    assert.deepEqual(
      { ...record, createdAt: 0 },
      {
        id: ID,
        name: 'shot .png',
        mime: 'image/png',
        byteLength: PNG.length,
        dataBase64: Buffer.from(PNG).toString('base64'),
        createdAt: 0,
        encryptedEnvelope: null,
        encryptedFor: null,
        uploadedFor: null,
      },
    );
    assert.ok(record.createdAt >= before && record.createdAt <= Date.now());
    assert.equal(createAttachmentRecord({ bytes: PNG }).mime, 'image/png');
    assert.equal(createAttachmentRecord({ bytes: PNG, mime: '' }).name, '图片');
    assert.match(
      createAttachmentRecord({ bytes: PNG }).id,
      /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
    );
  });

  test('holds images of 1 byte to 8 MiB', () => {
    const largest = new Uint8Array(8388608);
    largest.set([0xff, 0xd8, 0xff]);
    assert.equal(createAttachmentRecord({ bytes: largest }, ID).byteLength, 8388608);
    const sizeFailure = attachmentFailure('image_too_large', '每张图片需大于 0 字节且不超过 8 MB');
    const tooLarge = new Uint8Array(8388609);
    tooLarge.set([0xff, 0xd8, 0xff]);
    assert.throws(() => createAttachmentRecord({ bytes: tooLarge }, ID), sizeFailure);
    assert.throws(() => createAttachmentRecord({ bytes: new Uint8Array() }, ID), sizeFailure);
  });

  test('checks in order: size, type, declared type, id', () => {
    assert.throws(
      () => createAttachmentRecord({ bytes: PNG, mime: 'image/jpeg' }, ID),
      attachmentFailure('invalid_image_type', '图片格式与文件内容不一致'),
    );
    assert.throws(
      () => createAttachmentRecord({ bytes: bytesOf('text'), mime: 'image/jpeg' }, 'bad'),
      attachmentFailure('unsupported_image'),
    );
    assert.throws(
      () => createAttachmentRecord({ bytes: PNG, mime: 'image/gif' }, 'bad'),
      attachmentFailure('invalid_image_type'),
    );
    assert.throws(
      () => createAttachmentRecord({ bytes: PNG }, 'bad'),
      attachmentFailure('invalid_attachment_id'),
    );
  });
});

describe('attachment base64', () => {
  test('round trips and refuses what is not base64 text', () => {
    const bytes = Uint8Array.from({ length: 70000 }, (_, index) => index % 251);
    const text = encodeAttachmentBase64(bytes);
    assert.equal(text, Buffer.from(bytes).toString('base64'));
    assert.deepEqual(decodeAttachmentBase64(text), bytes);
    assert.throws(
      () => decodeAttachmentBase64(null),
      attachmentFailure('invalid_attachment', '图片内容无效'),
    );
    assert.throws(
      () => decodeAttachmentBase64('not*base64'),
      attachmentFailure('invalid_attachment', '图片内容损坏'),
    );
    assert.throws(
      () => decodeAttachmentBase64('AAAAA'),
      attachmentFailure('invalid_attachment', '图片内容损坏'),
    );
  });
});

describe('attachment references', () => {
  test('are found left to right with their names, ids and offsets', () => {
    const upper = ID.toUpperCase();
    const text = `前言😀![图 1](attachment:${ID})\n![](ATTACHMENT:${upper})![a[b(c](attachment:${ID}) end`;
    const found = parseAttachmentReferences(text);
    assert.deepEqual(
      found.map(({ id, name }) => ({ id, name })),
      [
        { id: ID, name: '图 1' },
        { id: ID, name: '' },
        { id: ID, name: 'a[b(c' },
      ],
    );
    for (const reference of found) {
      assert.equal(text[reference.index], '!');
      assert.equal(text[reference.end - 1], ')');
    }
    assert.equal(found[0].index, 4); // UTF-16 code units: two for 前言, two for the emoji
  });

  test('are not references when the name breaks the line or the target is not an id', () => {
    const texts = [
      `![two\nlines](attachment:${ID})`,
      `![x](attachment:${ID.slice(0, -1)})`,
      `![x](attachment: ${ID})`,
      `![x](https://example/${ID})`,
      `[x](attachment:${ID})`,
      `![x] (attachment:${ID})`,
    ];
    for (const text of texts) assert.deepEqual(parseAttachmentReferences(text), [], text);
    assert.deepEqual(parseAttachmentReferences(null), []);
  });

  test('stripping joins the surrounding text and changes nothing else', () => {
    const reference = attachmentReferenceText({ id: ID, name: 'a' });
    assert.equal(
      stripAttachmentReferences(`before\n${reference}\n after ${reference}x`),
      'before\n\n after x',
    );
    assert.equal(stripAttachmentReferences('  no images  '), '  no images  ');
    assert.equal(stripAttachmentReferences(undefined), '');
  });

  test('one scan finds what the pattern would, on every small text of reference pieces', () => {
    // The pattern the scan replaces, as the reference behaviour.
    const pattern =
      /!\[([^\]\n]*)\]\(attachment:([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\)/gi;
    const byPattern = (text) =>
      [...text.matchAll(pattern)].map((match) => ({
        id: match[2].toLowerCase(),
        name: match[1],
        index: match.index,
        end: match.index + match[0].length,
      }));
    const pieces = [
      '!', '[', ']', '(', ')', '\n', '\r', 'a', '图', '![', '](', ':', '-',
      `](attachment:${ID})`, `](ATTACHMENT:${ID.toUpperCase()})`, `(attachment:${ID})`,
      `](attachment:${ID.slice(0, 35)})`, `](attachment:${ID}`, 'attachment:', ID,
    ];
    let seed = 20240615;
    const random = (limit) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed % limit;
    };
    for (let round = 0; round < 20_000; round += 1) {
      let text = '';
      for (let count = random(9); count > 0; count -= 1) text += pieces[random(pieces.length)];
      assert.deepEqual(parseAttachmentReferences(text), byPattern(text), JSON.stringify(text));
      assert.equal(stripAttachmentReferences(text), text.replace(pattern, ''), JSON.stringify(text));
    }
  });

  test('the written form uses the sanitised name and the lower-case id, and parses back', () => {
    const written = attachmentReferenceText({
      id: ID.toUpperCase(),
      name: 'shots/[best]\tone.png',
    });
    assert.equal(written, `![best  one.png](attachment:${ID})`);
    assert.deepEqual(parseAttachmentReferences(written), [
      { id: ID, name: 'best  one.png', index: 0, end: written.length },
    ]);
    assert.equal(attachmentReferenceText({ id: ID }), `![图片](attachment:${ID})`);
  });
});
