import assert from 'node:assert/strict';
import { test } from 'node:test';

import { toggleLinePrefix } from '../../../web/src/editor/line_prefix.js';

// A text with its selection written in: « at the start, » at the end ("«»" is a caret).
function parse(marked) {
  const start = marked.indexOf('«');
  const end = marked.indexOf('»') - 1;
  return { text: marked.replace('«', '').replace('»', ''), start, end };
}

function mark(text, start, end) {
  return `${text.slice(0, start)}«${text.slice(start, end)}»${text.slice(end)}`;
}

function toggle(marked, format) {
  const { text, start, end } = parse(marked);
  const result = toggleLinePrefix(text, start, end, format);
  if (result === null) return null;
  assert.equal(
    result.body,
    text.slice(0, result.replacementStart) + result.replacement + text.slice(result.replacementEnd),
    'the replacement describes the change',
  );
  return mark(result.body, result.start, result.end);
}

const IMAGE = '![图](attachment:0f8fad5b-d9cb-469f-a165-70867728950e)';

test('toggleLinePrefix changes the lines of the selection', () => {
  const cases = [
    ['a caret behind "- " removes the bullet and moves back by two', '- 牛奶«»', 'bullet', '牛奶«»'],
    ['a caret at the line start gets behind the new prefix', '«»牛奶', 'bullet', '- «»牛奶'],
    ['a caret inside the indent stays', ' «» 牛奶', 'bullet', ' «» - 牛奶'],
    ['a caret inside the old prefix goes behind the new one', '-«» 牛奶', 'quote', '> «»牛奶'],
    ['a caret on a blank line', 'a\n«»\nb', 'checklist', 'a\n- [ ] «»\nb'],
    ['three lines with one blank: only the two with text', '«a\n\nb»', 'quote', '«> a\n\n> b»'],
    ['three marks become the heading prefix', '### 词«»', 'heading', '## 词«»'],
    ['pressing heading again removes it', '## 词«»', 'heading', '词«»'],
    ['a selection ending at the next line start leaves that line out', '«a\n»b', 'bullet', '«- a»\nb'],
    [
      'lines with the format keep their prefix while others get it',
      '«- a\n* b\nc»',
      'bullet',
      '«- a\n* b\n- c»',
    ],
    ['every line with the format: the prefix goes from all', '«- a\n+\tb»', 'bullet', '«a\nb»'],
    ['a checklist becomes a bullet', '- [ ] 任务«»', 'bullet', '- 任务«»'],
    ['a ticked checklist item loses its box', '- [x] 完成«»', 'checklist', '完成«»'],
    ['a numbered item gets the bullet instead', '12) 项«»', 'bullet', '- 项«»'],
    ['a quote marker at the line end', '>«»', 'heading', '## «»'],
    ['line ends are kept', '«a\r\nb\rc»', 'quote', '«> a\r\n> b\r> c»'],
    ['a byte-order mark stays in front', '\uFEFF«»a', 'bullet', '\uFEFF- «»a'],
    ['three spaces are still no code', '   «»a', 'quote', '   > «»a'],
    ['after a closed fence', '```\nx\n```\n«»y', 'bullet', '```\nx\n```\n- «»y'],
    ['a tilde fence closes with more tildes', '~~~\nx\n~~~~\n«»y', 'bullet', '~~~\nx\n~~~~\n- «»y'],
    ['after the front matter', '---\nk: v\n---  \n«»正文', 'heading', '---\nk: v\n---  \n## «»正文'],
    ['an image on another line is no hindrance', `${IMAGE}\n«»文字`, 'quote', `${IMAGE}\n> «»文字`],
  ];
  for (const [label, marked, format, expected] of cases)
    assert.equal(toggle(marked, format), expected, label);
});

test('toggleLinePrefix refuses what a prefix would break, and bad arguments', () => {
  const cases = [
    ['inside a fenced block', '```\nco«»de\n```', 'bullet'],
    ['on the opening fence', '``«»`js\ncode\n```', 'bullet'],
    ['a selection reaching into a fence', '«a\n```\nco»de\n```', 'quote'],
    ['an unclosed fence runs to the end', '~~~\na\n\n«»b', 'quote'],
    ['a backtick fence is not closed by tildes', '```\na\n~~~\n«»b', 'quote'],
    ['a shorter closing fence does not close', '````\na\n```\n«»b', 'quote'],
    ['front matter', '---\nk:«» v\n---\n正文', 'heading'],
    ['its closing line', '---\nk: v\n-«»--\n正文', 'heading'],
    ['front matter without a closing line covers everything', '---\nk: v\n\n«»正文', 'heading'],
    ['an image reference line', `${IMAGE}«»`, 'bullet'],
    ['a selection over an image line', `«文字\n${IMAGE}»`, 'quote'],
    ['an image inside a text line', `前${IMAGE}后«»`, 'bullet'],
    ['indented code by four spaces', '    code«»', 'bullet'],
    ['indented code by a tab', '\tcode«»', 'bullet'],
    ['a selection of blank lines only', '«\n \n»', 'bullet'],
    ['a selection splitting a surrogate pair', '😀'.slice(0, 1) + '«»' + '😀'.slice(1), 'bullet'],
    ['a selection splitting CRLF', 'a\r«»\nb', 'bullet'],
  ];
  for (const [label, marked, format] of cases) assert.equal(toggle(marked, format), null, label);

  const bad = [
    [null, 0, 0, 'bullet'],
    ['a', 0, 0, 'bold'],
    ['a', 0, 0, 'toString'],
    ['a', 1, 0, 'bullet'],
    ['a', 0, 2, 'bullet'],
    ['a', -1, 0, 'bullet'],
    ['a', 0.5, 1, 'bullet'],
    ['a', 0, 1, 7],
  ];
  for (const args of bad) assert.equal(toggleLinePrefix(...args), null, JSON.stringify(args));
});
