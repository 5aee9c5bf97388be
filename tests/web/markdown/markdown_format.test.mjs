// The Markdown file form of a note: marker, limits, file names, paths and scan matching.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  decodeMarkdownNoteId,
  encodeMarkdownNoteId,
  fileStem,
  formatMarkdownFile,
  legacyManagedFileName,
  managedFileName,
  matchScannedFiles,
  mergeMarkdownText,
  numberedFileName,
  parseMarkdownFile,
  truncateUtf8,
  validateMarkdownPath,
} from '../../../web/src/markdown/markdown_format.js';

const ID = 'note-1';
const ENCODED = encodeMarkdownNoteId(ID);
const marker = (encoded) => `<!-- tarnwick:v1:${encoded} -->`;
const MAX_BODY_BYTES = 1_124_968;

describe('formatting and parsing', () => {
  const roundTrips = [
    ['an empty body', ''],
    ['a body ending in a line feed', 'text\n'],
    ['CRLF lines', 'one\r\ntwo\r\n'],
    ['a body that itself looks marked', `${marker(ENCODED)}\nbody`],
    ['Chinese text and an id of many bytes', '你好，世界'],
  ];
  for (const [name, body] of roundTrips) {
    test(`${name} round-trips`, () => {
      for (const id of [ID, '笔记-😀']) {
        const text = formatMarkdownFile({ id, body });
        assert.deepEqual(parseMarkdownFile(text), { noteId: id, body });
      }
    });
  }

  test('the exact file text', () => {
    assert.equal(formatMarkdownFile(ID, ''), `\n${marker(ENCODED)}\n`);
    assert.equal(formatMarkdownFile(ID, 'a\n'), `a\n\n${marker(ENCODED)}\n`);
  });

  const parses = [
    ['CRLF before the trailing marker keeps the CR', `one\r\n${marker(ENCODED)}\r\n`, ID, 'one\r'],
    ['a leading marker alone', `${marker(ENCODED)}\r\nbody`, ID, 'body'],
    [
      'the trailing marker wins; the leading line stays in the body',
      `${marker(encodeMarkdownNoteId('other'))}\nbody\n${marker(ENCODED)}\n`,
      ID,
      `${marker(encodeMarkdownNoteId('other'))}\nbody`,
    ],
    ['no final line feed counts as unmarked', `body\n${marker(ENCODED)}`, null, `body\n${marker(ENCODED)}`],
  ];
  for (const [name, text, noteId, body] of parses) {
    test(name, () => assert.deepEqual(parseMarkdownFile(text), { noteId, body }));
  }

  const badEncodings = [
    ['padding', `${encodeMarkdownNoteId('ab')}==`],
    ['a non-canonical last character', 'YWJ'.slice(0, 2) + 'j'],
    ['invalid UTF-8', 'gA'],
    ['an id of 201 code points', encodeMarkdownNoteId('x'.repeat(200)) + 'eA'],
    ['an id of only spaces', Buffer.from('  ').toString('base64url')],
    ['an id with a control character', Buffer.from('a\u0007').toString('base64url')],
  ];
  for (const [name, encoded] of badEncodings) {
    test(`a marker with ${name} counts as unmarked`, () => {
      assert.equal(decodeMarkdownNoteId(encoded), null);
      const text = `body\n${marker(encoded)}\n`;
      assert.deepEqual(parseMarkdownFile(text), { noteId: null, body: text });
    });
  }

  test('201 code points of id are refused; 200 are accepted', () => {
    assert.equal(decodeMarkdownNoteId(encodeMarkdownNoteId('é'.repeat(200))), 'é'.repeat(200));
    assert.throws(() => encodeMarkdownNoteId('é'.repeat(201)), { code: 'invalid_markdown_id' });
    assert.equal(decodeMarkdownNoteId(Buffer.from('é'.repeat(201)).toString('base64url')), null);
  });

  test('the two size limits, each at its byte', () => {
    assert.doesNotThrow(() => parseMarkdownFile('a'.repeat(MAX_BODY_BYTES)));
    assert.throws(() => parseMarkdownFile('a'.repeat(MAX_BODY_BYTES + 1)), { code: 'payload_too_large' });
    const atFileLimit = 'a'.repeat(2_000_000);
    assert.throws(() => parseMarkdownFile(atFileLimit), { code: 'payload_too_large' });
    assert.throws(() => parseMarkdownFile(`${atFileLimit}a`), { code: 'markdown_too_large' });
    // Counted in UTF-8 bytes: 666,667 three-byte characters are 2,000,001 bytes.
    assert.throws(() => parseMarkdownFile('你'.repeat(666_667)), { code: 'markdown_too_large' });
    assert.throws(() => formatMarkdownFile(ID, 'a'.repeat(MAX_BODY_BYTES + 1)), { code: 'payload_too_large' });
    assert.throws(() => parseMarkdownFile(42), TypeError);
  });
});

