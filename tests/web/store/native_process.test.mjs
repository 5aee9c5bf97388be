// The native core host set up as start-up sets up the process: started with a low soft limit of
// open descriptors it walks the deepest folder there may be, and started under the user's umask
// it keeps its data folder private while the files it saves where the user chose get the modes
// that umask gives.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';

import { choose, startDialogScript } from '../../support/dialog_script.mjs';
import { coreHostUnavailable, startCoreHost } from './support/core_host.mjs';

const modeOf = async (path) => ((await stat(path)).mode & 0o777).toString(8);

/** A line of /proc/<pid>/<file>, split at runs of two or more spaces or a tab. */
async function procLine(pid, file, start) {
  const text = await readFile(`/proc/${pid}/${file}`, 'utf8');
  const line = text.split('\n').find((entry) => entry.startsWith(start));
  assert.ok(line, `no "${start}" in /proc/${pid}/${file}`);
  return line
    .slice(start.length)
    .trim()
    .split(/\s{2,}|\t/);
}

async function stage(host, name, bytes) {
  const { handle } = await host.invoke('native_file_create', {
    request: { name, mime: 'image/png', byteLength: bytes.length, purpose: 'download' },
  });
  await host.invoke('native_file_write', {
    request: { handle, offset: 0, dataBase64: bytes.toString('base64') },
  });
  await host.invoke('native_file_finish', { request: { handle } });
  return handle;
}

const unavailable = coreHostUnavailable();

if (unavailable) {
  test('the native core host as a process', { skip: unavailable }, () => {});
} else {
  describe('the native core host as a process', () => {
    const cleanups = [];
    after(async () => {
      for (const cleanup of cleanups.reverse()) await cleanup();
    });
    const scratch = async () => {
      const dir = await mkdtemp(join(tmpdir(), 'tarnwick-process-'));
      cleanups.push(() => rm(dir, { recursive: true, force: true }));
      return dir;
    };
    const start = async (wrapper) => {
      const dialogs = await startDialogScript();
      const host = await startCoreHost({
        env: { TARNWICK_TEST_DIALOGS: dialogs.socketPath },
        wrapper,
      });
      cleanups.push(
        () => dialogs.close(),
        () => host.close(),
      );
      // Answered once the host has set itself up.
      assert.deepEqual(await host.invoke('native_upload_list'), []);
      return { host, dialogs };
    };

    test('from a soft limit of 256 descriptors it raises the limit and packs a folder 31 names deep', async () => {
      const { host, dialogs } = await start(['prlimit', '--nofile=256:']);
      const [soft, hard] = await procLine(host.pid, 'limits', 'Max open files');
      assert.equal(soft, hard, 'the soft limit is the hard one');

      const root = join(await scratch(), 'deep');
      const names = Array.from({ length: 30 }, (_, i) => `level-${i + 1}`);
      await mkdir(join(root, ...names), { recursive: true });
      await writeFile(join(root, ...names, 'bottom.txt'), 'the bottom of the tree\n');
      dialogs.queue(choose(root));
      const picked = await host.invoke('native_folder_pick');
      assert.equal(picked.name, 'deep.zip');
      assert.equal(picked.folder.fileCount, 1);
    });

    test('under umask 027 the data folder stays private and saved files get mode 640', async () => {
      const { host, dialogs } = await start(['sh', '-c', 'umask 027; exec "$0"']);
      const [umask] = await procLine(host.pid, 'status', 'Umask:');
      assert.equal(umask, '0077', 'the process narrows its own umask');

      const out = await scratch();
      const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
      dialogs.queue(choose(join(out, 'export.png')));
      const exported = await stage(host, 'export.png', png);
      assert.deepEqual(await host.invoke('native_file_export', { request: { handle: exported } }), {
        saved: true,
      });
      dialogs.queue(choose(join(out, 'image.png')));
      const image = await stage(host, 'image.png', png);
      assert.deepEqual(await host.invoke('native_image_save', { request: { handle: image } }), {
        saved: true,
        destination: 'file',
      });
      assert.equal(await modeOf(join(out, 'export.png')), '640');
      assert.equal(await modeOf(join(out, 'image.png')), '640');

      const data = join(host.dataHome, 'app.tarnwick.notes');
      for (const entry of await readdir(data, { recursive: true, withFileTypes: true })) {
        const path = join(entry.parentPath ?? entry.path, entry.name);
        assert.equal(await modeOf(path), entry.isDirectory() ? '700' : '600', path);
      }
    });
  });
}
