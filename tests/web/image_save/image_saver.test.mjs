// The image saver: its names and messages, the native save's order of calls, busy flag, abort
// and clean-up, the browser's download and share paths, and the whole native save over the
// real native core with scripted dialogs.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { bytesToBase64 } from '../../../web/src/vault/base64.js';
import {
  createImageSaver,
  decodeStoredImage,
  imageDownloadName,
  imageSaveErrorMessage,
  isSaveCancellation,
} from '../../../web/src/image_save/image_saver.js';
import { imageId, pngBytes } from '../attachment_sync/support/image_devices.mjs';
import { coreHostUnavailable, startCoreHost } from '../store/support/core_host.mjs';
import { cancel, choose } from '../../support/dialog_script.mjs';
import { hostWithDialogsPerTest } from '../store/support/core_host_with_dialogs.mjs';

const HANDLE = '3f2c6a4e-9b1d-4c8e-a7f0-12ab34cd56ef';

function image(bytes = pngBytes(1), fields = {}) {
  return {
    id: imageId(1),
    name: '假期.png',
    mime: 'image/png',
    byteLength: bytes.length,
    dataBase64: bytesToBase64(bytes),
    ...fields,
  };
}

// A stand-in for the native commands that logs each call and answers as the shell does.
function fakeNative({ saveAnswer = { saved: true, destination: 'file' }, failDiscard = () => false } = {}) {
  const calls = [];
  let next = 0;
  const nativeCall = async (command, request) => {
    calls.push({ command, request });
    switch (command) {
      case 'native_file_create':
        next += 1;
        return { handle: HANDLE.slice(0, -1) + String(next % 10) };
      case 'native_file_write':
        return { byteLength: 0, nextOffset: 0 };
      case 'native_file_finish':
        return {};
      case 'native_image_save':
        return typeof saveAnswer === 'function' ? saveAnswer() : saveAnswer;
      case 'native_file_discard':
        if (failDiscard(request.handle)) throw 'native_upload_chunk_in_use';
        return { discarded: true };
      default:
        throw new Error(`unexpected ${command}`);
    }
  };
  return { calls, nativeCall };
}

describe('image saver: names and messages', () => {
  test('the proposed name drops trailing dots, blanks and one image extension', () => {
    const cases = [
      ['图.jpeg ', 'image/jpeg', '图.jpg'],
      ['photo.PNG', 'image/png', 'photo.png'],
      ['', 'image/gif', '图片.gif'],
      ['...', 'image/webp', '图片.webp'],
      ['a.png.png', 'image/png', 'a.png.png'],
      ['notes.txt', 'image/png', 'notes.txt.png'],
      ['x'.repeat(175), 'image/png', `${'x'.repeat(170)}.png`],
      [`${'x'.repeat(169)}😀`, 'image/png', `${'x'.repeat(169)}.png`],
    ];
    for (const [name, mime, expected] of cases) assert.equal(imageDownloadName({ name, mime }), expected, name);
  });

  test('messages follow the first matching code', () => {
    const cleanup = '保存操作已结束，但本机临时缓存尚未清理，请点“清理临时缓存”重试。';
    const permission = '暂未获得图片保存权限，请检查系统权限后重试；原图仍保留。';
    const unsupported = '此环境暂不能直接保存，请使用系统分享，或长按上方图片保存。';
    const invalid = '图片内容校验未通过，未导出损坏文件；原图仍保留，可重新同步后重试。';
    const general = '图片尚未保存，请检查剩余空间和系统权限后重试；原图仍保留。';
    const cases = [
      ['image_save_cleanup_pending', cleanup],
      ['image_save_cleanup_pending: more', general],
      ['native_image_save_permission_required: x', permission],
      ['image_save_permission_deniedx', general],
      ['native_image_save_unsupported', unsupported],
      [{ code: 'image_save_unsupported' }, unsupported],
      ['image_save_invalid_format', invalid],
      ['invalid_attachment_length', invalid],
      ['image_save_verification_failed_x', invalid],
      ['attachment_not_available', general],
      ['image_save_failed', general],
      [new Error('disk'), general],
      [null, general],
    ];
    for (const [code, message] of cases) assert.equal(imageSaveErrorMessage(code), message, String(code?.code ?? code));
  });

  test('cancellations are aborts and the two cancelled codes', () => {
    assert.equal(isSaveCancellation(new DOMException('x', 'AbortError')), true);
    assert.equal(isSaveCancellation({ code: 'native_file_cancelled' }), true);
    assert.equal(isSaveCancellation('native_image_save_cancelled'), true);
    assert.equal(isSaveCancellation(new Error('native_file_cancelled')), false);
  });

  test('a stored image is checked before anything is saved', () => {
    assert.throws(() => decodeStoredImage(image(), 'not an id'), { code: 'invalid_attachment_id' });
    assert.throws(() => decodeStoredImage(image(), imageId(2)), { code: 'attachment_not_available' });
    assert.throws(() => decodeStoredImage(null, imageId(2)), { code: 'attachment_not_available' });
    assert.throws(() => decodeStoredImage(image(pngBytes(1), { byteLength: 8388609 })), {
      code: 'invalid_attachment_length',
      message: '图片内容过大或不完整',
    });
    assert.throws(() => decodeStoredImage(image(pngBytes(1), { byteLength: 65 })), {
      code: 'invalid_attachment_length',
      message: '图片内容不完整，未导出损坏文件',
    });
    const decoded = decodeStoredImage(image(pngBytes(1), { mime: 'application/octet-stream' }));
    assert.equal(decoded.mime, 'image/png');
    assert.deepEqual(decoded.bytes, pngBytes(1));
  });
});

