import assert from 'node:assert/strict';
import { test } from 'node:test';

import { hasStructuredPreview, renderReadingView } from '../../../web/src/editor/reading_view.js';
import { fakeDocument, tree } from './support/fake_document.mjs';

const flow = (value) =>
  `\`\`\`tarnwick-flow\n${typeof value === 'string' ? value : JSON.stringify(value)}\n\`\`\``;
const figure = (title, nodes) => [
  'figure.reading-flow',
  [
    ['figcaption', title],
    ['span.flow-disclaimer', 'AI 内容结构示意 · 非现场图像'],
    ['ol.flow-nodes', nodes.map((node) => ['li', node])],
  ],
];

function blocks(text) {
  const document = fakeDocument();
  const article = tree(renderReadingView(text, document));
  assert.equal(article[0], 'article.reading-article');
  return { children: article[1], created: document.created };
}

test('renderReadingView: the blocks a text becomes', () => {
  const cases = [
    [
      'markup in a note stays its characters',
      '<img src=x onerror="alert(1)">',
      [['p', '<img src=x onerror="alert(1)">']],
    ],
    [
      'lines of a paragraph stay together, a blank line ends it',
      'a\nb\n\nc',
      [
        ['p', 'a\nb'],
        ['p', 'c'],
      ],
    ],
    [
      'headings of one to three marks',
      '# 一\n## 二\n### 三',
      [
        ['h2', '一'],
        ['h3', '二'],
        ['h4', '三'],
      ],
    ],
    ['four marks are paragraph text', '#### 四\n#无空格', [['p', '#### 四\n#无空格']]],
    [
      'bullets, stars and numbers share one list; boxes become ☐ and ☑',
      '- [x] a\n* [ ] b\n12. c\n- [X] d\n- [x]e',
      [
        [
          'ul',
          [
            ['li', '☑ a'],
            ['li', '☐ b'],
            ['li', 'c'],
            ['li', '☑ d'],
            ['li', '[x]e'],
          ],
        ],
      ],
    ],
    [
      'a paragraph line ends the list',
      '- a\nb\n- c',
      [
        ['ul', [['li', 'a']]],
        ['p', 'b'],
        ['ul', [['li', 'c']]],
      ],
    ],
    [
      'an item flushes the paragraph before it',
      'p\n- a',
      [
        ['p', 'p'],
        ['ul', [['li', 'a']]],
      ],
    ],
    [
      'every quoted line is its own quote',
      '> a\n> b\n>c',
      [
        ['blockquote', 'a'],
        ['blockquote', 'b'],
        ['p', '>c'],
      ],
    ],
    [
      'a closed fence',
      'x\n```js\n# not a heading\n```\n# h',
      [
        ['p', 'x'],
        ['pre', '# not a heading'],
        ['h2', 'h'],
      ],
    ],
    [
      'an unclosed fence makes the rest preformatted',
      'a\n```\nb\n# c\n- d',
      [
        ['p', 'a'],
        ['pre', 'b\n# c\n- d'],
      ],
    ],
    [
      'an indented fence counts',
      '  ```\ncode\n  ```  \nafter',
      [
        ['pre', 'code'],
        ['p', 'after'],
      ],
    ],
    ['a flow', flow({ title: '流程', nodes: ['采集', '整理'] }), [figure('流程', ['采集', '整理'])]],
    [
      'a flow at its limits',
      flow({
        title: 't'.repeat(120),
        nodes: Array.from({ length: 6 }, (_, index) => String(index).repeat(80)),
      }),
      [
        figure(
          't'.repeat(120),
          Array.from({ length: 6 }, (_, index) => String(index).repeat(80)),
        ),
      ],
    ],
    [
      'a flow with one node is preformatted',
      flow({ title: 't', nodes: ['only'] }),
      [['pre', JSON.stringify({ title: 't', nodes: ['only'] })]],
    ],
    [
      'a flow with a node of 81 units is preformatted',
      flow({ title: 't', nodes: ['a', 'b'.repeat(81)] }),
      [['pre', JSON.stringify({ title: 't', nodes: ['a', 'b'.repeat(81)] })]],
    ],
    [
      'seven nodes',
      flow({ title: 't', nodes: ['1', '2', '3', '4', '5', '6', '7'] }),
      [['pre', JSON.stringify({ title: 't', nodes: ['1', '2', '3', '4', '5', '6', '7'] })]],
    ],
    [
      'a title of 121 units',
      flow({ title: 't'.repeat(121), nodes: ['a', 'b'] }),
      [['pre', JSON.stringify({ title: 't'.repeat(121), nodes: ['a', 'b'] })]],
    ],
    [
      'an empty node',
      flow({ title: 't', nodes: ['a', ''] }),
      [['pre', JSON.stringify({ title: 't', nodes: ['a', ''] })]],
    ],
    ['not JSON', flow('{title: 1'), [['pre', '{title: 1']]],
    ['a list instead of an object', flow('[1,2]'), [['pre', '[1,2]']]],
    [
      'an unclosed flow runs to the end',
      '```tarnwick-flow\n{"title":"t"}\nmore',
      [['pre', '{"title":"t"}\nmore']],
    ],
    ['an empty text', '', [['p', '这篇笔记还没有正文。']]],
    ['blanks only', '  \n\t\n', [['p', '这篇笔记还没有正文。']]],
  ];
  for (const [label, text, expected] of cases) assert.deepEqual(blocks(text).children, expected, label);
});

test('the renderer makes only the elements of its blocks', () => {
  const { created } = blocks('<img src=x onerror=alert(1)>\n<script>alert(2)</script>\n- <b>x</b>');
  assert.deepEqual([...new Set(created)].sort(), ['article', 'li', 'p', 'ul']);
});

test('hasStructuredPreview', () => {
  const cases = [
    ['# x', true],
    ['text\n### 三', true],
    ['#### x', false],
    ['#x', false],
    ['# ', false],
    [' # x', false],
    ['```tarnwick-flow', true],
    ['```tarnwick-flow  \t', true],
    [' ```tarnwick-flow', false],
    ['```tarnwick-flow x', false],
    ['plain\n- list', false],
  ];
  for (const [body, expected] of cases)
    assert.equal(hasStructuredPreview(body), expected, JSON.stringify(body));
});
