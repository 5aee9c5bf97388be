// Browser-edition folders and private downloads in Chromium, as a user meets them: a folder
// dragged in from the disk (a real browser drag, with the browser's own handles and entries), a
// folder input filled from a real folder, a tree in the origin-private file system read as a
// picked directory; each packed and checked with outside ZIP tools. Private downloads across two
// pages of one origin.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { launchChromium } from './support/chromium.mjs';
import { sourceDir, startStaticServer } from './support/static_server.mjs';

const MIB = 1024 * 1024;
const PAGE =
  '<!doctype html><html lang="zh-CN"><head><link rel="icon" href="data:,"></head><body>' +
  '<div id="drop-zone" style="width:400px;height:300px"></div>' +
  '<input id="folder-input" type="file" webkitdirectory></body></html>';

let site;
let browser;
let page;
let scratch;
before(async () => {
  site = await startStaticServer(sourceDir, { pages: { '/': PAGE } });
  browser = await launchChromium();
  scratch = mkdtempSync(path.join(tmpdir(), 'tarnwick-folders-'));
});
after(async () => {
  await browser?.close();
  await site?.close();
  rmSync(scratch, { recursive: true, force: true });
});

/** Bytes that differ at every offset. */
function pattern(length, seed) {
  const bytes = Buffer.alloc(length);
  let x = seed;
  for (let i = 0; i < length; i += 1) {
    x = (x * 1103515245 + 12345) >>> 0;
    bytes[i] = x >>> 24;
  }
  return bytes;
}

// The tree every test builds, on the disk or in the origin-private file system.
const TREE = {
  'Album/cover.txt': Buffer.from('cover'),
  'Album/photos/big.bin': pattern(MIB + MIB / 2 + 3, 7),
  'Album/photos/Ünïcode 文件.txt': Buffer.from('宽字符'),
  'Album/photos/nested/deep.txt': Buffer.from('deep'),
  'Album/photos/empty.txt': Buffer.alloc(0),
};
const EMPTY_FOLDER = 'Album/kept empty/';

/** [name, size] of every entry, in the archive's order, as `unzip -l` lists them. */
function expectedListing({ emptyFolder }) {
  const entries = new Map(Object.entries(TREE).map(([name, bytes]) => [name, bytes.length]));
  for (const name of Object.keys(TREE)) {
    const parts = name.split('/');
    for (let i = 1; i < parts.length; i += 1) entries.set(`${parts.slice(0, i).join('/')}/`, 0);
  }
  if (emptyFolder) entries.set(EMPTY_FOLDER, 0);
  return [...entries].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
}

/**
 * [name, size] of every entry as `unzip -l` lists them. Debian's unzip reads the names of an
 * archive made on host 0 in the DOS code page despite the UTF-8 flag, so a non-ASCII name is
 * compared by position and size here; Python, which honours the flag, extracts it by name.
 */
function unzipListing(file, expected) {
  const lines = execFileSync('unzip', ['-l', file], { encoding: 'latin1' }).split('\n');
  const first = lines.findIndex((line) => line.startsWith('---------'));
  const last = lines.findLastIndex((line) => line.startsWith('---------'));
  return lines.slice(first + 1, last).map((line, i) => {
    const [, size, name] = line.match(/^\s*(\d+)\s+\S+\s+\S+\s+(.*)$/);
    const ascii = /^[\x20-\x7e]*$/.test(expected[i]?.[0] ?? '');
    return [ascii ? name : expected[i][0], Number(size)];
  });
}

/** Writes an archive the page returned, checks it with unzip and Python, and lists it. */
function checkArchive({ base64 }, name, expected) {
  const file = path.join(scratch, name);
  writeFileSync(file, Buffer.from(base64, 'base64'));
  execFileSync('unzip', ['-tq', file]);
  execFileSync('python3', ['-m', 'zipfile', '-t', file]);
  const out = path.join(scratch, `${name}-extracted`);
  execFileSync('python3', ['-m', 'zipfile', '-e', file, out]);
  for (const [entry, bytes] of Object.entries(TREE)) {
    assert.ok(readFileSync(path.join(out, entry)).equals(bytes), entry);
  }
  return unzipListing(file, expected);
}