describe('image saver: native save', () => {
  test('stages the bytes in 1 MiB pieces, saves, and discards the staged file', async () => {
    const bytes = pngBytes(3, 2 * 1048576 + 5);
    const { calls, nativeCall } = fakeNative();
    const saver = createImageSaver({ native: true, nativeCall });
    assert.deepEqual(await saver.save(image(bytes)), { status: 'saved', destination: 'file' });
    assert.deepEqual(
      calls.map((call) => call.command),
      [
        'native_file_create',
        'native_file_write',
        'native_file_write',
        'native_file_write',
        'native_file_finish',
        'native_image_save',
        'native_file_discard',
      ],
    );
    assert.deepEqual(calls[0].request, {
      name: '假期.png',
      mime: 'image/png',
      byteLength: bytes.length,
      purpose: 'download',
    });
    assert.deepEqual(
      calls.slice(1, 4).map((call) => [call.request.offset, Buffer.from(call.request.dataBase64, 'base64').length]),
      [
        [0, 1048576],
        [1048576, 1048576],
        [2097152, 5],
      ],
    );
    assert.equal(saver.hasPendingCleanup(), false);
  });

  test('one save at a time; invalid answers are refused', async () => {
    let release;
    const { nativeCall } = fakeNative({
      saveAnswer: () => new Promise((resolve) => (release = () => resolve({ saved: true, destination: 'file' }))),
    });
    const saver = createImageSaver({ native: true, nativeCall });
    const first = saver.save(image());
    assert.throws(() => saver.save(image()), { name: 'ImageSaveError', code: 'image_save_busy', message: '已有图片正在保存' });
    await assert.rejects(saver.cleanup(), { code: 'image_save_busy' });
    while (!release) await new Promise((resolve) => setImmediate(resolve));
    release();
    assert.equal((await first).status, 'saved');

    for (const answer of [{ saved: true, destination: 'cloud' }, { saved: 'yes' }, null]) {
      const other = createImageSaver({ native: true, nativeCall: fakeNative({ saveAnswer: answer }).nativeCall });
      await assert.rejects(other.save(image()), { code: 'image_save_invalid_response', message: '图片保存结果暂未确认' });
    }
    const badHandle = createImageSaver({ native: true, nativeCall: async () => ({ handle: HANDLE.toUpperCase() }) });
    await assert.rejects(badHandle.save(image()), { code: 'image_save_invalid_response', message: '图片暂存信息无效' });
    assert.throws(() => createImageSaver({ native: true, nativeCall }).save({ id: 'x' }), { code: 'invalid_attachment_id' });
    await assert.rejects(createImageSaver({ native: true }).save(image()), { code: 'image_save_unsupported' });
  });

  test('a native side that answers nothing fails the save, never reports a cancel', async () => {
    const saver = createImageSaver({ native: true, nativeCall: async () => null });
    const error = await saver.save(image(), { signal: new AbortController().signal }).then(
      (result) => assert.fail(`a save answered ${JSON.stringify(result)}`),
      (failure) => failure,
    );
    assert.equal(error.code, 'image_save_invalid_response');
    assert.equal(saver.hasPendingCleanup(), false);
  });

  test('an abort during the upload cancels and discards what was staged', async () => {
    const controller = new AbortController();
    const { calls, nativeCall } = fakeNative();
    const aborting = async (command, request) => {
      const answer = await nativeCall(command, request);
      if (command === 'native_file_write') controller.abort();
      return answer;
    };
    const saver = createImageSaver({ native: true, nativeCall: aborting });
    const outcome = await saver.save(image(pngBytes(1, 3 * 1048576)), { signal: controller.signal });
    assert.deepEqual(outcome, { status: 'cancelled' });
    assert.equal(calls.filter((call) => call.command === 'native_file_write').length, 1);
    assert.equal(calls.at(-1).command, 'native_file_discard');
    assert.equal(saver.hasPendingCleanup(), false);
  });

  test('a staged file that cannot be discarded is remembered and cleaned later', async () => {
    let pinned = true;
    const { calls, nativeCall } = fakeNative({ failDiscard: () => pinned });
    const saver = createImageSaver({ native: true, nativeCall });
    assert.deepEqual(await saver.save(image()), { status: 'saved', destination: 'file', cleanupPending: true });
    assert.equal(saver.hasPendingCleanup(), true);
    await assert.rejects(saver.cleanup(), { code: 'image_save_cleanup_pending', message: '图片临时缓存等待清理' });
    pinned = false;
    assert.deepEqual(await saver.cleanup(), { status: 'cleaned' });
    assert.equal(saver.hasPendingCleanup(), false);

    // A save that fails while a leftover stays keeps the clean-up's error, marked pending.
    pinned = true;
    const failing = createImageSaver({
      native: true,
      nativeCall: async (command, request) => {
        if (command === 'native_image_save') throw 'image_save_failed';
        return nativeCall(command, request);
      },
    });
    await assert.rejects(failing.save(image()), (error) => error.code === 'image_save_cleanup_pending' && error.cleanupPending);
    pinned = false;
    await assert.rejects(failing.save(image()), (error) => error === 'image_save_failed');
    assert.ok(calls.length > 0);
  });
});

