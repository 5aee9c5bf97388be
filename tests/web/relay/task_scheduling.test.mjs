// The page's relay scheduling: the task queue's order and stops, the save gate's tokens, upload
// eligibility, the list limit and the comparisons that keep the store quiet.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  createSaveGate,
  createTaskQueue,
  createUploadTaskQueue,
  deepEqual,
  isUploadEligible,
  limitTransferList,
  patchChangesRecord,
  recordNeedsPatch,
} from '../../../web/src/relay/task_scheduling.js';

/** A task that runs until the test settles it. */
function controlled() {
  const task = { started: 0, signal: null };
  task.promise = new Promise((resolve, reject) => Object.assign(task, { resolve, reject }));
  task.run = (signal) => {
    task.started += 1;
    task.signal = signal;
    return task.promise;
  };
  return task;
}
const turn = () => new Promise((resolve) => setImmediate(resolve));

describe('task queue', () => {
  test('concurrency must be 1, 2 or 3', () => {
    for (const concurrency of [0, 4, 2.5, '2', Number.NaN]) {
      assert.throws(() => createTaskQueue({ concurrency }), {
        message: 'invalid_download_concurrency',
      });
    }
    for (const concurrency of [1, 2, 3]) createTaskQueue({ concurrency });
  });

  test('the fourth job of a queue of three starts before the first caller sees its result', async () => {
    const events = [];
    const queue = createTaskQueue({
      onChange: () => events.push(`change:${queue.active}/${queue.size}`),
    });
    const tasks = [1, 2, 3, 4].map(() => controlled());
    const results = tasks.map((task, i) => queue.run(`id${i}`, (signal) => task.run(signal)));
    await turn();
    assert.deepEqual(
      tasks.map((t) => t.started),
      [1, 1, 1, 0],
    );
    assert.equal(queue.state('id3'), 'queued');
    results[0].then(() => events.push(`first settled, fourth started ${tasks[3].started}`));
    const fourthRunning = new Promise((resolve) => {
      const check = () => (queue.state('id3') === 'running' ? resolve() : setImmediate(check));
      check();
    });
    tasks[0].resolve('one');
    assert.equal(await results[0], 'one');
    await fourthRunning;
    // The fourth was marked running before the first's promise was resolved.
    const settledAt = events.findIndex((e) => e.startsWith('first settled'));
    const runningAt = events.findIndex((e, i) => i > 0 && e === 'change:3/3');
    assert.ok(runningAt >= 0 && runningAt < settledAt, events.join(' '));
    for (const task of tasks.slice(1)) task.resolve();
    await Promise.all(results);
    assert.equal(queue.size, 0);
    assert.equal(queue.active, 0);
  });

  test('a second run of a present id answers the first promise and drops its task', async () => {
    const queue = createUploadTaskQueue();
    const first = controlled();
    let secondRan = false;
    const a = queue.run('x', (signal) => first.run(signal));
    const b = queue.run('x', async () => {
      secondRan = true;
    });
    assert.equal(a, b);
    await turn();
    first.resolve(7);
    assert.equal(await b, 7);
    assert.equal(secondRan, false);
  });

  test('stop removes a queued job untouched and waits for a running one', async () => {
    const queue = createTaskQueue({ concurrency: 1 });
    const running = controlled();
    let queuedRan = false;
    const first = queue.run('a', (signal) => running.run(signal));
    const second = queue.run('b', async () => {
      queuedRan = true;
    });
    await turn();
    await queue.stop('b');
    await assert.rejects(second, { name: 'AbortError' });
    assert.deepEqual(queue.ids(), ['a']);
    let stopped = false;
    const stopping = queue.stop('a').then(() => (stopped = true));
    await turn();
    assert.equal(running.signal.aborted, true);
    assert.equal(stopped, false, 'a running job is waited for');
    running.reject(new Error('gave up'));
    await stopping;
    await assert.rejects(first, { message: 'gave up' });
    assert.equal(queuedRan, false);
    await queue.stop('unknown');
  });

  test('stopAll settles once every job is gone; a stopped-before-start job never runs', async () => {
    const queue = createTaskQueue({ concurrency: 2 });
    const started = [];
    const jobs = ['a', 'b', 'c'].map((id) =>
      queue.run(id, (signal) => {
        started.push(id);
        return new Promise((resolve) => signal.addEventListener('abort', resolve));
      }),
    );
    await queue.stopAll();
    assert.equal(queue.size, 0);
    await Promise.allSettled(jobs);
    assert.deepEqual(
      started,
      [],
      'jobs whose signal aborted before their turn fail without running',
    );
  });
});