describe('file names', () => {
  const stems = [
    ['CON', '', '笔记 CON.md'],
    ['lpt9.txt', '', '笔记 lpt9.txt.md'],
    ['com10', '', 'com10.md'],
    [' . . ', '', '未命名笔记.md'],
    ['a<b>c:d"e/f\\g|h?i*j', '', 'a b c d e f g h i j.md'],
    ['tab\tand\u0001ctrl', '', 'tab and ctrl.md'],
    ['..hidden..', '', 'hidden.md'],
    ['中'.repeat(30), '', `${'中'.repeat(24)}.md`],
    ['中'.repeat(30), ' (12)', `${'中'.repeat(19)} (12).md`],
    ['e\u0301', '', 'é.md'],
    ['abc.'.repeat(10), '', 'abc.abc.abc.abc.abc.abc.md'],
  ];
  for (const [title, suffix, name] of stems) {
    test(`${JSON.stringify(title)}${suffix} → ${name}`, () => assert.equal(fileStem(title, suffix), name));
  }

  test('numbered alternatives', () => {
    assert.equal(numberedFileName('Plan.md', 1), 'Plan (1).md');
    assert.equal(numberedFileName(`${'中'.repeat(24)}.md`, 1), `${'中'.repeat(20)} (1).md`);
    for (const [name, n] of [
      ['Plan.md', 0],
      ['Plan.md', 1_000_001],
      ['Plan.md', 1.5],
      ['a/b.md', 1],
      ['a\\b.md', 1],
      ['Plan.txt', 1],
    ]) {
      assert.throws(() => numberedFileName(name, n), { code: 'invalid_markdown_path' }, `${name} ${n}`);
    }
  });

  test('managed names follow the automatic title', () => {
    assert.equal(managedFileName({ id: ID, body: '# 周报\n内容' }), '周报.md');
    assert.equal(managedFileName({ id: ID, body: '' }), '未命名笔记.md');
  });

  test('legacy names carry the digest of the id', async () => {
    const name = await legacyManagedFileName({ id: 'n1', body: '\n## CON: 计划\nmore' });
    assert.match(name, /^CON 计划--[0-9a-f]{20}\.md$/);
    assert.match(await legacyManagedFileName({ id: 'n1', body: '# con.txt' }), /^笔记 con\.txt--[0-9a-f]{20}\.md$/);
    assert.equal(
      await legacyManagedFileName({ id: 'n1', body: 'x' }),
      await legacyManagedFileName({ id: 'n1', body: 'x\nother' }),
    );
    const long = await legacyManagedFileName({ id: 'n1', body: '字'.repeat(100) });
    assert.equal(Buffer.byteLength(long), 25 + 153);
    assert.equal(truncateUtf8('a字b', 3), 'a');
    assert.equal(truncateUtf8('😀x', 3), '');
  });
});

describe('paths inside the folder', () => {
  for (const path of ['a.md', 'folder/a.md', '文件夹/子/笔记.md', '.hidden/a.md']) {
    test(`accepts ${path}`, () => assert.equal(validateMarkdownPath(path), path));
  }
  for (const path of ['', '/a.md', 'a.md/', 'a//b.md', './a.md', 'a/../b.md', '..', 'a\\b.md', 'a\u0000.md', 42]) {
    test(`refuses ${JSON.stringify(path)}`, () =>
      assert.throws(() => validateMarkdownPath(path), { code: 'invalid_markdown_path' }));
  }
});