function writeTreeToDisk(root) {
  for (const [name, bytes] of Object.entries(TREE)) {
    mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    writeFileSync(path.join(root, name), bytes);
  }
  mkdirSync(path.join(root, EMPTY_FOLDER), { recursive: true });
  return path.join(root, 'Album');
}

/** A real browser drag of files and folders from the disk onto the drop zone. */
async function dragFromDisk(paths) {
  const session = await browser.context.newCDPSession(page);
  const data = { items: [], files: paths, dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) {
    await session.send('Input.dispatchDragEvent', { type, x: 100, y: 100, data });
  }
  await session.detach();
  await page.waitForFunction(() => window.folderHarness.drops.length > 0);
  return page.evaluate(() => window.folderHarness.drops.shift());
}

describe('folders', () => {
  beforeEach(async () => {
    page = await browser.context.newPage();
    await page.goto(`${site.origin}/`);
    await page.evaluate(async () => {
      const readers = await import('/folder_transfer/folder_readers.js');
      const { packFolderAsZip } = await import('/folder_transfer/folder_zip.js');
      const toBase64 = (bytes) => {
        let binary = '';
        for (let i = 0; i < bytes.length; i += 0x8000) {
          binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        }
        return btoa(binary);
      };
      const failure = (error) => ({ failed: error.code ?? error.name, message: error.message });
      const harness = {
        readers,
        drops: [],
        packed: null,
        async pack(source) {
          const packed = await packFolderAsZip(source);
          harness.packed = packed;
          const bytes = new Uint8Array(packed.byteLength);
          for (let start = 0; start < packed.byteLength; start += 8 * 1024 * 1024) {
            const end = Math.min(start + 8 * 1024 * 1024, packed.byteLength);
            bytes.set(await packed.read(start, end), start);
          }
          return { name: packed.name, folder: packed.folder, base64: toBase64(bytes) };
        },
        async describe(items) {
          const out = [];
          for (const item of items) {
            if (item.kind === 'folder') out.push({ kind: 'folder', ...(await harness.pack(item)) });
            else out.push({ kind: 'file', name: item.file.name, text: await item.file.text() });
          }
          return out;
        },
        failure,
      };
      window.folderHarness = harness;
      const zone = document.getElementById('drop-zone');
      zone.addEventListener('dragover', (event) => event.preventDefault());
      zone.addEventListener('drop', (event) => {
        event.preventDefault();
        // Taken inside the event: the drop's data is gone once it returns.
        let snapshot;
        try {
          snapshot = readers.snapshotDroppedItems(event.dataTransfer);
        } catch (error) {
          harness.drops.push(failure(error));
          return;
        }
        readers
          .readDroppedItems(snapshot)
          .then(harness.describe)
          .then(
            (items) => harness.drops.push({ items }),
            (error) => harness.drops.push(failure(error)),
          );
      });
    });
  });
  afterEach(() => page?.close());

  test('a folder dragged in from the disk packs into the tree it holds, empty folders too', async () => {
    const root = writeTreeToDisk(path.join(scratch, 'dragged'));
    const loose = path.join(scratch, 'dragged', 'loose.txt');
    writeFileSync(loose, 'loose');
    // Once through the browser's file-system handles, once through its older entries.
    for (const way of ['handles', 'entries']) {
      if (way === 'entries') {
        await page.evaluate(() => delete DataTransferItem.prototype.getAsFileSystemHandle);
      }
      const { items, failed } = await dragFromDisk([root, loose]);
      assert.equal(failed, undefined, way);
      assert.deepEqual(
        items.map((item) => [item.kind, item.name, item.text]),
        [
          ['folder', 'Album.zip', undefined],
          ['file', 'loose.txt', 'loose'],
        ],
        way,
      );
      assert.deepEqual(items[0].folder, {
        version: 1,
        name: 'Album',
        entryCount: 9,
        fileCount: 5,
        directoryCount: 4,
      });
      const expected = expectedListing({ emptyFolder: true });
      assert.deepEqual(checkArchive(items[0], `dragged-${way}.zip`, expected), expected, way);
    }
  });

  test('a drag of 129 files fails in the drop event itself', async () => {
    const folder = path.join(scratch, 'many');
    mkdirSync(folder, { recursive: true });
    const files = Array.from({ length: 129 }, (_, i) => {
      const file = path.join(folder, `f${i}.txt`);
      writeFileSync(file, `${i}`);
      return file;
    });
    assert.deepEqual(await dragFromDisk(files), {
      failed: 'folder_selection_limit',
      message: '一次最多拖入 128 个文件或文件夹',
    });
    const { items } = await dragFromDisk(files.slice(0, 128));
    assert.equal(items.length, 128);
  });

  test('a folder input filled from a real folder reads and packs its files', async () => {
    const root = writeTreeToDisk(path.join(scratch, 'input'));
    await page.setInputFiles('#folder-input', root);
    const sources = await page.evaluate(async () => {
      const { files } = document.getElementById('folder-input');
      const read = await folderHarness.readers.readDirectoryInputFiles(files);
      return Promise.all(read.map((source) => folderHarness.pack(source)));
    });
    assert.equal(sources.length, 1);
    assert.equal(sources[0].name, 'Album.zip');
    // A folder input shows no empty folders; the packer adds the ones paths imply.
    const expected = expectedListing({ emptyFolder: false });
    assert.deepEqual(checkArchive(sources[0], 'input.zip', expected), expected);
  });

  test('a tree in the origin-private file system reads as a picked directory', async () => {
    const tree = Object.entries(TREE).map(([name, bytes]) => [name, bytes.toString('base64')]);
    const packed = await page.evaluate(
      async ({ tree, emptyFolder }) => {
        const root = await navigator.storage.getDirectory();
        const folderAt = async (parts) => {
          let folder = root;
          for (const part of parts)
            folder = await folder.getDirectoryHandle(part, { create: true });
          return folder;
        };
        for (const [name, base64] of tree) {
          const parts = name.split('/');
          const folder = await folderAt(parts.slice(0, -1));
          const handle = await folder.getFileHandle(parts.at(-1), { create: true });
          const writable = await handle.createWritable();
          await writable.write(Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)));
          await writable.close();
        }
        await folderAt(emptyFolder.split('/').filter(Boolean));
        const album = await root.getDirectoryHandle('Album');
        return folderHarness.pack(await folderHarness.readers.readPickedDirectory(album));
      },
      { tree, emptyFolder: EMPTY_FOLDER },
    );
    const expected = expectedListing({ emptyFolder: true });
    assert.deepEqual(checkArchive(packed, 'picked.zip', expected), expected);

    // Edited after packing: the next read of its data fails; headers and other files still read.
    const after = await page.evaluate(async () => {
      const album = await (await navigator.storage.getDirectory()).getDirectoryHandle('Album');
      const photos = await album.getDirectoryHandle('photos');
      const writable = await (
        await photos.getFileHandle('big.bin')
      ).createWritable({
        keepExistingData: true,
      });
      await writable.write({
        type: 'write',
        position: 1024 * 1024 + 10,
        data: new Uint8Array([1]),
      });
      await writable.close();
      const { packed } = folderHarness;
      const outcome = (reading) =>
        reading.then(
          (bytes) => bytes.length,
          (error) => error.code,
        );
      // Entries in order: Album/, cover.txt, kept empty/, photos/, big.bin, ...
      const bigStart =
        30 +
        'Album/'.length +
        30 +
        'Album/cover.txt'.length +
        5 +
        30 +
        'Album/kept empty/'.length +
        30 +
        'Album/photos/'.length +
        30 +
        'Album/photos/big.bin'.length;
      return {
        changedBlock: await outcome(
          packed.read(bigStart + 1024 * 1024, bigStart + 1024 * 1024 + 4),
        ),
        headers: await outcome(packed.read(0, bigStart)),
        end: await outcome(packed.read(packed.byteLength - 100, packed.byteLength)),
      };
    });
    // The browser's own snapshot of the file refuses any read once the file changed.
    assert.ok(
      ['folder_source_changed', 'folder_source_unavailable'].includes(after.changedBlock),
      after.changedBlock,
    );
    assert.deepEqual([after.headers > 0, after.end], [true, 100]);
  });
});

