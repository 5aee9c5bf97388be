// Two devices of one sync configuration in the desktop app, through the loopback relay and with
// the save dialogs scripted: the first sends a file; the second downloads and saves it, then
// presses "再次下载" on the saved file's card. The relay is asked for every chunk again, the file
// is verified again and the save dialog opens; the second copy is byte-exact, and no chunk file of
// the second fetch is left in the native cache.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startTestServer } from '../../server/test_server.mjs';
import { choose } from '../../support/dialog_script.mjs';
import { pressCardButton } from './support/page_input.mjs';
import { startConfiguredDevice } from './support/relay_device.mjs';
import { waitFor } from './support/webdriver.mjs';

const TOKEN = 'relay-token';
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
// Two chunks of the relay's 8 MiB.
const SIZE = 9 * 1024 * 1024 + 4321;

describe('"再次下载" of a saved file in the desktop app', { timeout: 600_000 }, () => {
  let server;
  let dir;
  let sender;
  let receiver;
  before(async () => {
    dir = await mkdtemp(join(tmpdir(), 'tarnwick-download-again-'));
    server = await startTestServer({ tokens: [TOKEN] });
    const config = { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY };
    sender = await startConfiguredDevice(config);
    receiver = await startConfiguredDevice(config);
  });
  after(async () => {
    await receiver?.close();
    await sender?.close();
    await server?.close();
    await rm(dir, { recursive: true, force: true });
  });

  const savedCopy = (path) =>
    waitFor(async () => (await stat(path).catch(() => null))?.size === SIZE, {
      timeoutMs: 240_000,
      intervalMs: 500,
      what: `the saved copy ${path}`,
    });

  const recordOf = async (device, id) =>
    (await device.records()).find((record) => record.id === id);

  test('the saved file is fetched, verified and saved again, and leaves no chunk file', async () => {
    const bytes = randomBytes(SIZE);
    const source = join(dir, 'plan.bin');
    await writeFile(source, bytes);
    await sender.open('#open-transfers');
    sender.dialogs.queue(choose(source));
    await sender.click('#pick-transfer');
    const { id, chunkCount } = await waitFor(
      async () =>
        (await sender.records()).find(
          (record) => record.metadata?.name === 'plan.bin' && record.localState === 'uploaded',
        ),
      { timeoutMs: 240_000, intervalMs: 500, what: 'the file sent by the first device' },
    );
    assert.equal(chunkCount, 2);
    const chunksFetchedSince = (mark) =>
      [
        ...new Set(
          server.log
            .slice(mark)
            .filter((entry) => entry.method === 'GET')
            .map((entry) => entry.path)
            .filter((path) => path.startsWith(`/api/transfers/${id}/chunks/`)),
        ),
      ].sort();
    const everyChunk = [0, 1].map((index) => `/api/transfers/${id}/chunks/${index}`);
    const saveDialogs = () =>
      receiver.dialogs.log.filter((request) => request.kind === 'save_file');

    await receiver.open('#open-transfers');
    const first = join(dir, 'first.bin');
    receiver.dialogs.queue(choose(first));
    await pressCardButton(receiver.session, id, '下载');
    await savedCopy(first);
    assert.ok((await readFile(first)).equals(bytes), 'the first copy is byte-exact');
    await waitFor(async () => (await recordOf(receiver, id))?.downloadState === 'saved', {
      what: 'the record saved',
    });
    assert.deepEqual(chunksFetchedSince(0), everyChunk);
    const cachedBefore = await receiver.cached();

    const second = join(dir, 'second.bin');
    receiver.dialogs.queue(choose(second));
    const mark = server.log.length;
    await pressCardButton(receiver.session, id, '再次下载');
    await savedCopy(second);
    assert.ok((await readFile(second)).equals(bytes), 'the second copy is byte-exact');
    assert.deepEqual(chunksFetchedSince(mark), everyChunk, 'every chunk fetched again');
    const dialogs = saveDialogs();
    assert.equal(dialogs.length, 2, 'the save dialog opened again');
    assert.equal(dialogs[1].proposedName, 'plan.bin');

    const done = await waitFor(
      async () => {
        const record = await recordOf(receiver, id);
        return record?.downloadState === 'saved' && record.downloadOutputHandle === null && record;
      },
      { what: 'the record saved again' },
    );
    assert.deepEqual(done.downloadChunks, []);
    const listed = await receiver.invoke('native_download_list');
    assert.equal(listed.ok, true);
    assert.equal(
      listed.value.some((item) => item.id === id),
      false,
      'the native queue was acknowledged',
    );
    // The output file goes right after the save; the chunk files went before it.
    await waitFor(
      async () => JSON.stringify(await receiver.cached()) === JSON.stringify(cachedBefore),
      { what: 'the native cache as before the second fetch' },
    );
  });
});
