import assert from 'node:assert/strict';
import { test } from 'node:test';

import { freshStore, uuid } from './recorder_support.mjs';

const REC = uuid(1);
const record = (status, extra = {}) => ({
  recordingId: REC,
  status,
  startedAt: 1,
  endedAt: null,
  durationMs: 0,
  byteLength: 0,
  mime: 'audio/webm',
  name: 'r.webm',
  ...extra,
});
const photo = (n, size = 10, extra = {}) => ({
  photoId: uuid(100 + n),
  recordingId: REC,
  name: '材料照片.jpg',
  mime: 'image/jpeg',
  byteLength: size,
  offsetMs: 0,
  paused: false,
  capturedAt: 1,
  blob: new Blob([new Uint8Array(size)]),
  ...extra,
});

async function putTransfer(database, value) {
  await database.runStoreRequest('records', 'readwrite', (s) => s.put(value));
}

test('cancelled is final: a later put is skipped yet succeeds, a late piece is not stored', async () => {
  const { store } = freshStore();
  await store.put(record('recording'));
  await store.append(REC, 0, new Blob(['ab']));
  await store.addPhoto(photo(1));
  const cancelled = await store.cancel(REC, record('recording', { byteLength: 2 }));
  assert.deepEqual(cancelled, {
    ...record('recording'),
    status: 'cancelled',
    cancelledAt: 5_000,
    byteLength: 0,
  });
  assert.deepEqual(await store.photos(REC), []);
  await store.put(record('recording', { byteLength: 9 }));
  await store.append(REC, 1, new Blob(['late']));
  assert.equal((await store.get(REC)).status, 'cancelled');
  assert.equal((await store.source(await store.get(REC))).byteLength, 0);
  // A piece of a recording that is not stored at all is kept.
  await store.append(uuid(2), 0, new Blob(['x']));
  assert.equal((await store.source({ recordingId: uuid(2) })).byteLength, 1);
});

test('source joins the pieces in piece order under the record name and type', async () => {
  const { store } = freshStore();
  await store.put(record('completed'));
  for (const [index, text] of [
    [2, 'C'],
    [0, 'A'],
    [10, 'D'],
    [1, 'B'],
  ])
    await store.append(REC, index, new Blob([text]));
  const source = await store.source(await store.get(REC));
  assert.deepEqual([source.name, source.mime, source.byteLength], ['r.webm', 'audio/webm', 4]);
  assert.equal(new TextDecoder().decode(await source.read(0, 4)), 'ABCD');
  const unnamed = await store.source({ recordingId: REC, name: '', mime: '' });
  assert.deepEqual([unnamed.name, unnamed.mime], ['录音', 'application/octet-stream']);
});

test('photo guards, each in the adding transaction', async () => {
  const { store, database } = freshStore();
  await store.put(record('recording'));
  await store.addPhoto(photo(1, 2_097_152));
  await assert.rejects(store.addPhoto(photo(2, 2_097_153)), {
    code: 'recording_photo_too_large',
    message: '照片过大',
  });
  await assert.rejects(store.addPhoto({ ...photo(2), blob: 'not a blob' }), {
    code: 'recording_photo_too_large',
  });
  await assert.rejects(store.addPhoto({ ...photo(2), photoId: 'X' }), {
    code: 'invalid_transfer_id',
    message: '文件编号无效',
  });
  await assert.rejects(store.addPhoto({ ...photo(2), recordingId: REC.replace('4000', '4A00') }), {
    code: 'invalid_transfer_id',
  });
  await assert.rejects(store.addPhoto({ ...photo(2), recordingId: uuid(9) }), {
    code: 'recording_not_active',
    message: '录音已结束或放弃，本次照片未添加',
  });
  for (let n = 2; n <= 20; n += 1) await store.addPhoto(photo(n));
  await assert.rejects(store.addPhoto(photo(21)), {
    code: 'recording_photo_limit',
    message: '每次录音最多 20 张照片',
  });
  assert.equal((await store.photos(REC)).length, 20, 'the 20 stored stay');
  await store.removePhoto(photo(20).photoId);

  await store.put(record('completed'));
  await assert.rejects(store.addPhoto(photo(30)), { code: 'recording_not_active' });
  await store.addPhoto(photo(30), { allowDraft: true });
  await store.removePhoto(photo(30).photoId);
  for (const transfer of [
    { submitRequested: true },
    { encryptedMetadata: 'sealed' },
    { localState: 'cancelled' },
  ]) {
    await putTransfer(database, { id: REC, kind: 'recording', ...transfer });
    await assert.rejects(store.addPhoto(photo(31), { allowDraft: true }), {
      code: 'recording_not_a_draft',
      message: '录音已提交或放弃，本次照片未添加',
    });
  }
  await putTransfer(database, { id: REC, kind: 'recording', localState: 'draft' });
  await store.addPhoto(photo(31), { allowDraft: true });
  assert.equal((await store.photos(REC)).length, 20);
});

test('photos come back in photo-id order, not in the order taken', async () => {
  const { store } = freshStore();
  await store.put(record('paused'));
  for (const n of [7, 3, 9, 1]) await store.addPhoto(photo(n));
  assert.deepEqual(
    (await store.photos(REC)).map((p) => p.photoId),
    [1, 3, 7, 9].map((n) => uuid(100 + n)),
  );
});

test('discard removes audio, photos and the record; list is in key order', async () => {
  const { store } = freshStore();
  await store.put(record('recording'));
  await store.put({ ...record('completed'), recordingId: uuid(0) });
  await store.append(REC, 0, new Blob(['a']));
  await store.addPhoto(photo(1));
  assert.deepEqual(
    (await store.list()).map((r) => r.recordingId),
    [uuid(0), REC],
  );
  await store.discard(REC);
  assert.equal(await store.get(REC), undefined);
  assert.deepEqual(await store.photos(REC), []);
  assert.equal((await store.source({ recordingId: REC })).byteLength, 0);
  await store.discard(REC);
  await assert.rejects(store.discard('nope'), { code: 'invalid_transfer_id' });
  await assert.rejects(store.cancel('nope'), { code: 'invalid_transfer_id' });
});
