// A user with a sync configuration adds files in the desktop app, against the loopback relay and
// with the file dialogs scripted: on the recording tab a text file is refused and its picked copy
// leaves the cache, "voice.M4A" is staged, and the same audio again is recognised and stores
// nothing new; a 20 MiB file picked on the transfer tab is sealed, uploaded and listed, and a
// second device (its own data folder, the same configuration) lists it, downloads, verifies and
// saves it byte-exact where the save dialog says.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startTestServer } from '../../server/test_server.mjs';
import { choose } from '../../support/dialog_script.mjs';
import { userFileModes } from './support/app_with_dialogs.mjs';
import { startConfiguredDevice } from './support/relay_device.mjs';
import { waitFor } from './support/webdriver.mjs';

const TOKEN = 'relay-token';
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const INVALID_AUDIO = '请选择录音文件';
const LOCAL_DUPLICATE = '这份录音已经在Tarnwick中，不会重复上传或整理。';
const SIZE = 20 * 1024 * 1024;

const startDevice = (server) =>
  startConfiguredDevice({ serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY });

describe('adding files in the desktop app', { timeout: 600_000 }, () => {
  let server;
  let dir;
  let first;
  before(async () => {
    dir = await mkdtemp(join(tmpdir(), 'tarnwick-relay-adding-'));
    server = await startTestServer({ tokens: [TOKEN] });
    first = await startDevice(server);
  });
  after(async () => {
    await first?.close();
    await server?.close();
    await rm(dir, { recursive: true, force: true });
  });

  test('the recording tab refuses text, stages audio once and knows it again', async () => {
    const audio = randomBytes(300_000);
    const files = {
      text: join(dir, 'notes.txt'),
      voice: join(dir, 'voice.M4A'),
      again: join(dir, 'voice again.m4a'),
    };
    await writeFile(files.text, 'not a recording');
    await writeFile(files.voice, audio);
    await writeFile(files.again, audio);
    await first.open('#open-recordings');

    const before = await first.cached();
    first.dialogs.queue(choose(files.text));
    await first.click('#import-recording');
    await waitFor(async () => (await first.statusTexts()).includes(INVALID_AUDIO), {
      what: 'the refusal of a text file',
    });
    assert.deepEqual(await first.cached(), before, 'the picked copy was discarded');
    assert.deepEqual(await first.records(), []);

    first.dialogs.queue(choose(files.voice));
    await first.click('#import-recording');
    const [voice] = await waitFor(
      async () => {
        const records = await first.records();
        return records.length === 1 && records[0].encryptedMetadata && records;
      },
      { timeoutMs: 60_000, what: 'voice.M4A sealed' },
    );
    assert.equal(voice.kind, 'recording');
    assert.equal(voice.metadata.name, 'voice.M4A');
    const staged = await first.cached();

    first.dialogs.queue(choose(files.again));
    await first.click('#import-recording');
    await waitFor(async () => (await first.statusTexts()).includes(LOCAL_DUPLICATE), {
      timeoutMs: 60_000,
      what: 'the same audio recognised',
    });
    const records = await first.records();
    assert.deepEqual(
      records.map((record) => record.id),
      [voice.id],
      'no new transfer record',
    );
    const left = (await first.cached()).filter((name) => !staged.includes(name));
    assert.deepEqual(left, [], 'the second copy left the cache');
    await first.session.executeScript("document.getElementById('close-utility').click();");
  });

  test('a 20 MiB pick reaches a second device byte-exact', async () => {
    const bytes = randomBytes(SIZE);
    const source = join(dir, 'twenty.bin');
    await writeFile(source, bytes);

    await first.open('#open-transfers');
    first.dialogs.queue(choose(source));
    await first.click('#pick-transfer');
    const uploaded = await waitFor(
      async () =>
        (await first.records()).find(
          (record) => record.metadata?.name === 'twenty.bin' && record.localState === 'uploaded',
        ),
      { timeoutMs: 240_000, intervalMs: 500, what: 'the 20 MiB file uploaded' },
    );
    assert.equal(uploaded.byteLength, SIZE);
    assert.equal(uploaded.chunkCount, 3);
    await waitFor(() => first.showsCard(uploaded.id, 'twenty.bin'), {
      what: 'the card of the uploaded file',
    });

    const second = await startDevice(server);
    try {
      await second.open('#open-transfers');
      const card = `article[data-transfer-id="${uploaded.id}"]`;
      const target = join(dir, 'saved.bin');
      second.dialogs.queue(choose(target));
      // A render between marking the button and pressing it replaces the button: mark it again.
      await waitFor(
        async () => {
          const marked = await second.session.executeScript(
            `const button = [...(document.querySelector(arguments[0])?.querySelectorAll('button') ?? [])]
               .find((b) => b.textContent === '下载');
             if (button) button.id = 'download-twenty';
             return Boolean(button);`,
            [card],
          );
          return marked && second.click('#download-twenty').then(() => true, () => false);
        },
        { timeoutMs: 60_000, what: 'the download of the file listed on the second device' },
      );
      await waitFor(async () => (await stat(target).catch(() => null))?.size === SIZE, {
        timeoutMs: 240_000,
        intervalMs: 500,
        what: 'the saved copy',
      });
      assert.ok((await readFile(target)).equals(bytes), 'saved byte-exact');
      const [mode, userMode] = await userFileModes(target);
      assert.equal(mode, userMode, 'the saved copy has the modes of a file the user made');
      const save = second.dialogs.log.find((request) => request.kind === 'save_file');
      assert.equal(save?.proposedName, 'twenty.bin');
    } finally {
      await second.close();
    }
  });
});
