// The path, folder-name and manifest rules of packed folders.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { checkFolderManifest } from '../../../web/src/folder_transfer/folder_manifest.js';
import {
  validateArchivePath,
  validateFolderName,
} from '../../../web/src/folder_transfer/folder_rules.js';
import { failsWith } from './support/fails_with.mjs';

const PATH_MESSAGE = '文件夹路径不兼容，原文件没有修改';

describe('archive paths', () => {
  test('accepted paths come back checked, a directory with one trailing slash', () => {
    const cases = [
      ['R/a.txt', false, 'R/a.txt'],
      ['R/sub', true, 'R/sub/'],
      ['R/sub/', true, 'R/sub/'],
      ['R/ünï cödé/文件.md', false, 'R/ünï cödé/文件.md'],
      ['R/com0/com10/lpt10', false, 'R/com0/com10/lpt10'],
      ['R/console/nul_/auxiliary.txt', false, 'R/console/nul_/auxiliary.txt'],
      ['R/.hidden', false, 'R/.hidden'],
      ['R/😀', false, 'R/😀'],
      [Array.from({ length: 32 }, () => 'a').join('/'), false, null],
      [`R/${'é'.repeat(120)}`, false, null],
      // A directory's trailing slash is not counted against the 1,024 bytes.
      [
        `R/${'a'.repeat(240)}/${'b'.repeat(240)}/${'c'.repeat(240)}/${'d'.repeat(240)}/${'e'.repeat(58)}`,
        true,
        null,
      ],
      [
        `${'a'.repeat(240)}/${'b'.repeat(240)}/${'c'.repeat(240)}/${'d'.repeat(240)}/${'e'.repeat(60)}`,
        false,
        null,
      ],
    ];
    for (const [path, directory, expected] of cases) {
      const checked = validateArchivePath(path, { directory });
      assert.equal(checked, expected ?? (directory ? `${path}/` : path), path);
    }
  });

  test('refused paths name the rule they break', () => {
    const invalid = [
      '',
      'R\\a.txt',
      'R/a\u0000b',
      'R/a\u007fb',
      'R/a\u200bb', // Cf
      'R/a\ud800b', // lone surrogate
      'R//a',
      'R/./a',
      'R/../a',
      '/R/a',
      'R/a/',
      'R/nul.txt',
      'R/NUL',
      'R/com¹',
      'R/Lpt³.tar.gz',
      'R/CLOCK$',
      'R/conin$.log',
      'R/CONOUT$',
      'R/com1',
      'R/LPT9.x',
      'R/trailing.',
      'R/trailing ',
      'R/a:b',
      ...['<', '>', '"', '|', '?', '*'].map((c) => `R/a${c}b`),
      `R/${'a'.repeat(241)}`,
      `R/${'é'.repeat(121)}`, // 242 bytes
      `${'a'.repeat(240)}/${'b'.repeat(240)}/${'c'.repeat(240)}/${'d'.repeat(240)}/${'e'.repeat(61)}`,
      `${'a'.repeat(240)}/${'b'.repeat(240)}/${'c'.repeat(240)}/${'d'.repeat(240)}/${'é'.repeat(31)}`,
      null,
      42,
    ];
    for (const path of invalid) {
      assert.throws(
        () => validateArchivePath(path),
        failsWith('invalid_folder_path', PATH_MESSAGE),
        String(path),
      );
    }
    assert.throws(
      () => validateArchivePath('R/', { directory: false }),
      failsWith('invalid_folder_path'),
    );
    assert.throws(
      () => validateArchivePath('/', { directory: true }),
      failsWith('invalid_folder_path'),
    );
    assert.throws(
      () => validateArchivePath('R//', { directory: true }),
      failsWith('invalid_folder_path'),
    );
    const deep = Array.from({ length: 33 }, () => 'a').join('/');
    for (const directory of [false, true]) {
      assert.throws(
        () => validateArchivePath(deep, { directory }),
        failsWith('folder_depth_limit', '文件夹层级太深，最多支持 32 层'),
      );
    }
  });

  test('folder names: one component of at most 120 code points', () => {
    assert.equal(validateFolderName('照片 2024'), '照片 2024');
    assert.equal(validateFolderName('😀'.repeat(60)), '😀'.repeat(60)); // 240 bytes, 60 code points
    assert.equal(validateFolderName('a'.repeat(120)), 'a'.repeat(120));
    for (const name of [
      'a'.repeat(121),
      'é'.repeat(121),
      'a/b',
      '',
      'nul',
      'x.',
      'a:b',
      '..',
      undefined,
    ]) {
      assert.throws(() => validateFolderName(name), failsWith('invalid_folder_path'), String(name));
    }
  });
});

describe('folder manifests', () => {
  const manifest = { version: 1, name: 'R', entryCount: 3, fileCount: 2, directoryCount: 1 };

  test('a valid manifest comes back as a fresh copy; null and absent give null', () => {
    const checked = checkFolderManifest(manifest);
    assert.deepEqual(checked, manifest);
    assert.notEqual(checked, manifest);
    assert.equal(checkFolderManifest(null), null);
    assert.equal(checkFolderManifest(undefined), null);
    const largest = { ...manifest, entryCount: 10_000, fileCount: 9_000, directoryCount: 1_000 };
    assert.deepEqual(checkFolderManifest(largest), largest);
  });

  test('anything else is invalid folder metadata', () => {
    const invalid = [
      { ...manifest, extra: 1 },
      { version: 1, name: 'R', entryCount: 3, fileCount: 2 },
      { ...manifest, fileCount: 1 },
      { ...manifest, entryCount: 10_001, fileCount: 10_000 },
      { ...manifest, entryCount: 0, fileCount: 0, directoryCount: 0 },
      { ...manifest, entryCount: 2, fileCount: 2, directoryCount: 0 },
      { ...manifest, fileCount: -1, directoryCount: 4 },
      { ...manifest, fileCount: 1.5, directoryCount: 1.5 },
      { ...manifest, entryCount: '3' },
      { ...manifest, version: 2 },
      { ...manifest, name: 'a/b' },
      { ...manifest, name: 'CON' },
      { ...manifest, name: 'trailing.' },
      { ...manifest, name: 'a'.repeat(121) },
      { ...manifest, name: 7 },
      [],
      'R',
      0,
    ];
    for (const value of invalid) {
      assert.throws(
        () => checkFolderManifest(value),
        failsWith('invalid_folder_metadata', '文件夹信息无效'),
        JSON.stringify(value),
      );
    }
  });
});
