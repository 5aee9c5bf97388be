import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  countWords,
  countWordsAfterEdit,
  noteSummary,
  summarizeNote,
} from '../../../web/src/notes/summary.js';

const IMAGE_A = '![a](attachment:0f8fad5b-d9cb-469f-a165-70867728950e)';
const IMAGE_B = '![](ATTACHMENT:7C9E6679-7425-40DE-944B-E07FC1F90AE7)';
const EMOJI = '😀';

test('summarizeNote: title and preview of a body', () => {
  const longPreviewLines = Array.from({ length: 60 }, (_, index) => `第${index}行内容`);
  const cases = [
    ['front matter is skipped', '---\ntitle: x\n---\n正文\n第二行', '正文', '第二行'],
    ['front matter after a byte-order mark, closed by "..."', '\uFEFF---\nk: v\n...\n标题', '标题', ''],
    ['front matter with CRLF line ends', '---\r\nk: v\r\n---\r\n标题\r\n下一行', '标题', '下一行'],
    ['the line right after the opening never closes', '---\n---\nk: v\n---\n标题', '标题', ''],
    ['without a closing line there is no front matter', '---\n内容', '---', '内容'],
    ['heading marks and the blank after them go', '## 词\n正文', '词', '正文'],
    ['up to six marks, no blank needed', '######标签', '标签', ''],
    ['lines are trimmed, blank ones skipped', '  \n  标题  \n\n  a  \n b', '标题', 'a b'],
    ['a body of two image references', `${IMAGE_A}\n${IMAGE_B}`, '图片笔记', '2 张图片'],
    ['text and images', `标题\n${IMAGE_A}\n正文`, '标题', '正文 · 1 张图片'],
    ['an image inside a line leaves the rest of the line', `前${IMAGE_A}后`, '前后', '1 张图片'],
    ['an image in the front matter still counts', `---\ncover: ${IMAGE_A}\n---\n标题`, '标题', '1 张图片'],
    ['an empty body', '', '新笔记', ''],
    ['marks alone leave no title', '##', '新笔记', ''],
    ['a title of 160 units stays whole', 'a'.repeat(160), 'a'.repeat(160), ''],
    ['a title of 161 units is cut to 160 with the ellipsis', 'a'.repeat(161), `${'a'.repeat(159)}…`, ''],
    ['a cut never splits a surrogate pair', `${'a'.repeat(158)}${EMOJI}bbb`, `${'a'.repeat(158)}…`, ''],
    [
      'a pair that fits before the cut stays',
      `${'a'.repeat(157)}${EMOJI}bbb`,
      `${'a'.repeat(157)}${EMOJI}…`,
      '',
    ],
    ['whitespace before the cut goes', `${'a'.repeat(150)}${' '.repeat(20)}b`, `${'a'.repeat(150)}…`, ''],
    [
      'the preview stops at 240 units',
      ['标题', ...longPreviewLines].join('\n'),
      '标题',
      `${longPreviewLines.join(' ').slice(0, 239)}…`,
    ],
  ];
  for (const [label, body, title, preview] of cases) {
    assert.deepEqual(summarizeNote(body), { body, title, preview }, label);
  }
});

test('a shortened text never ends in a lone surrogate and never exceeds its limit', () => {
  for (let pad = 150; pad < 165; pad += 1) {
    const { title } = summarizeNote(`${'字'.repeat(pad)}${EMOJI.repeat(10)}`);
    assert.ok(title.length <= 160, `pad ${pad}`);
    assert.ok(title.isWellFormed(), `pad ${pad}`);
  }
});

test('the summary of a note record is kept while its body is unchanged', () => {
  const note = { body: '一\n二' };
  const first = noteSummary(note);
  assert.equal(noteSummary(note), first);
  note.body = '三';
  assert.equal(noteSummary(note).title, '三');
});

test('countWords counts code points and leaves image references out', () => {
  const cases = [
    ['', 0],
    ['abc', 3],
    ['中文字', 3],
    [`a${EMOJI}b`, 3],
    [`${IMAGE_A}\n字`, 2],
    ['\uD800x', 2],
  ];
  for (const [body, count] of cases) assert.equal(countWords(body), count, JSON.stringify(body));
});

test('countWordsAfterEdit gives the full count after any edit, references and pairs made or broken', () => {
  // Pieces that make and break references and surrogate pairs across the edit.
  const pieces = [
    'a',
    '\n',
    ' ',
    EMOJI,
    '\uD83D',
    '\uDE00',
    IMAGE_A,
    '![x](attach',
    'ment:0f8fad5b-d9cb-469f-a165-70867728950e)',
    ']',
  ];
  let seed = 11;
  const random = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
  const piece = () => pieces[Math.floor(random() * pieces.length)];
  let text = '';
  let count = 0;
  for (let edit = 0; edit < 20_000; edit += 1) {
    const at = Math.floor(random() * (text.length + 1));
    const next =
      random() < 0.6
        ? text.slice(0, at) + piece() + text.slice(at)
        : text.slice(0, at) + text.slice(at + 1 + Math.floor(random() * 5));
    const counted = countWordsAfterEdit(text, count, next);
    assert.equal(counted, countWords(next), JSON.stringify({ text, next }));
    [text, count] = next.length > 300 ? ['', 0] : [next, counted];
  }
  assert.equal(countWordsAfterEdit('abc', 3, 'xyz\n字'), 5);
});
