import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { callNative, createCallNative } from '../../../web/src/native/call_native.js';
import {
  NATIVE_FALLBACK_CODE,
  NATIVE_FALLBACK_MESSAGE,
  nativeErrorMessages,
} from '../../../web/src/native/native_error_messages.js';
import { TransferError } from '../../../web/src/native/transfer_error.js';

// A bridge that records each call and answers with what `answer(command, args)` returns (a
// promise, or a throw).
function fakeBridge(answer = () => null) {
  const calls = [];
  return {
    calls,
    invoke(command, args) {
      calls.push({ command, args });
      return answer(command, args);
    },
  };
}

function rejectingWith(reason) {
  return createCallNative(() => fakeBridge(() => Promise.reject(reason)));
}

async function errorOf(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('the call did not reject');
}

describe('callNative', () => {
  test('sends no arguments without a request and {request} for any other value', async () => {
    const answer = { handle: 'h' };
    const bridge = fakeBridge((command) =>
      Promise.resolve(command === 'native_file_stat' ? answer : null),
    );
    const call = createCallNative(() => bridge);
    await call('native_file_shared_list');
    await call('native_file_shared_list', undefined);
    await call('native_file_shared_consume', null);
    await call('native_file_shared_consume', { shareId: 'x' });
    await call('native_file_read', 0);
    assert.equal(await call('native_file_stat', { handle: 'h' }), answer);
    assert.deepEqual(bridge.calls, [
      { command: 'native_file_shared_list', args: {} },
      { command: 'native_file_shared_list', args: {} },
      { command: 'native_file_shared_consume', args: { request: null } },
      { command: 'native_file_shared_consume', args: { request: { shareId: 'x' } } },
      { command: 'native_file_read', args: { request: 0 } },
      { command: 'native_file_stat', args: { request: { handle: 'h' } } },
    ]);
  });

  test('maps a rejection to the table code it names, or to the fallback', async () => {
    const cases = [
      ['drop_queue_full', 'drop_queue_full'],
      ['folder_entry_limit: 10001 entries', 'folder_entry_limit'],
      ['folder_entry_limit:', 'folder_entry_limit'],
      ['folder_entry_limit:x:y', 'folder_entry_limit'],
      ['folder_entry_limitx', NATIVE_FALLBACK_CODE],
      ['folder_entry_limit ', NATIVE_FALLBACK_CODE],
      [' folder_entry_limit', NATIVE_FALLBACK_CODE],
      ['FOLDER_ENTRY_LIMIT', NATIVE_FALLBACK_CODE],
      [':folder_entry_limit', NATIVE_FALLBACK_CODE],
      ['invalid_file_handle: symbolic links are not owned files', NATIVE_FALLBACK_CODE],
      ['native_file: No space left on device', NATIVE_FALLBACK_CODE],
      ['invalid_recording_id', NATIVE_FALLBACK_CODE],
      ['markdown_unsupported', NATIVE_FALLBACK_CODE],
      ['update_unsupported', NATIVE_FALLBACK_CODE],
      ['', NATIVE_FALLBACK_CODE],
      ['constructor', NATIVE_FALLBACK_CODE],
      ['__proto__', NATIVE_FALLBACK_CODE],
      ['toString: x', NATIVE_FALLBACK_CODE],
      // The shell's own texts: not found, argument errors, an unanswered call.
      ['The command native_file_pick  was not found.', NATIVE_FALLBACK_CODE],
      [
        'invalid args `request` for command `native_drop_import`: unknown field `extra`, ' +
          'expected one of `dropId`',
        NATIVE_FALLBACK_CODE,
      ],
      ['The command ended without an answer.', NATIVE_FALLBACK_CODE],
      // Objects count by a string `code` only.
      [{ code: 'markdown_open_ticket_expired' }, 'markdown_open_ticket_expired'],
      [{ code: 'drop_queue_full: busy', message: 'x' }, 'drop_queue_full'],
      [
        Object.assign(new Error('drop_queue_full'), { code: 'drop_ticket_invalid' }),
        'drop_ticket_invalid',
      ],
      [new Error('drop_queue_full'), NATIVE_FALLBACK_CODE],
      [{ code: 5 }, NATIVE_FALLBACK_CODE],
      [{}, NATIVE_FALLBACK_CODE],
      [42, NATIVE_FALLBACK_CODE],
      [null, NATIVE_FALLBACK_CODE],
      [undefined, NATIVE_FALLBACK_CODE],
      [['drop_queue_full'], NATIVE_FALLBACK_CODE],
    ];
    for (const [reason, code] of cases) {
      const error = await errorOf(rejectingWith(reason)('native_drop_import', { dropId: 'd' }));
      assert.ok(error instanceof TransferError, String(reason));
      assert.equal(error.name, 'TransferError');
      assert.equal(error.code, code, JSON.stringify(reason));
      assert.equal(
        error.message,
        code === NATIVE_FALLBACK_CODE ? NATIVE_FALLBACK_MESSAGE : nativeErrorMessages[code],
      );
      assert.equal(error.status, 0);
    }
  });

  test('drops the detail and gives shared messages to both of their codes', async () => {
    const queue = await errorOf(rejectingWith('drop_queue_full')('native_drop_peek'));
    assert.equal(queue.message, '拖入任务较多，请等待当前整理完成后再试');
    const limited = await errorOf(rejectingWith('folder_entry_limit: /secret/path')('x'));
    assert.equal(limited.message.includes('/secret/path'), false);
    const expired = await errorOf(rejectingWith({ code: 'markdown_open_ticket_expired' })('x'));
    assert.equal(expired.message, '打开确认已过期，请重新点开笔记');
    assert.equal(expired.message, nativeErrorMessages.markdown_open_expired);
  });

  test('a throwing or missing bridge is a rejection like any other', async () => {
    const throwing = createCallNative(() =>
      fakeBridge(() => {
        throw 'drop_state_unavailable';
      }),
    );
    assert.equal((await errorOf(throwing('native_drop_peek'))).code, 'drop_state_unavailable');

    let bridge;
    let lookups = 0;
    const late = createCallNative(() => {
      lookups += 1;
      return bridge;
    });
    const missing = await errorOf(late('native_file_shared_list'));
    assert.ok(missing instanceof TransferError);
    assert.equal(missing.code, NATIVE_FALLBACK_CODE);
    bridge = fakeBridge(() => Promise.resolve([]));
    assert.deepEqual(await late('native_file_shared_list'), []);
    assert.deepEqual(await late('native_file_shared_list'), []);
    assert.equal(lookups, 2);
  });

  test('calls in flight together each end with their own answer, in any order', async () => {
    const pending = [];
    const call = createCallNative(() =>
      fakeBridge(() => new Promise((resolve, reject) => pending.push({ resolve, reject }))),
    );
    const calls = [0, 1, 2, 3].map((n) =>
      call('native_file_stat', { n }).then(
        (value) => ({ value }),
        (error) => ({ code: error.code }),
      ),
    );
    pending[3].resolve('three');
    pending[0].reject('drop_ticket_expired');
    pending[2].reject('no code here');
    pending[1].resolve({ one: 1 });
    assert.deepEqual(await Promise.all(calls), [
      { code: 'drop_ticket_expired' },
      { value: { one: 1 } },
      { code: NATIVE_FALLBACK_CODE },
      { value: 'three' },
    ]);
  });

  test('the default wrapper goes through the shell global', async () => {
    const bridge = fakeBridge(() => Promise.reject('native_recording_unsupported'));
    globalThis.__TARNWICK_SHELL__ = bridge;
    try {
      const error = await errorOf(callNative('native_recording_status'));
      assert.equal(error.code, 'native_recording_unsupported');
      assert.equal(error.message, '此端暂不支持原生录音，可以导入录音文件');
      assert.deepEqual(bridge.calls, [{ command: 'native_recording_status', args: {} }]);
    } finally {
      delete globalThis.__TARNWICK_SHELL__;
    }
  });
});

