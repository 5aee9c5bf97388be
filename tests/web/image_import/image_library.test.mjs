// Images entering the page and coming back for display: the import's refusals, the record check
// before display, one object address per image for the life of the page, and the strip's and
// viewer's pure rules.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { IDBFactory } from '../../../web/node_modules/fake-indexeddb/build/esm/index.js';
import { createBrowserStore } from '../../../web/src/store/browser_store.js';
import { checkAttachmentRecord } from '../../../web/src/image_import/attachment_record_check.js';
import { imageStripEntries } from '../../../web/src/image_import/attachment_viewer.js';
import { createImageLibrary } from '../../../web/src/image_import/image_library.js';
import { imageSaveErrorText, saveResultText } from '../../../web/src/image_import/viewer_texts.js';
import { pngBytes } from '../attachment_sync/support/image_devices.mjs';

function library() {
  const store = createBrowserStore({ indexedDB: new IDBFactory() });
  const urls = {
    made: [],
    revoked: [],
    createObjectURL(blob) {
      const url = `blob:test/${urls.made.length}`;
      urls.made.push({ url, blob });
      return url;
    },
    revokeObjectURL: (url) => urls.revoked.push(url),
  };
  return { store, urls, images: createImageLibrary({ store, fetch: () => assert.fail('no network'), urls }) };
}

describe('importImageFile', () => {
  test('stores a record without an envelope; a pasted image without a name gets one', async () => {
    const { store, images } = library();
    const record = await images.importImageFile(new File([pngBytes(1)], '', { type: 'image/png' }));
    assert.equal(record.name, '粘贴的图片.png');
    assert.deepEqual([record.encryptedEnvelope, record.encryptedFor, record.uploadedFor], [null, null, null]);
    assert.deepEqual(await store.getAttachment(record.id), record);
    const named = await images.importImageFile(new File([pngBytes(2)], 'dir/trip.png', { type: '' }));
    assert.deepEqual([named.name, named.mime], ['trip.png', 'image/png']);
  });

  test('refuses a file over 8 MB before reading it, and what is not an image', async () => {
    const { store, images } = library();
    const huge = { size: 9 * 1024 * 1024, type: 'image/png', name: 'big.png', arrayBuffer: () => assert.fail('read') };
    await assert.rejects(images.importImageFile(huge), { message: '每张图片不超过 8 MB' });
    await assert.rejects(images.importImageFile(null), { message: '每张图片不超过 8 MB' });
    await assert.rejects(images.importImageFile(new File(['just text'], 'notes.png', { type: 'image/png' })), {
      name: 'AttachmentError',
      message: '支持 PNG、JPEG、WebP 或 GIF 图片',
    });
    await assert.rejects(images.importImageFile(new File([pngBytes(3)], 'a.jpg', { type: 'image/jpeg' })), {
      code: 'invalid_image_type',
    });
  });
});

describe('readAttachmentImage', () => {
  test('decodes an image once per page life and answers the same frozen image after that', async () => {
    const { images, urls } = library();
    const record = await images.importImageFile(new File([pngBytes(4)], 'x.png', { type: 'image/png' }));
    const [first, racing] = await Promise.all([images.readAttachmentImage(record.id), images.readAttachmentImage(record.id)]);
    assert.equal(first, racing);
    assert.equal(await images.readAttachmentImage(record.id), first);
    assert.equal(urls.made.length, 1);
    assert.ok(Object.isFrozen(first));
    assert.deepEqual([first.url, first.mime, first.blob.type, first.byteLength], ['blob:test/0', 'image/png', 'image/png', 64]);
    assert.deepEqual(new Uint8Array(await first.blob.arrayBuffer()), pngBytes(4));

    images.releaseAttachmentImages();
    assert.deepEqual(urls.revoked, ['blob:test/0']);
    await images.readAttachmentImage(record.id);
    assert.equal(urls.made.length, 2);
  });

  test('answers null for an image not stored, and nothing is cached for it', async () => {
    const { images, urls } = library();
    assert.equal(await images.readAttachmentImage('00000000-0000-4000-8000-000000000001'), null);
    assert.equal(urls.made.length, 0);
  });
});

describe('checkAttachmentRecord', () => {
  const id = '00000000-0000-4000-8000-0000000000aa';
  const base = { id, name: 'a.png', mime: 'image/png', byteLength: 64, dataBase64: Buffer.from(pngBytes(5)).toString('base64') };

  test('passes a sound record and refuses the rest with their codes', () => {
    assert.deepEqual(checkAttachmentRecord(base, id).bytes, pngBytes(5));
    const cases = [
      [base, 'not-a-uuid', 'attachment_not_available'],
      [base, id.replace('aa', 'ab'), 'attachment_not_available'],
      [{ ...base, byteLength: 0 }, id, 'invalid_attachment_length'],
      [{ ...base, byteLength: 8388609 }, id, 'invalid_attachment_length'],
      [{ ...base, byteLength: '64' }, id, 'invalid_attachment_length'],
      [{ ...base, dataBase64: 'A'.repeat(11184813) }, id, 'invalid_attachment_length'],
      [{ ...base, byteLength: 65 }, id, 'invalid_attachment_length'],
      [{ ...base, dataBase64: Buffer.from('plain text').toString('base64'), byteLength: 10 }, id, 'unsupported_image'],
      [{ ...base, mime: 'image/gif' }, id, 'invalid_image_type'],
    ];
    for (const [record, asked, code] of cases) {
      assert.throws(() => checkAttachmentRecord(record, asked), { name: 'AttachmentError', code }, `${code} ${asked}`);
    }
  });
});

describe('the strip and the viewer', () => {
  test('one card per image, at its first reference, with the name of its last', () => {
    const a = '00000000-0000-4000-8000-00000000000a';
    const b = '00000000-0000-4000-8000-00000000000b';
    const body = `![first](attachment:${a})\ntext ![](attachment:${b})\n![second](attachment:${a.toUpperCase()})`;
    assert.deepEqual(imageStripEntries(body), [
      { id: a, name: 'second' },
      { id: b, name: '图片' },
    ]);
    assert.deepEqual(imageStripEntries(null), []);
  });

  test('save results read as the viewer shows them', () => {
    const cases = [
      [{ status: 'saved', destination: 'gallery' }, '原图已保存到系统相册。'],
      [{ status: 'saved', destination: 'file' }, '原图已保存到你选择的位置。'],
      [{ status: 'cancelled', cleanupPending: true }, '已取消保存，原图仍保留。 本机临时缓存等待清理，请点“清理临时缓存”。'],
      [{ status: 'requested', mobile: true }, '已交给浏览器下载，请查看浏览器的下载列表。'],
      [{ status: 'cleaned' }, '本机临时缓存已清理，可以重新保存图片。'],
      [{ status: 'shared' }, '原图已交给系统分享，请在分享选项中选择保存图片或存到文件。'],
      [undefined, '保存结果尚未确认，请稍后重试。'],
    ];
    for (const [result, text] of cases) assert.equal(saveResultText(result), text);
    assert.equal(imageSaveErrorText({ code: 'image_save_unsupported' }), '此环境暂不能直接保存，请使用系统分享，或长按上方图片保存。');
    assert.equal(imageSaveErrorText('image_save_cleanup_pending'), '保存操作已结束，但本机临时缓存尚未清理，请点“清理临时缓存”重试。');
    assert.equal(imageSaveErrorText(new Error('disk')), '图片尚未保存，请检查剩余空间和系统权限后重试；原图仍保留。');
  });
});
