// Image sync against the loopback server: uploads before the operations that reference them,
// once per image and target; the download pass with its bounds and back-off; streamed bodies cut
// at their limit; the request's headers, time-out and refusal of redirects; and the mend that a
// referenced image nobody has does not stop the sync of every note.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { startTestServer } from '../../server/test_server.mjs';
import {
  DOWNLOAD_PASS,
  downloadAttachment,
  downloadMissingAttachments,
  downloadRetryDelay,
  uploadReferencedAttachments,
} from '../../../web/src/attachment_sync/attachment_sync.js';
import { readAttachmentTarget } from '../../../web/src/attachment_sync/attachment_target.js';
import { MAX_SERVER_TEXT } from '../../../web/src/attachment_sync/server_text.js';
import { decodeAttachmentBase64 } from '../../../web/src/attachments/attachment_record.js';
import { OTHER_VAULT_KEY } from '../sync/support/devices.mjs';
import {
  attachmentReferenceText,
  createImageDevice,
  imageId,
  imageRequests,
  pngBytes,
} from './support/image_devices.mjs';

const TOKEN = 'a'.repeat(32);
const MISSING_TEXT = '同步服务尚未提供这张图片，请稍后重试或更新服务';

let server;
let a;
let b;
beforeEach(async () => {
  server = await startTestServer({ tokens: [TOKEN] });
  a = await createImageDevice({ deviceId: 'device-a', serverUrl: server.url, token: TOKEN });
  b = await createImageDevice({ deviceId: 'device-b', serverUrl: server.url, token: TOKEN });
});
afterEach(() => server.close());

const reference = (record, name = record.name) => attachmentReferenceText({ id: record.id, name });
const byteText = (bytes) => Buffer.from(bytes).toString('latin1');