describe('nativeErrorMessages', () => {
  test('holds 91 snake_case codes; exactly five messages are shared, each by two codes', () => {
    const codes = Object.keys(nativeErrorMessages);
    assert.equal(codes.length, 91);
    for (const code of codes) assert.match(code, /^[a-z0-9]+(_[a-z0-9]+)*$/);
    assert.ok(!codes.includes(NATIVE_FALLBACK_CODE));

    const byMessage = new Map();
    for (const [code, message] of Object.entries(nativeErrorMessages)) {
      assert.ok(message.length > 0, code);
      byMessage.set(message, [...(byMessage.get(message) ?? []), code]);
    }
    const shared = [...byMessage.values()].filter((group) => group.length > 1);
    assert.deepEqual(shared.map((group) => group.sort()).sort(), [
      ['folder_invalid_path', 'folder_path_invalid'],
      ['folder_invalid_root', 'folder_tree_invalid'],
      ['markdown_changed', 'markdown_open_changed'],
      ['markdown_file_too_large', 'markdown_too_large'],
      ['markdown_open_expired', 'markdown_open_ticket_expired'],
    ]);
    assert.ok(Object.isFrozen(nativeErrorMessages));
  });

  test('TransferError defaults to the relay code and status 0', () => {
    const error = new TransferError('x');
    assert.equal(error.name, 'TransferError');
    assert.equal(error.code, 'transfer_error');
    assert.equal(error.status, 0);
    assert.ok(error instanceof Error);
  });
});
