// Reading drops, picked directories and folder inputs into entry lists, over stand-ins for the
// browser's file-system handles, entries and files (the real ones are driven in Chromium).

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  readDirectoryInputFiles,
  readDroppedItems,
  readPickedDirectory,
  snapshotDroppedItems,
} from '../../../web/src/folder_transfer/folder_readers.js';
import { packFolderAsZip } from '../../../web/src/folder_transfer/folder_zip.js';
import { failsWith } from './support/fails_with.mjs';

const READ_FAILED = '无法完整读取所选文件夹，请重新选择；原文件没有修改';

/** A real file, or one that only claims a size (for the 2 GB limits). */
const file = (name, content = name, extra = {}) => Object.assign(new File([content], name), extra);
const sized = (name, size) => ({
  name,
  size,
  slice: () => new Blob([]),
});

/**
 * A tree shape ({name: text | file | {children}}) built with the given directory and file makers.
 */
function buildTree(name, shape, makeDirectory, makeFile) {
  const children = Object.entries(shape).map(([childName, value]) =>
    typeof value === 'object' && !(value instanceof File) && !('size' in value)
      ? buildTree(childName, value, makeDirectory, makeFile)
      : makeFile(childName, typeof value === 'string' ? file(childName, value) : value),
  );
  return makeDirectory(name, children);
}
const handleTree = (name, shape) => buildTree(name, shape, directoryHandle, fileHandle);
/** The same tree as old-style file-system entries, listed two at a time. */
const entryTree = (name, shape) => buildTree(name, shape, directoryEntry, fileSystemFileEntry);

const fileHandle = (name, f) => ({ kind: 'file', name, getFile: async () => f });
function directoryHandle(name, children) {
  return {
    kind: 'directory',
    name,
    children,
    async *values() {
      yield* this.children;
    },
  };
}

const fileSystemFileEntry = (name, f) => ({
  isFile: true,
  isDirectory: false,
  name,
  file: (resolve) => resolve(f),
});
function directoryEntry(name, children, batch = 2) {
  return {
    isFile: false,
    isDirectory: true,
    name,
    createReader() {
      let at = 0;
      return {
        readEntries(resolve) {
          const next = children.slice(at, at + batch);
          at += batch;
          queueMicrotask(() => resolve(next));
        },
      };
    },
  };
}

const tree = {
  'a.txt': 'alpha',
  sub: { 'b.txt': 'bravo', deeper: { 'c.txt': 'charlie' } },
  'empty dir': {},
};
const treeEntries = [
  ['R/', true, 0],
  ['R/a.txt', false, 5],
  ['R/sub/', true, 0],
  ['R/sub/b.txt', false, 5],
  ['R/sub/deeper/', true, 0],
  ['R/sub/deeper/c.txt', false, 7],
  ['R/empty dir/', true, 0],
];
const shape = (source) => source.entries.map((e) => [e.path, e.directory, e.byteLength]);

/** A drop item as a browser's DataTransferItem, counting what is asked of it. */
function dropItem({ entry = null, file: f = null, handle, kind = 'file' } = {}) {
  const item = {
    kind,
    asked: [],
    webkitGetAsEntry() {
      item.asked.push('entry');
      return entry;
    },
    getAsFile() {
      item.asked.push('file');
      return f;
    },
  };
  if (handle !== undefined) {
    item.getAsFileSystemHandle = () => {
      item.asked.push('handle');
      return handle instanceof Error ? Promise.reject(handle) : Promise.resolve(handle);
    };
  }
  return item;
}