describe('uploads before the operations that reference them', () => {
  test('an image referenced three times is sealed and sent once, before the sync request, and not again', async () => {
    const image = await a.addImage(1);
    await a.write('n', ['Trip', reference(image), reference(image, 'again'), reference(image)].join('\n'));
    await a.sync();

    const puts = imageRequests(server, 'PUT');
    assert.equal(puts.length, 1);
    const syncIndex = server.log.findIndex((entry) => entry.path === '/api/sync');
    assert.ok(server.log.indexOf(puts[0]) < syncIndex, 'the image goes before the note');
    assert.equal(puts[0].headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(puts[0].headers['x-tarnwick-vault'], (await readAttachmentTarget(a.adapter)).vaultId);
    assert.equal(puts[0].headers['content-type'], 'application/octet-stream');
    // Sealed: the envelope, never the image bytes.
    assert.equal(puts[0].body.subarray(0, 4).toString(), 'TWA1');
    assert.ok(!byteText(puts[0].body).includes(byteText(pngBytes(1).subarray(8))));

    const stored = await a.store.getAttachment(image.id);
    assert.equal(stored.uploadedFor, `${server.url}|${(await readAttachmentTarget(a.adapter)).vaultId}`);
    await a.write('n', ['Trip!', reference(image)].join('\n'));
    await a.sync();
    assert.equal(imageRequests(server, 'PUT').length, 1);
  });

  test('a new vault key seals the image again; a new address alone sends the same envelope', async () => {
    const image = await a.addImage(2);
    await a.write('n', reference(image));
    await a.sync();
    const first = imageRequests(server, 'PUT')[0].body;

    const again = [{ body: reference(image) }];
    const moved = await startTestServer({ tokens: [TOKEN] });
    const rekeyed = await startTestServer({ tokens: [TOKEN] });
    try {
      await a.store.setMeta('serverUrl', moved.url);
      assert.deepEqual(await uploadReferencedAttachments(a.adapter, again), { uploaded: 1 });
      assert.deepEqual(imageRequests(moved, 'PUT')[0].body, first);

      await a.store.setMeta('serverUrl', rekeyed.url);
      await a.store.setMeta('vaultKey', OTHER_VAULT_KEY);
      assert.deepEqual(await uploadReferencedAttachments(a.adapter, again), { uploaded: 1 });
      const resealed = imageRequests(rekeyed, 'PUT')[0].body;
      assert.notDeepEqual(resealed, first);
      const stored = await a.store.getAttachment(image.id);
      assert.equal(stored.encryptedFor, (await readAttachmentTarget(a.adapter)).vaultId);
      assert.deepEqual(Buffer.from(decodeAttachmentBase64(stored.encryptedEnvelope)), resealed);
    } finally {
      await moved.close();
      await rekeyed.close();
    }
  });

  test('a failed upload ends the exchange before its request; the note stays pending', async () => {
    const image = await a.addImage(3);
    await a.write('n', reference(image));
    server.fault({ path: '/api/attachments/:id', method: 'PUT', status: 507, body: { error: '空间不足', code: 'storage_full' } });
    await assert.rejects(a.sync(), { name: 'AttachmentError', code: 'storage_full', message: '空间不足' });
    assert.equal(server.requestsTo('/api/sync').length, 0);
    assert.equal((await a.pending()).length, 1);
    const sealed = await a.store.getAttachment(image.id);
    assert.ok(sealed.encryptedEnvelope !== null && sealed.uploadedFor === null);
  });

  test('an image referenced but never held is fetched from the server during the upload step', async () => {
    const image = await a.addImage(4);
    await a.write('n', reference(image));
    await a.sync();
    // B gets an operation that references A's image before B ever synced A's note.
    await b.write('copy', `pasted ${reference(image)}`);
    await b.sync();
    assert.equal(imageRequests(server, 'GET').length, 1);
    assert.equal((await b.store.getAttachment(image.id)).dataBase64, image.dataBase64);
  });
});

describe('an image that neither this device nor the server holds', () => {
  test('does not stop the text: the note syncs, and the image waits as missing', async () => {
    const ghost = imageId(99);
    const held = await a.addImage(5);
    await a.write('typed', `from elsewhere ![x](attachment:${ghost})`);
    await a.write('other', reference(held));
    const result = await a.sync();
    assert.equal(result.pending, 0);
    assert.equal(server.vault((await readAttachmentTarget(a.adapter)).vaultId).notes.size, 2);
    assert.equal(imageRequests(server, 'PUT').length, 1);

    const summary = await downloadMissingAttachments(a.adapter);
    assert.equal(summary.missing, 1);
    assert.deepEqual(summary.errors, [{ id: ghost, code: 'attachment_http_404', message: MISSING_TEXT }]);
  });

  test("the server's own text and code for a missing image reach the summary", async () => {
    server.knobs.missingAttachmentJson = true;
    await a.write('typed', `![x](attachment:${imageId(98)})`);
    await a.sync();
    const { errors } = await downloadMissingAttachments(a.adapter);
    assert.deepEqual(errors.map(({ code, message }) => [code, message]), [['attachment_not_found', '云端没有这张图片']]);
  });

  test('other refusals of that download still end the exchange', async () => {
    await a.write('typed', `![x](attachment:${imageId(97)})`);
    server.fault({ path: '/api/attachments/:id', method: 'GET', status: 500 });
    await assert.rejects(a.sync(), { code: 'attachment_http_500', message: '图片同步失败（500）' });
    assert.equal(server.requestsTo('/api/sync').length, 0);
  });
});

describe('download pass', () => {
  /** A stores `count` images referenced by two notes and syncs them; B pulls the notes only. */
  async function imagesOnServer(count) {
    const records = [];
    for (let n = 0; n < count; n += 1) records.push(await a.addImage(100 + n));
    await a.write('first', records.slice(0, 4).map((record) => reference(record)).join('\n'));
    await a.write('open', records.slice(4).map((record) => reference(record)).join('\n'));
    await a.sync();
    await b.sync();
    server.log.length = 0;
    return records;
  }

  test('twelve missing images: eight attempts, the open note first, four deferred to the next pass', async () => {
    const records = await imagesOnServer(12);
    const summary = await downloadMissingAttachments(b.adapter, { priorityNoteId: 'open' });
    assert.deepEqual(
      { ...summary, errors: summary.errors.length },
      { downloaded: 8, missing: 4, pending: 4, deferred: 4, errors: 0 },
    );
    const fetched = imageRequests(server, 'GET').map((entry) => entry.path.split('/').pop());
    assert.deepEqual(fetched, records.slice(4).map((record) => record.id));

    const next = await downloadMissingAttachments(b.adapter, { priorityNoteId: 'open' });
    assert.equal(next.downloaded, 4);
    assert.equal(next.missing, 0);
    const stored = await b.store.getAttachment(records[0].id);
    assert.equal(stored.dataBase64, records[0].dataBase64);
    assert.equal(stored.uploadedFor, (await readAttachmentTarget(b.adapter)).target);
    // Held and uploaded: B's next sync sends nothing again.
    await b.write('first', (await b.note('first')).body + '\nmore');
    await b.sync();
    assert.equal(imageRequests(server, 'PUT').length, 0);
  });

  test('nothing missing asks nothing, not even the configuration', async () => {
    const summary = await downloadMissingAttachments({ ...b.adapter, getMeta: () => assert.fail('read the target') });
    assert.deepEqual(summary, { downloaded: 0, missing: 0, pending: 0, deferred: 0, errors: [] });
  });

  test('deleted notes count only when asked, or when they are the note on show', async () => {
    const [record] = await imagesOnServer(1);
    const trashed = { ...(await b.note('first')), deletedAt: 5 };
    await b.store.putNote(trashed);
    assert.equal((await downloadMissingAttachments(b.adapter, { includeDeleted: false })).missing, 0);
    const shown = await downloadMissingAttachments(b.adapter, { includeDeleted: false, priorityNoteId: 'first' });
    assert.equal(shown.downloaded, 1);
    assert.ok(await b.store.getAttachment(record.id));
  });

  test('the back-off is 2, 4, 8, 16, 32, 64 s and then 120 s', () => {
    assert.deepEqual(
      [1, 2, 3, 4, 5, 6, 7, 8, 20].map((failures) => downloadRetryDelay(failures) / 1000),
      [2, 4, 8, 16, 32, 64, 120, 120, 120],
    );
  });

  test('a failing image is tried again only after its back-off, and its entry goes once it arrives', async () => {
    const [record] = await imagesOnServer(1);
    let now = 1_000_000;
    const pass = () => downloadMissingAttachments(b.adapter, { now: () => now });
    const failNext = () => server.fault({ path: '/api/attachments/:id', method: 'GET', status: 503 });

    failNext();
    assert.equal((await pass()).errors.length, 1);
    now += 1999;
    assert.deepEqual(await pass().then(({ deferred, errors }) => [deferred, errors.length]), [1, 0]);
    failNext();
    now += 1;
    assert.equal((await pass()).errors[0].code, 'attachment_http_503');
    now += 3999;
    assert.equal((await pass()).deferred, 1);
    now += 1;
    assert.equal((await pass()).downloaded, 1);
    assert.equal(imageRequests(server, 'GET').length, 3);
    assert.ok(await b.store.getAttachment(record.id));
  });

  test('a pass stops taking up images after 5 s', async () => {
    await imagesOnServer(3);
    let now = 0;
    const slowAdapter = {
      ...b.adapter,
      fetch: async (input, init) => {
        now += DOWNLOAD_PASS.maxMs;
        return b.adapter.fetch(input, init);
      },
    };
    const summary = await downloadMissingAttachments(slowAdapter, { now: () => now });
    assert.deepEqual([summary.downloaded, summary.deferred], [1, 2]);
  });
});

describe('image requests', () => {
  async function oneImageOnServer() {
    const image = await a.addImage(7);
    await a.write('n', reference(image));
    await a.sync();
    return { image, target: await readAttachmentTarget(b.adapter) };
  }

  test('a lying Content-Length of 9 MB is refused before the body is read', async () => {
    const { image, target } = await oneImageOnServer();
    server.fault({ path: '/api/attachments/:id', method: 'GET', declaredLength: 9 * 1024 * 1024 });
    const started = Date.now();
    await assert.rejects(downloadAttachment(b.adapter, target, image.id), {
      code: 'image_too_large',
      message: '云端图片超出大小限制',
    });
    // The server never finishes that body: reading it would have waited for the time-out.
    assert.ok(Date.now() - started < 5000);
    assert.equal(await b.store.getAttachment(image.id), null);
  });

  test('a streamed body over the limit is cut off, and nothing is stored', async () => {
    const { image, target } = await oneImageOnServer();
    const oversized = Buffer.alloc(8_396_801, 1);
    const chunked = {
      ...b.adapter,
      fetch: async () =>
        new Response(new Blob([oversized]).stream(), { status: 200, headers: { 'Content-Type': 'application/octet-stream' } }),
    };
    await assert.rejects(downloadAttachment(chunked, target, image.id), { code: 'image_too_large' });
    assert.equal(await b.store.getAttachment(image.id), null);
  });

  test('an empty body is refused as an empty image', async () => {
    const { image, target } = await oneImageOnServer();
    server.fault({ path: '/api/attachments/:id', method: 'GET', status: 200, body: '' });
    await assert.rejects(downloadAttachment(b.adapter, target, image.id), {
      code: 'invalid_attachment_envelope',
      message: '云端图片内容为空',
    });
  });

  test('a redirect fails the request, and nothing reaches the other address', async () => {
    const { image, target } = await oneImageOnServer();
    const elsewhere = `${server.url}/api/attachments/${imageId(1)}`;
    server.fault({ path: '/api/attachments/:id', method: 'GET', status: 302, headers: { Location: elsewhere } });
    await assert.rejects(downloadAttachment(b.adapter, target, image.id), TypeError);
    assert.equal(server.log.filter((entry) => entry.path.endsWith(imageId(1))).length, 0);
  });

  test('no answer within the time-out is "attachment_timeout"', async () => {
    const { image, target } = await oneImageOnServer();
    const held = server.hold({ path: '/api/attachments/:id', method: 'GET' });
    await assert.rejects(downloadAttachment(b.adapter, target, image.id, { timing: { timeoutMs: 100 } }), {
      code: 'attachment_timeout',
      message: '图片同步超时，已保留本机副本',
    });
    held.release();
  });

  test("a server's error text is shown capped", async () => {
    const { image, target } = await oneImageOnServer();
    server.fault({ path: '/api/attachments/:id', method: 'GET', status: 403, body: { error: '拒'.repeat(1000), code: 'denied' } });
    const error = await downloadAttachment(b.adapter, target, image.id).catch((failure) => failure);
    assert.equal(error.code, 'denied');
    assert.equal(error.message.length, MAX_SERVER_TEXT);
    assert.ok(error.message.endsWith('…'));
  });

  test('a settings change during a download stores nothing', async () => {
    const { image, target } = await oneImageOnServer();
    const held = server.hold({ path: '/api/attachments/:id', method: 'GET' });
    const download = downloadAttachment(b.adapter, target, image.id);
    await held.arrival;
    await b.store.setMeta('serverToken', 'b'.repeat(32));
    held.release();
    await assert.rejects(download, { code: 'attachment_target_changed' });
    assert.equal(await b.store.getAttachment(image.id), null);
  });

  test('the target refuses addresses that would expose the token', async () => {
    const cases = [
      ['', 'attachment_sync_not_configured'],
      ['not a url', 'attachment_sync_not_configured'],
      ['http://example.com', 'insecure_attachment_url'],
      ['http://user:pw@127.0.0.1:9', 'insecure_attachment_url'],
      ['ftp://127.0.0.1', 'insecure_attachment_url'],
    ];
    for (const [serverUrl, code] of cases) {
      await b.store.setMeta('serverUrl', serverUrl);
      await assert.rejects(readAttachmentTarget(b.adapter), { code }, serverUrl);
    }
    for (const serverUrl of ['https://sync.example', 'http://localhost:9/', 'http://127.8.9.1', 'http://[::1]:3']) {
      await b.store.setMeta('serverUrl', serverUrl);
      assert.equal((await readAttachmentTarget(b.adapter)).serverUrl, serverUrl.replace(/\/$/, ''));
    }
    await b.store.setMeta('vaultKey', 'twk1.short');
    await assert.rejects(readAttachmentTarget(b.adapter), { name: 'SyncEncryptionError', code: 'invalid_key' });
  });
});