describe('image saver: browser save', () => {
  function page() {
    const made = [];
    const revoked = [];
    const deferred = [];
    const clicked = [];
    const body = { children: [], append: (node) => body.children.push(node) };
    const document = {
      body,
      createElement: () => {
        const link = { click: () => clicked.push({ ...link }), remove: () => body.children.splice(body.children.indexOf(link), 1) };
        return link;
      },
    };
    const urlApi = {
      createObjectURL: (blob) => (made.push(blob), `blob:${made.length}`),
      revokeObjectURL: (url) => revoked.push(url),
    };
    return { document, urlApi, made, revoked, deferred, clicked, defer: (run, ms) => deferred.push({ run, ms }) };
  }

  test('downloads under the proposed name and revokes the address a minute later', async () => {
    const p = page();
    const saver = createImageSaver({ document: p.document, urlApi: p.urlApi, defer: p.defer, mobile: false });
    assert.deepEqual(await saver.save(image(pngBytes(1), { name: '图.jpeg ' , mime: 'image/png' })), { status: 'requested', mobile: false });
    assert.deepEqual(p.clicked.map(({ href, download, rel }) => ({ href, download, rel })), [
      { href: 'blob:1', download: '图.png', rel: 'noopener' },
    ]);
    assert.equal(p.made[0].type, 'image/png');
    assert.equal(p.document.body.children.length, 0);
    assert.deepEqual(p.revoked, []);
    assert.equal(p.deferred[0].ms, 60000);
    p.deferred[0].run();
    assert.deepEqual(p.revoked, ['blob:1']);
    await assert.rejects(createImageSaver({ document: null, urlApi: p.urlApi }).save(image()), {
      code: 'image_save_unsupported',
      message: '浏览器没有图片保存能力',
    });
  });

  test('mobile devices share the file; a refusal has its own code', async () => {
    const shared = [];
    const navigator = {
      userAgent: 'Mozilla/5.0 (iPhone)',
      canShare: () => true,
      share: async (data) => shared.push(data),
    };
    const saver = createImageSaver({ navigator, document: null, urlApi: null });
    assert.deepEqual(await saver.save(image()), { status: 'shared' });
    assert.equal(shared[0].title, '假期.png');
    assert.equal(shared[0].files[0].name, '假期.png');
    navigator.share = async () => {
      throw new DOMException('no', 'AbortError');
    };
    assert.deepEqual(await saver.save(image()), { status: 'cancelled' });
    navigator.share = async () => {
      throw new DOMException('no', 'NotAllowedError');
    };
    await assert.rejects(saver.save(image()), { code: 'image_save_permission_denied', message: '浏览器未允许系统分享' });
  });
});