describe('picked directories', () => {
  test('a tree becomes its entries, depth first, each file readable by range', async () => {
    const source = await readPickedDirectory(handleTree('R', tree));
    assert.equal(source.kind, 'folder');
    assert.equal(source.name, 'R');
    assert.deepEqual(shape(source), treeEntries);
    const c = source.entries.find((e) => e.path === 'R/sub/deeper/c.txt');
    assert.equal(new TextDecoder().decode(await c.read(2, 6)), 'arli');
    const packed = await packFolderAsZip(source);
    assert.deepEqual(packed.folder, {
      version: 1,
      name: 'R',
      entryCount: 7,
      fileCount: 3,
      directoryCount: 4,
    });
  });

  test('a handle loop, a file handle or a folder without a listing is unavailable', async () => {
    const looped = handleTree('R', { sub: { 'x.txt': 'x' } });
    looped.children[0].children.push(looped);
    const twin = handleTree('R', { sub: {} });
    const sameAsRoot = {
      ...directoryHandle('again', []),
      isSameEntry: async (other) => other === twin,
    };
    twin.children[0].children.push(sameAsRoot);
    twin.isSameEntry = async (other) => other === twin || other === sameAsRoot;
    const entriesOnly = {
      kind: 'directory',
      name: 'R',
      async *entries() {
        yield ['a', fileHandle('a', file('a'))];
      },
    };
    for (const handle of [
      looped,
      twin,
      fileHandle('R', file('R')),
      { kind: 'directory', name: 'R' },
      null,
    ]) {
      await assert.rejects(
        readPickedDirectory(handle),
        failsWith('folder_selection_unavailable', READ_FAILED),
      );
    }
    assert.deepEqual(shape(await readPickedDirectory(entriesOnly)), [
      ['R/', true, 0],
      ['R/a', false, 1],
    ]);
  });

  test('names from the disk must pass the path rule', async () => {
    const cases = [
      [handleTree('R', { 'nul.txt': 'x' }), 'invalid_folder_path'],
      [handleTree('R', { 'a:b': 'x' }), 'invalid_folder_path'],
      [handleTree('R.', {}), 'invalid_folder_path'],
      [handleTree('R', { 'a/b': 'x' }), 'folder_selection_unavailable'],
      [directoryHandle('R', [fileHandle(42, file('x'))]), 'folder_selection_unavailable'],
      [handleTree('R', { '': 'x' }), 'invalid_folder_path'],
    ];
    let shape = {};
    const top = shape;
    for (let i = 0; i < 32; i += 1) shape = shape.d = {};
    cases.push([handleTree('R', top), 'folder_depth_limit']);
    for (const [handle, code] of cases)
      await assert.rejects(readPickedDirectory(handle), failsWith(code));
  });

  test('the sum of the files must stay below 2,000,000,000 bytes', async () => {
    const total = (a, b) => handleTree('R', { a: sized('a', a), b: sized('b', b) });
    const passing = await readPickedDirectory(total(1_000_000_000, 999_999_999));
    assert.equal(passing.entries.length, 3);
    await assert.rejects(
      readPickedDirectory(total(1_000_000_000, 1_000_000_000)),
      failsWith('folder_size_limit', '文件夹合计必须小于 2 GB'),
    );
    // One file at the limit fails the file check itself.
    await assert.rejects(
      readPickedDirectory(handleTree('R', { a: sized('a', 2_000_000_000) })),
      failsWith('invalid_folder_selection', READ_FAILED),
    );
  });

  test('an abort during the walk ends it with the signal reason; other failures are wrapped', async () => {
    const controller = new AbortController();
    const reason = new Error('closed');
    let listed = 0;
    const slow = {
      kind: 'directory',
      name: 'R',
      async *values() {
        for (let i = 0; i < 1000; i += 1) {
          listed += 1;
          if (i === 3) controller.abort(reason);
          yield fileHandle(`f${i}`, file(`f${i}`));
        }
      },
    };
    await assert.rejects(
      readPickedDirectory(slow, { signal: controller.signal }),
      (e) => e === reason,
    );
    assert.ok(listed < 10, `${listed}`);

    const failingWith = (error) => ({
      kind: 'directory',
      name: 'R',
      // eslint-disable-next-line require-yield
      async *values() {
        throw error;
      },
    });
    const cases = [
      [new DOMException('stopped', 'AbortError'), 'folder_selection_cancelled'],
      [new DOMException('gone', 'NotFoundError'), 'folder_selection_unavailable'],
      [new TypeError('odd'), 'folder_selection_unavailable'],
    ];
    for (const [error, code] of cases) {
      await assert.rejects(readPickedDirectory(failingWith(error)), failsWith(code, READ_FAILED));
    }
  });

  test('more than 10,000 entries stop the listing', async () => {
    let listed = 0;
    const wide = {
      kind: 'directory',
      name: 'R',
      async *values() {
        for (;;) {
          listed += 1;
          yield fileHandle(`f${listed}`, file('x'));
        }
      },
    };
    await assert.rejects(
      readPickedDirectory(wide),
      failsWith('folder_entry_limit', '文件夹项目过多，请分批中转'),
    );
    assert.equal(listed, 10_000);
    const full = directoryHandle(
      'R',
      Array.from({ length: 9_999 }, (_, i) => fileHandle(`f${i}`, file('x'))),
    );
    assert.equal((await readPickedDirectory(full)).entries.length, 10_000);
  });
});

