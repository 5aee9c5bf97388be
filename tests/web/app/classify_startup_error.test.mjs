import assert from 'node:assert/strict';
import { test } from 'node:test';

import { classifyStartupError } from '../../../web/src/startup_guard/classify_startup_error.js';

const named = (name, message) => Object.assign(new Error(message), { name });
const throwingGetter = {
  get name() {
    throw new Error('no name');
  },
  get message() {
    throw new Error('while executing migration 2');
  },
};

const cases = [
  ['a migration step', new Error('while executing migration 3: no such table: notes'), 'TW-STARTUP-MIGRATION'],
  ['resolving migrations, as text', 'error while resolving migrations: duplicate version', 'TW-STARTUP-MIGRATION'],
  ['migration wins over a full disk', new Error('migration 4 failed: database or disk is full'), 'TW-STARTUP-MIGRATION'],
  ['a quota error, whatever it says', named('QuotaExceededError', 'x'), 'TW-STARTUP-SPACE'],
  ['a full disk', new Error('SQLITE_FULL: database or disk is full'), 'TW-STARTUP-SPACE'],
  ['a locked database', new Error('SQLITE_BUSY: database is locked'), 'TW-STARTUP-BUSY'],
  ['a locked table, any case', 'Database Locked', 'TW-STARTUP-BUSY'],
  ['busy wins over access', new Error('database is locked; permission denied'), 'TW-STARTUP-BUSY'],
  ['a security error without a message', { name: 'SecurityError' }, 'TW-STARTUP-ACCESS'],
  ['a refused open', new Error('unable to open database file: Permission denied'), 'TW-STARTUP-ACCESS'],
  ['SQLITE_PERM', new Error('SQLITE_PERM: access permission denied'), 'TW-STARTUP-ACCESS'],
  ['a code right at the end of the scanned part', 'x'.repeat(2048 - 'SQLITE_FULL'.length) + 'SQLITE_FULL', 'TW-STARTUP-SPACE'],
  ['a code past unit 2,048', 'x'.repeat(2048) + 'SQLITE_FULL', 'TW-STARTUP-UNKNOWN'],
  ['a code split by the cut', 'x'.repeat(2044) + 'SQLITE_FULL', 'TW-STARTUP-UNKNOWN'],
  ['null', null, 'TW-STARTUP-UNKNOWN'],
  ['undefined', undefined, 'TW-STARTUP-UNKNOWN'],
  ['a number', 42, 'TW-STARTUP-UNKNOWN'],
  ['a message that is not text', { message: 5, name: 7 }, 'TW-STARTUP-UNKNOWN'],
  ['an object whose getters throw', throwingGetter, 'TW-STARTUP-UNKNOWN'],
  ['anything else', new Error('no such column: x'), 'TW-STARTUP-UNKNOWN'],
];

test('start-up failures are classified by name and the start of the message', () => {
  for (const [label, error, code] of cases) {
    assert.equal(classifyStartupError(error).code, code, label);
  }
});

test('each code carries its reason', () => {
  assert.deepEqual(
    ['migration 2', 'disk full', 'SQLITE_BUSY', 'access denied', 'other'].map((message) =>
      classifyStartupError(new Error(message)),
    ),
    [
      { code: 'TW-STARTUP-MIGRATION', reason: '本机数据的版本检查未通过，可能与当前安装包不兼容。' },
      { code: 'TW-STARTUP-SPACE', reason: '本机存储空间不足，暂时无法打开笔记存储。' },
      { code: 'TW-STARTUP-BUSY', reason: '本机笔记存储暂时被占用，请先退出其他Tarnwick窗口。' },
      { code: 'TW-STARTUP-ACCESS', reason: '当前无法访问本机笔记存储，请检查设备或浏览器的存储权限。' },
      { code: 'TW-STARTUP-UNKNOWN', reason: '本机笔记存储暂时无法打开，原因尚未确认。' },
    ],
  );
});