describe('save gate', () => {
  test('no request: nothing is attempted and the action never runs', async () => {
    const gate = createSaveGate();
    let ran = false;
    assert.deepEqual(await gate.save('k', () => (ran = true)), { attempted: false, saved: false });
    assert.equal(ran, false);
  });

  test('a request survives a save that could not be shown, and is used up by one that was', async () => {
    let visible = false;
    const gate = createSaveGate({ canSave: () => visible });
    gate.request('k');
    let runs = 0;
    const action = (claim) => {
      runs += 1;
      return claim() ? 'saved' : false;
    };
    assert.deepEqual(await gate.save('k', action), { attempted: false, saved: false });
    assert.equal(gate.has('k'), true);
    visible = true;
    assert.deepEqual(await gate.save('k', action), { attempted: true, saved: true });
    assert.equal(gate.has('k'), false);
    assert.equal(runs, 1);
  });

  test('two saves of a key share one promise; a new request during a save cannot be claimed by it', async () => {
    const gate = createSaveGate();
    const first = gate.request('k');
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let claimed;
    const action = async (claim) => {
      await held;
      claimed = claim();
      return claimed;
    };
    const a = gate.save('k', action);
    assert.equal(gate.save('k', action), a);
    assert.equal(gate.isSaving('k'), true);
    assert.equal(gate.savingCount, 1);
    const second = gate.request('k');
    assert.equal(gate.current('k', first), false);
    release();
    assert.deepEqual(await a, { attempted: false, saved: false });
    assert.equal(claimed, false);
    assert.equal(gate.current('k', second), true, 'the newer request is left alone');
  });

  test('a failing action uses the request up and passes the failure on; suspend waits for saves', async () => {
    const gate = createSaveGate();
    gate.request('a');
    gate.request('b');
    let release;
    const running = gate.save('a', () => new Promise((resolve, reject) => (release = reject)));
    await turn();
    gate.suspend();
    assert.equal(gate.has('b'), true, 'suspend does nothing while a save runs');
    release(new Error('disk full'));
    await assert.rejects(running, { message: 'disk full' });
    assert.equal(gate.has('a'), false);
    gate.suspend();
    assert.equal(gate.has('b'), false);
    gate.request('c');
    gate.revoke('c');
    assert.equal(gate.has('c'), false);
  });
});

test('upload eligibility', () => {
  const now = 1_000_000;
  const cases = [
    [{ localState: 'pending' }, {}, true],
    [{ localState: 'pending' }, { online: false }, false],
    [{ localState: 'pending', serverRetryAt: now + 1 }, {}, false],
    [{ localState: 'pending', serverRetryAt: now }, {}, true],
    [{ localState: 'pending', nextAttemptAt: now + 1 }, {}, false],
    [{ localState: 'pending', nextAttemptAt: now + 0.5 }, {}, true],
    [{ localState: 'pending', uploadRetryable: false }, {}, false],
    [{ localState: 'pending', userPaused: true }, {}, false],
    [{ localState: 'uploading' }, {}, false],
  ];
  for (const [record, options, expected] of cases) {
    assert.equal(isUploadEligible(record, { now, ...options }), expected, JSON.stringify(record));
  }
});

test('the list limit keeps retained items beyond it', () => {
  const items = Array.from({ length: 120 }, (_, i) => ({ id: `i${i}` }));
  for (const limit of [0, 2.5, -1, undefined]) {
    const { items: kept, remaining } = limitTransferList(items, { limit });
    assert.equal(kept.length, 80);
    assert.equal(remaining, 40);
  }
  const { items: kept, remaining } = limitTransferList(items, {
    limit: 10,
    retainIds: ['i100', 'i3'],
  });
  assert.deepEqual(
    kept.map((item) => item.id),
    ['i0', 'i1', 'i2', 'i3', 'i4', 'i5', 'i6', 'i7', 'i8', 'i9', 'i100'],
  );
  assert.equal(remaining, 109);
});

test('deepEqual', () => {
  const cases = [
    [Number.NaN, Number.NaN, true],
    [0, -0, false],
    [null, undefined, true],
    [{ a: 1, b: null }, { a: 1 }, true],
    [{ a: [1, { b: 2 }] }, { a: [1, { b: 2 }] }, true],
    [[1, 2], [1, 2, 3], false],
    [[1], { 0: 1 }, false],
    [{ a: 1 }, { a: '1' }, false],
    ['x', { x: 1 }, false],
  ];
  for (const [a, b, expected] of cases) {
    assert.equal(deepEqual(a, b), expected, `${JSON.stringify(a)} vs ${JSON.stringify(b)}`);
  }
});

test('whether a patch changes a record', () => {
  const record = {
    status: 'ready',
    observedAt: 10_000,
    observedServerTime: 50_000,
    nested: { a: 1 },
  };
  const cases = [
    [null, { status: 'ready' }, true],
    [record, { status: 'ready', nested: { a: 1 } }, false],
    [record, { nested: { a: 2 } }, true],
    [record, { observedAt: 20_000, observedServerTime: 60_000 }, false],
    [record, { observedAt: 20_000, observedServerTime: 61_000 }, false],
    [record, { observedAt: 20_000, observedServerTime: 61_001 }, true],
    [record, { observedAt: 20_000, observedServerTime: 58_999 }, true],
    [{ status: 'ready' }, { observedAt: 5 }, true],
    [{ status: 'ready', observedAt: 5 }, { observedAt: 5 }, false],
    [{ observedAt: 5, observedServerTime: 1.5 }, { observedAt: 5, observedServerTime: 1.5 }, false],
  ];
  for (const [stored, patch, expected] of cases) {
    assert.equal(patchChangesRecord(stored, patch), expected, JSON.stringify(patch));
  }
  assert.equal(recordNeedsPatch, patchChangesRecord);
});
