import assert from 'node:assert/strict';
import { test } from 'node:test';

import { AutoTitleError, autoTitle, validateAutoTitle } from '../../../web/src/editor/auto_title.js';

const IMAGE = '![图](attachment:0f8fad5b-d9cb-469f-a165-70867728950e)';
const VAULT_KEY = `twk1.${'A1b2_-'.repeat(7)}x`; // 43 characters after the prefix

test('autoTitle', () => {
  const cases = [
    ['a plain first line', '周末计划\n买菜', '周末计划', false],
    ['heading marks go', '## 周末计划', '周末计划', false],
    ['a reserved device name gets its prefix', 'con', '笔记 con', false],
    ['in any case, with an extension', 'LPT9.txt\n正文', '笔记 LPT9.txt', false],
    ['com0 is no device name', 'com0', 'com0', false],
    ['file-name characters become spaces, runs collapse', '# 周末:计划 / 草稿', '周末 计划 草稿', false],
    ['leading and trailing dots and spaces go', '..名字. .', '名字', false],
    ['24 Chinese characters fit', '字'.repeat(24), '字'.repeat(24), false],
    ['25 do not', '字'.repeat(25), null, true],
    ['code points, not units: 24 emoji fit', '😀'.repeat(24), '😀'.repeat(24), false],
    ['a placeholder alone needs no title', '新笔记', null, false],
    ['a placeholder above more text needs one', '新笔记\n正文', null, true],
    ['placeholders in any case', 'Untitled Note\nx', null, true],
    ['未命名笔记', '未命名笔记', null, false],
    ['a vault key is refused', `密钥 ${VAULT_KEY}`, null, true],
    ['so is the other key prefix', `qxk1.${'a'.repeat(24)}`, null, true],
    ['a short key-like word is no key', 'twk1.abc', 'twk1.abc', false],
    ['an AI service token is refused', 'sk-abcdefghijklmnop', null, true],
    ['a token after Chinese text is refused too', '令牌xai-0123456789abcdefX', null, true],
    ['inside a word it is no token', 'ask-abcdefghijklmnopq', 'ask-abcdefghijklmnopq', false],
    ['brackets and braces are refused', 'a{b}', null, true],
    ['backticks too', '`code`', null, true],
    ['front matter is skipped', '---\ntitle: x\n---\n正题', '正题', false],
    ['images only', `${IMAGE}\n\n${IMAGE}`, '图片笔记', false],
    ['image references leave the line', `${IMAGE}标题`, '标题', false],
    ['an empty body', '', null, false],
    ['CRLF lines', '\r\n  标题  \r\n正文', '标题', false],
  ];
  for (const [label, body, title, needsTitle] of cases) {
    assert.deepEqual(autoTitle(body), { title, needsTitle }, label);
  }
  assert.throws(() => autoTitle(null), { name: 'TypeError', message: '笔记正文必须是字符串' });
});

test('validateAutoTitle refuses values that no cleaning makes safe', () => {
  const refused = [
    42,
    null,
    'tab\there',
    'a\nb',
    'a\rb',
    'a\u2028b',
    'a\u0007b',
    'zero\u200bwidth',
    '\uD83Dlone',
    '   ',
    '...',
    'new note',
    'x'.repeat(25),
  ];
  for (const value of refused) {
    assert.throws(
      () => validateAutoTitle(value),
      (error) => {
        assert.ok(error instanceof AutoTitleError);
        assert.equal(error.code, 'invalid_auto_title');
        assert.equal(error.message, '自动标题无效，保留原笔记等待重试');
        return true;
      },
      JSON.stringify(value),
    );
  }
  assert.equal(validateAutoTitle('Cafe\u0301'), 'Café');
  assert.equal(validateAutoTitle('  a \u3000 b  '), 'a b');
});