describe('drops', () => {
  test('a drop of 129 items fails in the snapshot before anything is asked of them', () => {
    const items = Array.from({ length: 129 }, () => dropItem({ file: file('x'), handle: null }));
    const strings = Array.from({ length: 200 }, () => dropItem({ kind: 'string' }));
    assert.throws(
      () => snapshotDroppedItems({ items, files: [] }),
      failsWith('folder_selection_limit', '一次最多拖入 128 个文件或文件夹'),
    );
    assert.deepEqual(
      items.flatMap((i) => i.asked),
      [],
    );
    assert.throws(
      () =>
        snapshotDroppedItems({ items: [], files: Array.from({ length: 129 }, () => file('x')) }),
      failsWith('folder_selection_limit'),
    );
    const snapshot = snapshotDroppedItems({ items: [...strings, ...items.slice(1)], files: [] });
    assert.equal(snapshot.items.length, 128);
    assert.deepEqual(snapshot.files, []);
  });

  test('the snapshot asks for everything at once and survives throwing accessors', async () => {
    const throwing = {
      kind: 'file',
      webkitGetAsEntry() {
        throw new Error('gone');
      },
      getAsFile() {
        throw new Error('gone');
      },
      getAsFileSystemHandle() {
        throw new Error('gone');
      },
    };
    const plain = dropItem({ file: file('p.txt') });
    const handled = dropItem({ handle: fileHandle('h', file('h')), file: file('h') });
    const snapshot = snapshotDroppedItems({
      items: [throwing, plain, handled],
      files: [file('ignored')],
    });
    assert.equal(snapshot.version, 1);
    assert.deepEqual(snapshot.files, []);
    assert.deepEqual(handled.asked, ['entry', 'file', 'handle']);
    assert.equal(snapshot.items[0].entry, null);
    assert.equal(snapshot.items[0].file, null);
    assert.deepEqual(await snapshot.items[0].handle, { ok: false });
    assert.equal(snapshot.items[1].handle, undefined);
    assert.equal((await snapshot.items[2].handle).ok, true);
    const filesOnly = snapshotDroppedItems({ items: [], files: [file('a'), file('b')] });
    assert.deepEqual(
      (await readDroppedItems(filesOnly)).map((i) => [i.kind, i.file.name]),
      [
        ['file', 'a'],
        ['file', 'b'],
      ],
    );
    for (const broken of [
      null,
      {
        get items() {
          throw new Error('x');
        },
      },
    ]) {
      assert.throws(
        () => snapshotDroppedItems(broken),
        failsWith('invalid_folder_selection', READ_FAILED),
      );
    }
  });

  test('each item is read by its handle, else its entry, else its bare file, in drop order', async () => {
    const items = [
      dropItem({ handle: handleTree('H', { 'a.txt': 'a' }), entry: entryTree('ignored', {}) }),
      dropItem({ handle: fileHandle('h.txt', file('h.txt')) }),
      dropItem({ handle: new Error('denied'), entry: entryTree('E', tree) }),
      dropItem({ handle: null, entry: fileSystemFileEntry('e.txt', file('e.txt')) }),
      dropItem({ handle: null, file: file('bare.txt') }),
      dropItem({ file: file('old.txt') }),
    ];
    const read = await readDroppedItems(snapshotDroppedItems({ items, files: [] }));
    assert.deepEqual(
      read.map((i) =>
        i.kind === 'folder' ? ['folder', i.name, i.entries.length] : ['file', i.file.name],
      ),
      [
        ['folder', 'H', 2],
        ['file', 'h.txt'],
        ['folder', 'E', 7],
        ['file', 'e.txt'],
        ['file', 'bare.txt'],
        ['file', 'old.txt'],
      ],
    );
    assert.deepEqual(
      shape(read[2]),
      treeEntries.map(([p, d, n]) => [p.replace(/^R/, 'E'), d, n]),
    );
  });

  test('items the browser cannot give are refused', async () => {
    const cases = [
      [
        dropItem({ handle: new Error('denied'), file: file('folder-placeholder') }),
        'folder_selection_unavailable',
      ],
      [dropItem({ handle: { kind: 'symlink', name: 'x' } }), 'folder_selection_unavailable'],
      [dropItem({ handle: null }), 'folder_selection_unavailable'],
      [dropItem({ file: file('') }), 'invalid_folder_selection'],
      [dropItem({ file: sized('big', 2_000_000_000) }), 'invalid_folder_selection'],
      [dropItem({ file: { name: 'noslice', size: 1 } }), 'invalid_folder_selection'],
    ];
    for (const [item, code] of cases) {
      await assert.rejects(
        readDroppedItems(snapshotDroppedItems({ items: [item], files: [] })),
        failsWith(code),
      );
    }
    const badEntries = [
      {
        isDirectory: true,
        name: 'R',
        createReader: () => ({ readEntries: (resolve) => resolve('nope') }),
      },
      { isDirectory: true, name: 'R' },
    ];
    for (const entry of badEntries) {
      await assert.rejects(
        readDroppedItems({ version: 1, items: [{ entry, file: null }], files: [] }),
        failsWith('folder_selection_unavailable'),
      );
    }
    for (const snapshot of [
      null,
      { version: 2, items: [], files: [] },
      { version: 1, items: [] },
    ]) {
      await assert.rejects(readDroppedItems(snapshot), failsWith('invalid_folder_selection'));
    }
  });

  test('a snapshot of 129 items fails before reading, and one counter serves the whole drop', async () => {
    let asked = 0;
    const item = { entry: null, file: null, handle: { then: () => (asked += 1) } };
    await assert.rejects(
      readDroppedItems({ version: 1, items: Array(129).fill(item), files: [] }),
      failsWith('folder_selection_limit'),
    );
    assert.equal(asked, 0);
    const half = (name) =>
      directoryHandle(
        name,
        Array.from({ length: 5_500 }, (_, i) => fileHandle(`f${i}`, file('x'))),
      );
    const items = [dropItem({ handle: half('A') }), dropItem({ handle: half('B') })];
    await assert.rejects(
      readDroppedItems(snapshotDroppedItems({ items, files: [] })),
      failsWith('folder_entry_limit'),
    );
    const alone = await readDroppedItems(
      snapshotDroppedItems({ items: [dropItem({ handle: half('A') })], files: [] }),
    );
    assert.equal(alone[0].entries.length, 5_501);
  });

  test('an abort while waiting for a handle ends the read with its reason', async () => {
    const controller = new AbortController();
    const reason = new Error('closed');
    let grant;
    const item = { entry: null, file: null, handle: new Promise((resolve) => (grant = resolve)) };
    const reading = readDroppedItems(
      { version: 1, items: [item], files: [] },
      { signal: controller.signal },
    );
    controller.abort(reason);
    grant({ ok: true, value: handleTree('R', tree) });
    await assert.rejects(reading, (e) => e === reason);
  });
});

