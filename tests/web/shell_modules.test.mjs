import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import { getVersion } from '../../web/src/shell/app.js';
import { NotInsideShellError, invoke, isInsideShell } from '../../web/src/shell/core.js';
import { emit, emitTo, listen, once } from '../../web/src/shell/event.js';
import { openUrl } from '../../web/src/shell/opener.js';
import { exit, relaunch } from '../../web/src/shell/process.js';

// Stands in for the object the native shell injects: records every call, answers from a table,
// and delivers events the way the native side does, through events.dispatch.
function installFakeShell(answers = {}) {
  const calls = [];
  const listeners = new Map(); // event name -> Map(listener id -> handler)
  let nextEventId = 1;
  const shell = {
    calls,
    listeners,
    invoke(command, args) {
      calls.push({ command, args });
      if (command === 'plugin:event|listen' && !(command in answers)) {
        return Promise.resolve(nextEventId++);
      }
      const answer = answers[command];
      return typeof answer === 'function' ? answer(args) : Promise.resolve(answer ?? null);
    },
    events: {
      add(event, id, handler) {
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, handler);
      },
      remove(event, id) {
        listeners.get(event)?.delete(id);
      },
      dispatch(event, payload) {
        for (const [id, handler] of listeners.get(event) ?? []) handler({ event, id, payload });
      },
    },
  };
  globalThis.__TARNWICK_SHELL__ = shell;
  return shell;
}

afterEach(() => {
  delete globalThis.__TARNWICK_SHELL__;
});

const everyOperation = {
  invoke: () => invoke('native_anything', {}),
  listen: () => listen('tarnwick-transfer-drop', () => {}),
  once: () => once('tarnwick-transfer-drop', () => {}),
  emit: () => emit('tarnwick-test', 1),
  emitTo: () => emitTo('main', 'tarnwick-test', 1),
  getVersion: () => getVersion(),
  openUrl: () => openUrl('https://tarnwick.example/'),
  exit: () => exit(0),
  relaunch: () => relaunch(),
};

describe('outside the shell', () => {
  for (const bridge of [undefined, null]) {
    test(`every operation rejects clearly when the bridge is ${bridge}`, async () => {
      if (bridge === null) globalThis.__TARNWICK_SHELL__ = null;
      assert.equal(isInsideShell(), false);
      for (const [name, call] of Object.entries(everyOperation)) {
        const pending = call(); // must not throw synchronously
        assert.ok(pending instanceof Promise, name);
        await assert.rejects(pending, (error) => {
          assert.ok(error instanceof NotInsideShellError, name);
          assert.equal(error.message, 'not inside the shell');
          return true;
        });
      }
    });
  }
});

describe('commands', () => {
  test('each operation sends its command and arguments', async () => {
    const cases = [
      [() => getVersion(), 'plugin:app|version', {}],
      [
        () => openUrl('https://tarnwick.example/downloads/x'),
        'plugin:opener|open_url',
        { url: 'https://tarnwick.example/downloads/x' },
      ],
      [() => exit(3), 'plugin:process|exit', { code: 3 }],
      [() => exit(), 'plugin:process|exit', { code: 0 }],
      [() => relaunch(), 'plugin:process|restart', {}],
      [
        () => emit('tarnwick-a', { n: 1 }),
        'plugin:event|emit',
        { event: 'tarnwick-a', payload: { n: 1 } },
      ],
      [
        () => emitTo('main', 'tarnwick-a', [2]),
        'plugin:event|emit_to',
        { target: 'main', event: 'tarnwick-a', payload: [2] },
      ],
      [() => invoke('native_list', { request: { a: 1 } }), 'native_list', { request: { a: 1 } }],
      [() => invoke('native_ping'), 'native_ping', {}],
    ];
    for (const [call, command, args] of cases) {
      const shell = installFakeShell();
      await call();
      assert.deepEqual(shell.calls, [{ command, args }], command);
    }
  });

  test('invoke resolves with the answer and rejects with the error string itself', async () => {
    installFakeShell({
      'plugin:app|version': Promise.resolve('0.9.14'),
      native_fail: () => Promise.reject('native_file: No such file or directory'),
      'plugin:process|restart': () => Promise.reject('process.restart not allowed'),
    });
    assert.equal(isInsideShell(), true);
    assert.equal(await getVersion(), '0.9.14');
    await assert.rejects(invoke('native_fail', {}), (error) => {
      assert.equal(error, 'native_file: No such file or directory');
      return true;
    });
    await assert.rejects(relaunch(), (error) => error === 'process.restart not allowed');
  });
});

describe('events', () => {
  let shell;
  beforeEach(() => {
    shell = installFakeShell();
  });

  test('listen registers under the id the shell gave and delivers that event only', async () => {
    const seen = [];
    await listen('tarnwick-transfer-drop', (event) => seen.push(event));
    assert.deepEqual(shell.calls, [
      { command: 'plugin:event|listen', args: { event: 'tarnwick-transfer-drop' } },
    ]);
    shell.events.dispatch('tarnwick-transfer-drag', { x: 1 });
    shell.events.dispatch('tarnwick-transfer-drop', { paths: ['/tmp/a'] });
    assert.deepEqual(seen, [
      { event: 'tarnwick-transfer-drop', id: 1, payload: { paths: ['/tmp/a'] } },
    ]);
  });

  test('unlisten stops delivery at once, tells the shell, and only once', async () => {
    const seen = [];
    const unlistenFirst = await listen('tarnwick-a', () => seen.push('first'));
    await listen('tarnwick-a', () => seen.push('second'));
    let answerUnlisten;
    shell.invoke = (command, args) => {
      shell.calls.push({ command, args });
      return new Promise((resolve) => (answerUnlisten = resolve));
    };
    const pending = unlistenFirst();
    shell.events.dispatch('tarnwick-a', null); // before the shell has answered
    answerUnlisten(null);
    await pending;
    await unlistenFirst();
    assert.deepEqual(seen, ['second']);
    assert.deepEqual(
      shell.calls.filter((call) => call.command === 'plugin:event|unlisten'),
      [{ command: 'plugin:event|unlisten', args: { event: 'tarnwick-a', eventId: 1 } }],
    );
  });

  test('a refused listen rejects with the shell error and registers nothing', async () => {
    installFakeShell({ 'plugin:event|listen': () => Promise.reject('event.listen not allowed') });
    await assert.rejects(
      listen('tarnwick-a', () => {}),
      (error) => error === 'event.listen not allowed',
    );
    assert.equal(globalThis.__TARNWICK_SHELL__.listeners.size, 0);
  });

  test('once delivers the first event only and unlistens', async () => {
    const seen = [];
    await once('tarnwick-a', (event) => seen.push(event.payload));
    shell.events.dispatch('tarnwick-a', 1);
    shell.events.dispatch('tarnwick-a', 2);
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(seen, [1]);
    assert.deepEqual(shell.calls.at(-1), {
      command: 'plugin:event|unlisten',
      args: { event: 'tarnwick-a', eventId: 1 },
    });
  });

  test('once survives a failed native unlisten', async () => {
    const seen = [];
    await once('tarnwick-a', (event) => seen.push(event.payload));
    shell.invoke = () => Promise.reject('event.unlisten failed');
    shell.events.dispatch('tarnwick-a', 1);
    shell.events.dispatch('tarnwick-a', 2);
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(seen, [1]);
  });
});