const unavailable = coreHostUnavailable();

describe('image saver over the native core', { skip: unavailable ?? false }, () => {
  const native = hostWithDialogsPerTest();

  test('writes the exact bytes where the dialog chose and leaves nothing staged', async () => {
    const { dialogs, host, nativeCall, staged } = native;
    const bytes = pngBytes(9, 1048576 * 2 + 100);
    const target = join(host.dataHome, 'saved.png');
    dialogs.queue(choose(target));
    const saver = createImageSaver({ native: true, nativeCall });
    assert.deepEqual(await saver.save(image(bytes, { name: 'con.png' })), { status: 'saved', destination: 'file' });
    assert.deepEqual(new Uint8Array(await readFile(target)), bytes);
    assert.deepEqual(dialogs.log, [{ kind: 'save_file', title: '保存图片（请选择新文件名）', proposedName: '_con.png' }]);
    assert.deepEqual(await staged(), []);
  });

  test('a dismissed dialog cancels and discards; an existing file is never replaced', async () => {
    const { dialogs, host, nativeCall, staged } = native;
    const saver = createImageSaver({ native: true, nativeCall });
    dialogs.queue(cancel());
    assert.deepEqual(await saver.save(image()), { status: 'cancelled' });
    assert.deepEqual(await staged(), []);

    const taken = join(host.dataHome, 'taken.png');
    await writeFile(taken, 'keep me');
    dialogs.queue(choose(taken));
    await assert.rejects(saver.save(image()), (error) => error === 'image_save_failed');
    assert.equal(await readFile(taken, 'utf8'), 'keep me');
    assert.deepEqual(await staged(), []);
  });

  test('a pinned staged file waits for the clean-up', async () => {
    const { dialogs, nativeCall, staged } = native;
    const saver = createImageSaver({ native: true, nativeCall });
    const pinning = native.pinningCall();
    dialogs.queue(cancel());
    const pinnedSaver = createImageSaver({ native: true, nativeCall: pinning.nativeCall });
    assert.deepEqual(await pinnedSaver.save(image()), { status: 'cancelled', cleanupPending: true });
    assert.equal(pinnedSaver.hasPendingCleanup(), true);
    await pinning.unpin();
    assert.deepEqual(await pinnedSaver.cleanup(), { status: 'cleaned' });
    assert.deepEqual(await staged(), []);
    assert.equal(saver.hasPendingCleanup(), false);
  });
});

describe('file cache over the native core: a crash mid-upload', { skip: unavailable ?? false }, () => {
  test('after kill -9 the same pieces are sent again from 0 and the file ends whole', async () => {
    const piece = 1048576;
    const source = Buffer.alloc(5 * piece);
    for (let index = 0; index < source.length; index += 1) source[index] = (index * 131 + (index >> 12)) & 0xff;
    const write = (host, handle, index) =>
      host.invoke('native_file_write', {
        request: { handle, offset: index * piece, dataBase64: source.subarray(index * piece, (index + 1) * piece).toString('base64') },
      });

    let host = await startCoreHost();
    const { handle } = await host.invoke('native_file_create', {
      request: { name: 'relay.bin', mime: 'application/octet-stream', byteLength: source.length, purpose: 'download' },
    });
    for (let index = 0; index < 3; index += 1) await write(host, handle, index);
    await host.kill();

    host = await startCoreHost({ dataHome: host.dataHome });
    try {
      for (let index = 0; index < 5; index += 1)
        assert.deepEqual(await write(host, handle, index), { byteLength: piece, nextOffset: (index + 1) * piece });
      assert.equal((await host.invoke('native_file_finish', { request: { handle } })).complete, true);
      const bin = join(host.dataHome, 'app.tarnwick.notes', 'native-media', `${handle}.bin`);
      const digest = (bytes) => createHash('sha256').update(bytes).digest('hex');
      assert.equal(digest(await readFile(bin)), digest(source));
      const pruned = await host.invoke('native_file_prune_cache', { request: { referencedHandles: [] } });
      assert.deepEqual(pruned.prunedHandles, []);
      assert.equal((await host.invoke('native_file_stat', { request: { handle } })).complete, true);
    } finally {
      await host.close();
    }
  });
});
