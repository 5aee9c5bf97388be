import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterEach, describe, test } from 'node:test';
import { brotliDecompressSync } from 'node:zlib';

import {
  collectAssets,
  cppStringLiteral,
  findInlineScripts,
  renderTable,
} from '../../tools/generate_asset_table.mjs';

let folders = [];
function fixtureDist(files) {
  const root = mkdtempSync(path.join(tmpdir(), 'tarnwick-dist-'));
  folders.push(root);
  for (const [name, bytes] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    writeFileSync(path.join(root, name), bytes);
  }
  return root;
}
afterEach(() => {
  for (const folder of folders) rmSync(folder, { recursive: true, force: true });
  folders = [];
});

const page =
  '<!doctype html><script type="module" crossorigin src="/assets/a.release.js"></script>';

// Reads back the bytes of C++ string literals as g++ would: adjacent literals concatenate,
// escapes are three octal digits.
function parseCppLiterals(text) {
  const bytes = [];
  for (const [, body] of text.matchAll(/"((?:[^"\\]|\\[0-7]{3})*)"/g)) {
    for (let i = 0; i < body.length; i++) {
      if (body[i] === '\\') {
        bytes.push(parseInt(body.slice(i + 1, i + 4), 8));
        i += 3;
      } else {
        bytes.push(body.charCodeAt(i));
      }
    }
  }
  return Buffer.from(bytes);
}

describe('collectAssets', () => {
  test('keys every file by its URL path, sorted by UTF-8 bytes, equal files stored once', () => {
    const icon = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 1, 2, 3]);
    const dist = fixtureDist({
      'index.html': page,
      'service-worker.js': 'self.x = 1;',
      'assets/a.release.js': 'export const a = 1;',
      'assets/icon-192-Ab12Cd34.png': icon,
      'assets/icon-v3-192.png': icon,
      'assets/\u00e9t\u00e9.txt': 'accented',
      'assets/\uffe0.txt': 'wide',
      'assets/\u{1f600}.txt': 'astral',
      'assets/Z.txt': 'capital',
    });
    const { assets, blobs, scriptHashes, pages } = collectAssets(dist);

    assert.deepEqual(
      assets.map((asset) => asset.key),
      [
        '/assets/Z.txt',
        '/assets/a.release.js',
        '/assets/icon-192-Ab12Cd34.png',
        '/assets/icon-v3-192.png',
        '/assets/\u00e9t\u00e9.txt',
        '/assets/\uffe0.txt',
        '/assets/\u{1f600}.txt', // after U+FFE0 in UTF-8, before it in UTF-16
        '/index.html',
        '/service-worker.js',
      ],
    );
    const byKey = Object.fromEntries(assets.map((asset) => [asset.key, asset]));
    assert.equal(
      byKey['/assets/icon-192-Ab12Cd34.png'].blob,
      byKey['/assets/icon-v3-192.png'].blob,
    );
    assert.equal(blobs.length, assets.length - 1);
    for (const asset of assets) {
      const decoded = brotliDecompressSync(blobs[asset.blob]);
      assert.equal(decoded.length, asset.decodedSize, asset.key);
    }
    const sha = (text) => `'sha256-${createHash('sha256').update(text).digest('base64')}'`;
    assert.deepEqual(scriptHashes, [sha('export const a = 1;'), sha('self.x = 1;')]);
    assert.deepEqual(pages, ['/index.html']);
  });

  test('refuses a build without the page', () => {
    assert.throws(() => collectAssets(fixtureDist({ 'other.html': page })), /no index\.html/);
  });

  test('refuses a page with an inline script', () => {
    const dist = fixtureDist({ 'index.html': '<script>alert(1)</script>' });
    assert.throws(() => collectAssets(dist), /\/index\.html: inline script/);
  });
});

test('findInlineScripts tells inline scripts from external ones', () => {
  const cases = [
    ['<script type="module" crossorigin src="/assets/a.js"></script>', 0],
    ["<script src='/a.js'></script><SCRIPT SRC=/b.js></SCRIPT>", 0],
    ['<script>alert(1)</script>', 1],
    ['<script type="importmap">{"imports":{}}</script>', 1],
    ['<script src="/a.js">console.log(1)</script>', 1],
    ['<script data-src="/a.js"></script>', 0],
    ['<noscript>no</noscript><p>script</p>', 0],
  ];
  for (const [html, count] of cases) assert.equal(findInlineScripts(html).length, count, html);
});

test('string literals carry every byte value back unchanged', () => {
  const every = Buffer.from([...Array(256).keys(), 0x5c, 0x30, 0x3f, 0x3f, 0x3d, 0x22, 0x37, 0]);
  assert.deepEqual(parseCppLiterals(cppStringLiteral(every)), every);
  assert.deepEqual(parseCppLiterals(cppStringLiteral(Buffer.alloc(0))), Buffer.alloc(0));
  // Escapes are fixed-width, so a digit after one stays a character of its own.
  assert.equal(cppStringLiteral(Buffer.from([1, 0x31])).trim(), '"\\0011"');
  assert.ok(!/\?\?/.test(cppStringLiteral(Buffer.from('??='))), 'no trigraph');
});

test('the rendered source shares one stream between equal files and lists the page', () => {
  const same = 'same bytes';
  const source = renderTable(
    collectAssets(
      fixtureDist({ 'index.html': page, 'a.webmanifest': same, 'assets/b.webmanifest': same }),
    ),
  );
  assert.match(source, /\{"\/a\.webmanifest", kBlob0, \d+, 10\},/);
  assert.match(source, /\{"\/assets\/b\.webmanifest", kBlob0, \d+, 10\},/);
  assert.match(source, /kInlineScriptHashes\[\] = \{\n {4}\{"\/index\.html", \{\}\},\n\};/);
  assert.match(source, /kTable\{kAssets, \{\}, kInlineScriptHashes\}/);
});