describe('folder inputs', () => {
  const inputFile = (relative, content = 'x') =>
    file(relative.split('/').pop(), content, { webkitRelativePath: relative });

  test('files group by their top folder; the packer adds the folders their paths imply', async () => {
    const files = [
      inputFile('Photos/a.jpg', 'aaa'),
      inputFile('Photos/trip/b.jpg', 'bb'),
      inputFile('Notes/c.md', 'c'),
    ];
    const sources = await readDirectoryInputFiles(files);
    assert.deepEqual(
      sources.map((s) => [s.kind, s.name, shape(s)]),
      [
        [
          'folder',
          'Photos',
          [
            ['Photos/a.jpg', false, 3],
            ['Photos/trip/b.jpg', false, 2],
          ],
        ],
        ['folder', 'Notes', [['Notes/c.md', false, 1]]],
      ],
    );
    const packed = await packFolderAsZip(sources[0]);
    assert.equal(packed.folder.directoryCount, 2);
    assert.deepEqual(await readDirectoryInputFiles([]), []);
  });

  test('limits and missing structure', async () => {
    const noStructure = failsWith(
      'folder_selection_unavailable',
      '浏览器没有提供目录结构，请重新选择文件夹',
    );
    for (const files of [
      [file('a.txt')],
      [inputFile('a.txt')],
      [inputFile('')],
      [inputFile('R/nul')],
    ]) {
      await assert.rejects(readDirectoryInputFiles(files), noStructure);
    }
    const groups = (n) => Array.from({ length: n }, (_, i) => inputFile(`G${i}/f`));
    assert.equal((await readDirectoryInputFiles(groups(128))).length, 128);
    await assert.rejects(readDirectoryInputFiles(groups(129)), failsWith('folder_selection_limit'));
    const many = Array.from({ length: 10_001 }, (_, i) => inputFile(`R/f${i}`));
    await assert.rejects(readDirectoryInputFiles(many), failsWith('folder_entry_limit'));
    const sizedInput = (relative, size) => ({
      ...sized(relative.split('/').pop(), size),
      webkitRelativePath: relative,
    });
    assert.equal(
      (
        await readDirectoryInputFiles([
          sizedInput('R/a', 1_000_000_000),
          sizedInput('R/b', 999_999_999),
        ])
      )[0].entries.length,
      2,
    );
    await assert.rejects(
      readDirectoryInputFiles([sizedInput('R/a', 1_000_000_000), sizedInput('R/b', 1_000_000_000)]),
      failsWith('folder_size_limit', '文件夹合计必须小于 2 GB'),
    );
  });
});