describe('merging a file with its note', () => {
  test('a clean merge and a refused oversized side', () => {
    const merged = mergeMarkdownText('a\nb\nc\n', 'A\nb\nc\n', 'a\nb\nC\n');
    assert.deepEqual([merged.clean, merged.text], [true, 'A\nb\nC\n']);
    assert.throws(() => mergeMarkdownText(null, 'x', 'a'.repeat(MAX_BODY_BYTES + 1)), { code: 'payload_too_large' });
  });
});

describe('matching a scan to the index', () => {
  const cases = [
    {
      name: 'two files with one id: the indexed path wins, the other is a new copy',
      files: [{ path: 'b.md', noteId: 'n1' }, { path: 'a.md', noteId: 'n1' }],
      entries: [{ path: 'b.md', noteId: 'n1' }],
      matches: [
        { path: 'b.md', noteId: 'n1', kind: 'linked', reason: 'same-path' },
        { path: 'a.md', noteId: null, kind: 'new', reason: 'duplicate-id', sourceNoteId: 'n1' },
      ],
      missing: [],
    },
    {
      name: 'without the indexed path, the first explicit id in path order wins as a rename',
      files: [{ path: 'z.md', noteId: 'n1' }, { path: 'y.md', noteId: 'n1' }, { path: 'x.md', noteId: null }],
      entries: [{ path: 'old.md', noteId: 'n1' }],
      matches: [
        { path: 'z.md', noteId: null, kind: 'new', reason: 'duplicate-id', sourceNoteId: 'n1' },
        { path: 'y.md', noteId: 'n1', kind: 'linked', reason: 'renamed', previousPath: 'old.md' },
        { path: 'x.md', noteId: null, kind: 'new', reason: 'unidentified' },
      ],
      missing: [],
    },
    {
      name: 'an unmarked file at an indexed path keeps its note; an id without entry links by id',
      files: [{ path: 'kept.md' }, { path: 'new.md', noteId: 'n9' }],
      entries: [{ path: 'kept.md', noteId: 'n2' }, { path: 'gone.md', noteId: 'n3' }],
      matches: [
        { path: 'kept.md', noteId: 'n2', kind: 'linked', reason: 'same-path' },
        { path: 'new.md', noteId: 'n9', kind: 'linked', reason: 'id' },
      ],
      missing: [{ path: 'gone.md', noteId: 'n3' }],
    },
    {
      name: 'an explicit id beats the indexed note of the path',
      files: [{ path: 'a.md', noteId: 'n5' }],
      entries: [{ path: 'a.md', noteId: 'n4' }],
      matches: [{ path: 'a.md', noteId: 'n5', kind: 'linked', reason: 'id' }],
      missing: [{ path: 'a.md', noteId: 'n4' }],
    },
  ];
  for (const { name, files, entries, matches, missing } of cases) {
    test(name, () => assert.deepEqual(matchScannedFiles(files, entries), { matches, missing }));
  }

  test('refusals', () => {
    assert.throws(() => matchScannedFiles({}, []), TypeError);
    assert.throws(
      () => matchScannedFiles([], [{ path: 'a.md', noteId: 'n1' }, { path: 'b.md', noteId: 'n1' }]),
      { code: 'ambiguous_markdown_mapping' },
    );
    assert.throws(
      () => matchScannedFiles([], [{ path: 'a.md', noteId: 'n1' }, { path: 'a.md', noteId: 'n2' }]),
      { code: 'ambiguous_markdown_mapping' },
    );
    assert.throws(() => matchScannedFiles([{ path: 'a.md' }, { path: 'a.md' }], []), {
      code: 'duplicate_markdown_path',
    });
    assert.throws(() => matchScannedFiles([{ path: '../a.md' }], []), { code: 'invalid_markdown_path' });
  });
});
