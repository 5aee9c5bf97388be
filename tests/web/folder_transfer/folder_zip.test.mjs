// Packing folders into stored ZIP archives read range by range: the exact bytes, what outside
// ZIP readers make of them, the refusals, and files that change after packing.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import {
  FOLDER_BLOCK_BYTES,
  packFolderAsZip,
  updateCrc32,
} from '../../../web/src/folder_transfer/folder_zip.js';
import { failsWith } from './support/fails_with.mjs';

const MIB = FOLDER_BLOCK_BYTES;
const here = new URL('.', import.meta.url);
const goldenHex = (name) =>
  readFileSync(new URL(`golden/${name}.hex`, here), 'utf8').replace(/\s/g, '');
const nativeGolden = (name) =>
  readFileSync(new URL(`../../native/folder_transfer/golden/${name}`, here));

const scratch = mkdtempSync(path.join(tmpdir(), 'tarnwick-folder-zip-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

/** Bytes that differ at every offset, so a misplaced copy shows. */
function pattern(length, seed = 1) {
  const bytes = new Uint8Array(length);
  let x = seed * 2654435761;
  for (let i = 0; i < length; i += 1) {
    x = (x * 1103515245 + 12345) >>> 0;
    bytes[i] = x >>> 24;
  }
  return bytes;
}

/** A file entry over bytes the test may change; it records every read. */
function fileEntry(entryPath, bytes) {
  const entry = {
    path: entryPath,
    directory: false,
    byteLength: bytes.length,
    bytes,
    reads: [],
    read(start, end) {
      entry.reads.push([start, end]);
      return entry.bytes.slice(start, end);
    },
  };
  return entry;
}
const text = (value) => new TextEncoder().encode(value);
const hex = (bytes) => Buffer.from(bytes).toString('hex');

async function readAll(packed, step = 8 * MIB) {
  const out = new Uint8Array(packed.byteLength);
  for (let start = 0; start < packed.byteLength; start += step) {
    const end = Math.min(start + step, packed.byteLength);
    out.set(await packed.read(start, end), start);
  }
  return out;
}

function writeArchive(name, bytes) {
  const file = path.join(scratch, name);
  writeFileSync(file, bytes);
  return file;
}

/** Python's zipfile view of an archive, after its own test of every entry. */
function pythonView(file) {
  const script = `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    assert archive.testzip() is None
    print(json.dumps([[i.filename, i.flag_bits, i.create_version, i.create_system,
        i.extract_version, i.external_attr, i.compress_type, i.date_time, i.file_size,
        len(i.extra), len(i.comment)] for i in archive.infolist()]))
`;
  return JSON.parse(execFileSync('python3', ['-c', script, file], { encoding: 'utf8' }));
}

describe('the archive bytes', () => {
  test('a one-file folder matches its golden bytes and gains its root folder', async () => {
    const packed = await packFolderAsZip({
      name: 'R',
      entries: [fileEntry('R/a.txt', text('hello'))],
    });
    assert.equal(packed.byteLength, 197);
    assert.equal(packed.name, 'R.zip');
    assert.equal(packed.mime, 'application/zip');
    assert.deepEqual(packed.folder, {
      version: 1,
      name: 'R',
      entryCount: 2,
      fileCount: 1,
      directoryCount: 1,
    });
    const bytes = await packed.read(0, 197);
    assert.equal(hex(bytes), goldenHex('R.zip'));
    const file = writeArchive('R.zip', bytes);
    execFileSync('unzip', ['-tq', file]);
    assert.deepEqual(pythonView(file), [
      ['R/', 0x800, 20, 0, 20, 0x10, 0, [1980, 1, 1, 0, 0, 0], 0, 0, 0],
      ['R/a.txt', 0x800, 20, 0, 20, 0, 0, [1980, 1, 1, 0, 0, 0], 5, 0, 0],
    ]);
  });

  test('an empty folder is one directory entry of 98 + 2 × (name bytes + 1) bytes', async () => {
    const packed = await packFolderAsZip({ name: 'E' });
    assert.equal(packed.byteLength, 102);
    assert.deepEqual(packed.folder, {
      version: 1,
      name: 'E',
      entryCount: 1,
      fileCount: 0,
      directoryCount: 1,
    });
    const bytes = await packed.read(0, 102);
    assert.equal(hex(bytes), goldenHex('E.zip'));
    execFileSync('unzip', ['-tq', writeArchive('E.zip', bytes)]);
    const wide = await packFolderAsZip({ name: '照片' });
    assert.equal(wide.byteLength, 98 + 2 * (6 + 1));
  });

  test('beside the desktop archive of the same folder only flags, made-by and attributes differ', async () => {
    // Both sides fix the layout; they differ, by design, in these fields only.
    for (const [name, entries] of [
      ['R', [fileEntry('R/a.txt', text('hello'))]],
      ['E', []],
    ]) {
      const packed = await packFolderAsZip({ name, entries });
      const ours = await packed.read(0, packed.byteLength);
      const theirs = nativeGolden(`${name}.zip`);
      assert.equal(ours.length, theirs.length, name);
      const differing = new Set();
      for (let i = 0; i < ours.length; i += 1) if (ours[i] !== theirs[i]) differing.add(i);
      const allowed = new Set();
      const view = new DataView(ours.buffer);
      for (let at = 0; at < ours.length - 4; at += 1) {
        const signature = view.getUint32(at, true);
        if (signature === 0x04034b50) [7].forEach((o) => allowed.add(at + o));
        if (signature === 0x02014b50) [4, 5, 9, 38, 39, 40, 41].forEach((o) => allowed.add(at + o));
      }
      for (const offset of differing) assert.ok(allowed.has(offset), `${name}: byte ${offset}`);
    }
  });

  test('a varied tree: order by UTF-16 code units, implied folders, outside readers agree', async () => {
    const files = {
      'T/b.bin': pattern(MIB + 17, 2),
      'T/a/empty.txt': new Uint8Array(0),
      'T/a/z/deep.txt': text('deep'),
      'T/Ä.txt': text('umlaut'),
      'T/\u{ff5e}.txt': text('fullwidth tilde'),
      'T/\u{1f600}.txt': text('emoji'),
      'T/big.bin': pattern(3 * MIB, 3),
    };
    const entries = Object.entries(files).map(([p, b]) => fileEntry(p, b));
    entries.push({ path: 'T/kept empty/', directory: true, byteLength: 0 });
    const packed = await packFolderAsZip({ name: 'T', entries });
    // U+1F600 is a surrogate pair (0xD83D…), which sorts before U+FF5E in code units.
    const names = [
      'T/',
      'T/a/',
      'T/a/empty.txt',
      'T/a/z/',
      'T/a/z/deep.txt',
      'T/b.bin',
      'T/big.bin',
      'T/kept empty/',
      'T/Ä.txt',
      'T/\u{1f600}.txt',
      'T/\u{ff5e}.txt',
    ];
    assert.deepEqual(packed.folder, {
      version: 1,
      name: 'T',
      entryCount: names.length,
      fileCount: 7,
      directoryCount: 4,
    });
    const nameBytes = names.reduce((sum, n) => sum + Buffer.byteLength(n), 0);
    const dataBytes = Object.values(files).reduce((sum, b) => sum + b.length, 0);
    assert.equal(packed.byteLength, 22 + 76 * names.length + 2 * nameBytes + dataBytes);
    const bytes = await readAll(packed, 999_999);
    const file = writeArchive('T.zip', bytes);
    const view = pythonView(file);
    assert.deepEqual(
      view.map(([n]) => n),
      names,
    );
    for (const [n, flags, made, system, needed, attributes] of view) {
      assert.deepEqual([flags, made, system, needed], [0x800, 20, 0, 20], n);
      assert.equal(attributes, n.endsWith('/') ? 0x10 : 0, n);
    }
    execFileSync('unzip', ['-tq', file]);
    const extracted = path.join(scratch, 'T-out');
    execFileSync('python3', ['-m', 'zipfile', '-e', file, extracted]);
    for (const [p, b] of Object.entries(files)) {
      assert.deepEqual(new Uint8Array(readFileSync(path.join(extracted, p))), b, p);
    }
  });

  test('CRC-32 is the ZIP checksum over any split of the bytes', () => {
    const bytes = pattern(1000, 9);
    const whole = updateCrc32(0, bytes);
    assert.equal(updateCrc32(0, text('123456789')), 0xcbf43926);
    assert.equal(updateCrc32(0, new Uint8Array(0)), 0);
    for (const cut of [0, 1, 7, 8, 9, 500, 999]) {
      assert.equal(updateCrc32(updateCrc32(0, bytes.subarray(0, cut)), bytes.subarray(cut)), whole);
    }
  });
});

describe('ranged reads', () => {
  test('every range equals the same slice of the whole archive and touches only its blocks', async () => {
    const big = fileEntry('R/big.bin', pattern(3 * MIB + 5, 4));
    const small = fileEntry('R/small.txt', text('small'));
    const empty = fileEntry('R/empty', new Uint8Array(0));
    const packed = await packFolderAsZip({ name: 'R', entries: [big, small, empty] });
    assert.deepEqual(empty.reads, []);
    const whole = await readAll(packed);
    const bigData = 30 + 'R/'.length + 30 + 'R/big.bin'.length;
    const cases = [
      [0, 0],
      [5, 5],
      [0, 1],
      [0, 32],
      [bigData - 3, bigData + 3],
      [bigData + MIB - 1, bigData + MIB + 1],
      [bigData + 2 * MIB + 100, bigData + 3 * MIB + 5 + 40],
      [packed.byteLength - 22, packed.byteLength],
      [packed.byteLength - 1, packed.byteLength],
      [packed.byteLength, packed.byteLength],
      [0, packed.byteLength],
    ];
    for (const [start, end] of cases) {
      big.reads = [];
      assert.deepEqual(await packed.read(start, end), whole.slice(start, end), `${start}..${end}`);
      const from = Math.max(start, bigData) - bigData;
      const to = Math.min(end, bigData + big.byteLength) - bigData;
      const blocks = [];
      for (let b = Math.floor(from / MIB); from < to && b * MIB < to; b += 1) {
        blocks.push([b * MIB, Math.min((b + 1) * MIB, big.byteLength)]);
      }
      assert.deepEqual(big.reads, blocks, `${start}..${end}`);
    }
    assert.deepEqual(empty.reads, []);
  });

  test('bad ranges are refused', async () => {
    const packed = await packFolderAsZip({
      name: 'R',
      entries: [fileEntry('R/big.bin', pattern(9 * MIB, 5))],
    });
    const length = packed.byteLength;
    const cases = [
      [0, 8 * MIB + 1],
      [length - 1, length + 1],
      [length + 1, length + 1],
      [-1, 1],
      [2, 1],
      [0.5, 1],
      ['0', 1],
      [0, Number.MAX_SAFE_INTEGER + 1],
    ];
    for (const [start, end] of cases) {
      await assert.rejects(
        packed.read(start, end),
        failsWith('invalid_folder_range', '文件夹读取范围无效'),
        `${start}..${end}`,
      );
    }
    assert.equal((await packed.read(0, 8 * MIB)).length, 8 * MIB);
  });

  test('a file changed after packing fails the reads of its changed block only', async () => {
    const big = fileEntry('R/big.bin', pattern(3 * MIB, 6));
    const packed = await packFolderAsZip({ name: 'R', entries: [big] });
    const whole = await readAll(packed);
    const dataStart = 30 + 2 + 30 + 9;
    big.bytes = big.bytes.slice();
    big.bytes[MIB + 10] ^= 1;
    const changed = failsWith('folder_source_changed', '文件在准备后发生变化，请重新选择文件夹');
    await assert.rejects(packed.read(dataStart + MIB, dataStart + MIB + 1), changed);
    await assert.rejects(packed.read(dataStart + MIB - 1, dataStart + MIB + 20), changed);
    for (const [start, end] of [
      [0, dataStart + MIB],
      [dataStart + 2 * MIB, packed.byteLength],
    ]) {
      assert.deepEqual(await packed.read(start, end), whole.slice(start, end));
    }
    // A file that shrank or grew answers another length than asked: refused, never padded.
    big.bytes = big.bytes.slice(0, 2 * MIB + 7);
    await assert.rejects(
      packed.read(dataStart + 2 * MIB, dataStart + 2 * MIB + 1),
      failsWith('folder_source_changed', '文件在准备期间发生变化，请重新选择'),
    );
  });

  test('a change among many small files in one range fails that range only', async () => {
    const files = Array.from({ length: 300 }, (_, i) => fileEntry(`R/f${i}`, pattern(5000, i)));
    const packed = await packFolderAsZip({ name: 'R', entries: files });
    const whole = await readAll(packed);
    const changed = files[150];
    changed.bytes = changed.bytes.slice();
    changed.bytes[4999] ^= 0x80;
    await assert.rejects(packed.read(0, packed.byteLength), failsWith('folder_source_changed'));
    // Everything before the changed file's local header still reads.
    const before = files
      .map((file) => file.path)
      .sort()
      .slice(
        0,
        files
          .map((file) => file.path)
          .sort()
          .indexOf(changed.path),
      )
      .reduce((sum, name) => sum + 30 + name.length + 5000, 30 + 2);
    assert.deepEqual(await packed.read(0, before), whole.slice(0, before));
    await assert.rejects(
      packed.read(before, before + 31 + changed.path.length),
      failsWith('folder_source_changed'),
    );
  });

  test('a reader that reuses one buffer for every answer still gives a consistent archive', async () => {
    const sources = [pattern(2 * MIB + 3, 11), pattern(700, 12), pattern(MIB, 13)];
    const scratch = new Uint8Array(MIB);
    const entries = sources.map((bytes, i) => ({
      path: `R/f${i}`,
      directory: false,
      byteLength: bytes.length,
      read(start, end) {
        const view = scratch.subarray(0, end - start);
        view.set(bytes.subarray(start, end));
        // Overwritten as soon as the reader's caller waits, as a pooled reader would.
        setImmediate(() => scratch.fill(0xee));
        return view;
      },
    }));
    const packed = await packFolderAsZip({ name: 'R', entries });
    for (const step of [8 * MIB, 333_333]) {
      const bytes = await readAll(packed, step);
      const file = writeArchive(`reused-${step}.zip`, bytes);
      execFileSync('unzip', ['-tq', file]);
    }
  });

  test('the archive keeps no file data: it reads through to the source each time', async () => {
    const entry = fileEntry('R/a.bin', pattern(MIB + 1, 7));
    const packed = await packFolderAsZip({ name: 'R', entries: [entry] });
    entry.reads = [];
    await packed.read(0, packed.byteLength);
    await packed.read(0, packed.byteLength);
    assert.deepEqual(entry.reads, [
      [0, MIB],
      [MIB, MIB + 1],
      [0, MIB],
      [MIB, MIB + 1],
    ]);
  });
});

describe('refusals while packing', () => {
  const file = (p, bytes = text('x')) => fileEntry(p, bytes);
  const dir = (p) => ({ path: p, directory: true, byteLength: 0 });

  test('paths that collide by case, normalisation or kind', async () => {
    const cases = [
      [
        [file('R/Readme.md'), file('R/README.md')],
        '文件夹有大小写或 Unicode 重名路径，请调整后重试',
      ],
      [
        [file('R/caf\u00e9'), file('R/cafe\u0301')],
        '文件夹有大小写或 Unicode 重名路径，请调整后重试',
      ],
      [[file('R/Straße'), file('R/STRASSE')], '文件夹有大小写或 Unicode 重名路径，请调整后重试'],
      [[file('R/a'), file('R/a')], '文件夹有大小写或 Unicode 重名路径，请调整后重试'],
      [[file('R/photos/a'), dir('R/photos/a/')], '文件夹有大小写或 Unicode 重名路径，请调整后重试'],
      [[file('R/photos'), file('R/photos/a')], '文件与文件夹路径冲突，请调整后重试'],
      [[dir('R/Photos/'), file('R/photos/a')], '文件与文件夹路径冲突，请调整后重试'],
      [[file('R')], '根目录必须是文件夹'],
      [[dir('r/'), file('R/a')], null],
    ];
    for (const [entries, message] of cases) {
      const packing = packFolderAsZip({ name: 'R', entries });
      if (message === null) {
        await assert.rejects(
          packing,
          failsWith('folder_root_mismatch', '文件夹项目不属于所选根目录'),
        );
      } else {
        await assert.rejects(
          packing,
          failsWith('folder_path_collision', message),
          entries.map((e) => e.path).join(),
        );
      }
    }
    const packed = await packFolderAsZip({
      name: 'R',
      entries: [dir('R/'), dir('R/photos'), file('R/photos/a')],
    });
    assert.equal(packed.folder.entryCount, 3);
  });

  test('bad names, paths, entries and sizes', async () => {
    const deep = `R/${Array.from({ length: 32 }, () => 'd').join('/')}`;
    const sized = (byteLength) => ({ path: 'R/x', directory: false, byteLength, read: () => null });
    const cases = [
      [{ name: 'a/b' }, 'invalid_folder_path'],
      [{ name: 'R.' }, 'invalid_folder_path'],
      [{ name: 'a'.repeat(121) }, 'invalid_folder_path'],
      ...['nul.txt', 'com¹', 'CLOCK$', 'end.', 'a:b'].map((n) => [
        { name: 'R', entries: [file(`R/${n}`)] },
        'invalid_folder_path',
      ]),
      [{ name: 'R', entries: [file(deep)] }, 'folder_depth_limit'],
      [{ name: 'R', entries: [file('S/a')] }, 'folder_root_mismatch'],
      [{ name: 'R', entries: [null] }, 'invalid_folder_selection'],
      [
        { name: 'R', entries: [{ path: 'R/x', directory: false, byteLength: 1 }] },
        'invalid_folder_selection',
      ],
      [{ name: 'R', entries: [sized(-1)] }, 'invalid_folder_selection'],
      [{ name: 'R', entries: [sized(1.5)] }, 'invalid_folder_selection'],
      [{ name: 'R', entries: [sized(2_000_000_000)] }, 'invalid_folder_selection'],
      [{ name: 'R', entries: 'R/a' }, 'invalid_folder_selection'],
      [
        {
          name: 'R',
          entries: [
            { ...sized(1_000_000_000), path: 'R/x' },
            { ...sized(1_000_000_000), path: 'R/y' },
          ],
        },
        'folder_size_limit',
      ],
    ];
    for (const [options, code] of cases) {
      await assert.rejects(
        packFolderAsZip(options),
        failsWith(code),
        JSON.stringify(options).slice(0, 80),
      );
    }
  });

  test('entry, metadata and archive limits', async () => {
    const never = () => assert.fail('nothing may be read before the limits are checked');
    const many = (count, prefix = 'R/f') =>
      Array.from({ length: count }, (_, i) => ({
        path: `${prefix}${i}`,
        directory: false,
        byteLength: 1,
        read: never,
      }));
    await assert.rejects(
      packFolderAsZip({ name: 'R', entries: many(10_001) }),
      failsWith('folder_entry_limit', '文件夹项目过多，最多支持 10000 项'),
    );
    // 9,999 files plus the implied root is the most; one implied folder more is one too many.
    await assert.rejects(
      packFolderAsZip({ name: 'R', entries: many(9_999, 'R/sub/f') }),
      failsWith('folder_entry_limit'),
    );
    const long = `R/${'n'.repeat(240)}/${'m'.repeat(240)}/${'o'.repeat(230)}/`;
    await assert.rejects(
      packFolderAsZip({ name: 'R', entries: many(6_000, long) }),
      failsWith('folder_metadata_limit', '文件夹路径信息过大，请分批中转'),
    );
    const huge = [
      { path: 'R/x', directory: false, byteLength: 1_999_999_000, read: never },
      ...many(10),
    ];
    await assert.rejects(
      packFolderAsZip({ name: 'R', entries: huge }),
      failsWith('folder_size_limit', '打包后的文件夹必须小于 2 GB'),
    );
  });

  test('a reader that fails, answers short or long, or answers no bytes', async () => {
    const answering = (answer) => ({ path: 'R/x', directory: false, byteLength: 4, read: answer });
    const cases = [
      [
        () => Promise.reject(new Error('gone')),
        'folder_source_unavailable',
        '文件夹内文件暂时无法读取，请重新选择',
      ],
      [
        () => {
          throw new Error('gone');
        },
        'folder_source_unavailable',
      ],
      [() => new Uint8Array(3), 'folder_source_changed', '文件在准备期间发生变化，请重新选择'],
      [() => new Uint8Array(5), 'folder_source_changed'],
      [() => 'abcd', 'folder_source_changed'],
      [() => null, 'folder_source_changed'],
    ];
    for (const [read, code, message] of cases) {
      await assert.rejects(
        packFolderAsZip({ name: 'R', entries: [answering(read)] }),
        failsWith(code, message),
      );
    }
    for (const bytes of [
      new ArrayBuffer(4),
      new DataView(new ArrayBuffer(6), 1, 4),
      Buffer.from('abcd'),
    ]) {
      const packed = await packFolderAsZip({ name: 'R', entries: [answering(() => bytes)] });
      assert.equal(packed.byteLength, 22 + 76 * 2 + 2 * (2 + 3) + 4);
    }
  });
});

describe('progress and cancellation', () => {
  test('progress counts file bytes block by block and ends done', async () => {
    const seen = [];
    await packFolderAsZip({
      name: 'R',
      entries: [fileEntry('R/a', pattern(2 * MIB + 1)), fileEntry('R/b', text('bb'))],
      onProgress: (progress) => seen.push(progress),
    });
    const total = 2 * MIB + 3;
    const step = (loaded, done = false) => ({
      phase: 'preparing_folder',
      loaded,
      total,
      entryCount: 3,
      done,
    });
    assert.deepEqual(seen, [
      step(0),
      step(MIB),
      step(2 * MIB),
      step(2 * MIB + 1),
      step(total),
      step(total, true),
    ]);
  });

  test('an abort ends packing and reading at the next check with its reason', async () => {
    const reason = new Error('user left');
    const before = new AbortController();
    before.abort(reason);
    await assert.rejects(
      packFolderAsZip({ name: 'R', signal: before.signal }),
      (e) => e === reason,
    );

    const during = new AbortController();
    const entry = fileEntry('R/a', pattern(3 * MIB));
    const read = entry.read;
    entry.read = (start, end) => {
      if (start === MIB) during.abort(reason);
      return read(start, end);
    };
    await assert.rejects(
      packFolderAsZip({ name: 'R', entries: [entry], signal: during.signal }),
      (e) => e === reason,
    );
    assert.deepEqual(entry.reads, [
      [0, MIB],
      [MIB, 2 * MIB],
    ]);

    // A reader that fails because of the abort ends with the abort's reason too.
    const failing = new AbortController();
    const refusing = {
      path: 'R/a',
      directory: false,
      byteLength: 1,
      read: () => {
        failing.abort(reason);
        throw new Error('aborted');
      },
    };
    await assert.rejects(
      packFolderAsZip({ name: 'R', entries: [refusing], signal: failing.signal }),
      (e) => e === reason,
    );

    const upload = new AbortController();
    const packed = await packFolderAsZip({
      name: 'R',
      entries: [fileEntry('R/a', pattern(3 * MIB))],
    });
    upload.abort(reason);
    await assert.rejects(packed.read(0, 100, { signal: upload.signal }), (e) => e === reason);
  });
});