describe('private downloads across two pages', () => {
  const ID = '6f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0';
  const entryName = (n) => `twdl1-${ID}-00000000-0000-4000-8000-00000000000${n}`;
  let holder;
  let other;
  before(async () => {
    [holder, other] = await Promise.all([browser.context.newPage(), browser.context.newPage()]);
    for (const tab of [holder, other]) {
      await tab.goto(`${site.origin}/`);
      await tab.evaluate(async () => {
        window.downloads = await import('/folder_transfer/private_downloads.js');
        window.folderNames = async () => {
          const root = await navigator.storage.getDirectory();
          const folder = await root.getDirectoryHandle('tarnwick-downloads').catch(() => null);
          if (folder === null) return null;
          const names = [];
          for await (const name of folder.keys()) names.push(name);
          return names.sort();
        };
      });
    }
  });
  after(async () => {
    await other?.close();
    await holder?.close();
  });

  test('without the folder a prune does nothing and raises nothing', async () => {
    assert.equal(
      await other.evaluate(async () => {
        await downloads.prunePrivateDownloads();
        await downloads.sweepPrivateDownloads();
        return folderNames();
      }),
      null,
    );
  });

  test('locks: one holder at a time, never waiting; bad names refused; release lets go', async () => {
    await holder.evaluate(async (name) => {
      window.held = await downloads.lockPrivateDownload(name);
    }, entryName(1));
    const outcomes = await other.evaluate(
      async ({ held, free }) => {
        const attempt = (name) =>
          downloads.lockPrivateDownload(name).then(
            (release) => release,
            (error) => error.message,
          );
        const busy = await attempt(held);
        const bad = await Promise.all(
          [held.toUpperCase(), `${held}.crswap`, 'twdl1-short', 42].map(attempt),
        );
        const release = await attempt(free);
        const twice = await attempt(free);
        await release();
        // Released means let go: the lock is free again at once.
        const again = await attempt(free);
        await again();
        return { busy, bad, twice, again: typeof again };
      },
      { held: entryName(1), free: entryName(2) },
    );
    assert.deepEqual(outcomes, {
      busy: 'download_cache_busy',
      bad: Array(4).fill('download_cache_lock_unavailable'),
      twice: 'download_cache_busy',
      again: 'function',
    });
  });

  test('a prune removes what no page holds; the holder’s entry goes once its page closes', async () => {
    const names = {
      held: entryName(1),
      free: entryName(2),
      upper: entryName(3).toUpperCase(),
      folder: entryName(4),
    };
    const first = await other.evaluate(async (names) => {
      const root = await navigator.storage.getDirectory();
      const folder = await root.getDirectoryHandle('tarnwick-downloads', { create: true });
      for (const name of [
        names.held,
        names.free,
        `${names.free}.crswap`,
        names.upper,
        'other.bin',
      ]) {
        await folder.getFileHandle(name, { create: true });
      }
      await folder.getDirectoryHandle(names.folder, { create: true });
      await downloads.prunePrivateDownloads();
      return folderNames();
    }, names);
    const kept = [names.held, names.upper, names.folder, 'other.bin'].sort();
    assert.deepEqual(first, kept);

    await holder.close();
    holder = null;
    // The lock manager lets a closed page's locks go on its own schedule: wait for that state.
    // (waitForFunction would take the query's promise itself as the answer, so poll here.)
    await other.evaluate(async (name) => {
      const isHeld = async () =>
        (await navigator.locks.query()).held.some(
          (lock) => lock.name === `tarnwick:private-download:${name}`,
        );
      while (await isHeld()) await new Promise((resolve) => setTimeout(resolve, 50));
    }, names.held);
    const second = await other.evaluate(async () => {
      await downloads.sweepPrivateDownloads();
      return folderNames();
    });
    assert.deepEqual(second, [names.upper, names.folder, 'other.bin'].sort());
  });
});
