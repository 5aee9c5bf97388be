// A user registers a folder of recordings in the desktop app, scans it and imports one
// recording, all through the real app's command channel; the folder dialog is scripted.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdir, readFile, readdir, utimes, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { cancel, choose, startDialogScript } from '../../support/dialog_script.mjs';
import { invoke, launchApp } from './support/app.mjs';

let dialogs;
let app;
before(async () => {
  dialogs = await startDialogScript();
  app = await launchApp({ env: { TARNWICK_TEST_DIALOGS: dialogs.socketPath } });
});
after(async () => {
  await app?.close();
  await dialogs?.close();
});

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const call = async (command, request) => {
  const reply = await invoke(app.session, command, request === undefined ? {} : { request });
  assert.ok(reply.ok, `${command} rejected ${reply.error}`);
  return reply.value;
};

test('a registered folder is scanned and one recording imported into the cache', async () => {
  const folder = join(app.data.home, '会议录音');
  await mkdir(join(folder, '2024'), { recursive: true });
  const talk = Buffer.from('a recording of a meeting '.repeat(4000));
  const files = { '周一.m4a': talk, '2024/memo.MP3': Buffer.from('memo'), 'notes.txt': Buffer.from('not audio') };
  const anHourAgo = new Date(Date.now() - 3_600_000);
  for (const [name, bytes] of Object.entries(files)) {
    await writeFile(join(folder, name), bytes);
    await utimes(join(folder, name), anHourAgo, anHourAgo);
  }

  dialogs.queue(cancel());
  assert.equal(await call('native_recording_sources_add', { kind: 'folder' }), null);

  dialogs.queue(choose(folder));
  const source = await call('native_recording_sources_add', { kind: 'folder' });
  assert.equal(dialogs.log.at(-1).title, '授权只读扫描此录音文件夹（不会删除原件）');
  assert.equal(source.kind, 'folder');
  assert.equal(source.name, '会议录音');
  assert.match(source.sourceId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(await call('native_recording_sources_list'), [source]);

  const scanned = await call('native_recording_sources_scan', { sourceId: source.sourceId });
  assert.equal(scanned.sourceId, source.sourceId);
  assert.equal(scanned.skipped, 0);
  assert.equal(scanned.truncated, false);
  const byName = Object.fromEntries(scanned.items.map((item) => [item.name, item]));
  assert.deepEqual(Object.keys(byName).sort(), ['memo.MP3', '周一.m4a']);
  assert.equal(byName['周一.m4a'].sha256, sha256(talk));
  assert.equal(byName['周一.m4a'].byteLength, talk.length);
  assert.equal(byName['memo.MP3'].mime, 'audio/mpeg');

  const imported = await call('native_recording_sources_import', {
    sourceId: source.sourceId,
    itemId: byName['周一.m4a'].itemId,
  });
  assert.deepEqual(Object.keys(imported).sort(), ['byteLength', 'complete', 'handle', 'mime', 'name', 'owned']);
  assert.equal(imported.name, '周一.m4a');
  assert.equal(imported.mime, 'audio/mp4');
  assert.equal(imported.complete, true);
  const media = join(app.data.dataDir, 'native-media');
  assert.equal(sha256(await readFile(join(media, `${imported.handle}.bin`))), sha256(talk));
  const stat = await call('native_file_stat', { handle: imported.handle });
  assert.equal(stat.byteLength, talk.length);

  // Removing forgets the folder and keeps every file in it, and the imported copy.
  assert.deepEqual(await call('native_recording_sources_remove', { sourceId: source.sourceId }), { removed: true });
  assert.deepEqual(await call('native_recording_sources_list'), []);
  for (const [name, bytes] of Object.entries(files)) assert.deepEqual(await readFile(join(folder, name)), bytes);
  assert.ok((await readdir(media)).includes(`${imported.handle}.bin`));
});
