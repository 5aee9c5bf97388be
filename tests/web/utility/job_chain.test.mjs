// The dialog's serial job chain: one job at a time in order, a key joins the job already asked
// for, a failure never stops the chain, and the status line tells why a job ended.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { TransferError } from '../../../web/src/native/transfer_error.js';
import { DELETED_REASON, createJobChain } from '../../../web/src/utility/job_chain.js';

function chain({ pausing = false } = {}) {
  const seen = { status: [], reports: [], after: [], pausing };
  const jobs = createJobChain({
    isPausing: () => seen.pausing,
    onRegister: () => {},
    setStatus: (text) => seen.status.push(text),
    report: (error) => seen.reports.push(error),
    afterJob: async (job) => seen.after.push(job.key),
  });
  return { jobs, seen };
}

function gate() {
  let open;
  const opened = new Promise((resolve) => (open = resolve));
  return { opened, open };
}

describe('job chain', () => {
  test('jobs run one at a time in the order asked, and a failure leaves the chain usable', async () => {
    const { jobs, seen } = chain();
    const order = [];
    const first = gate();
    let running = 0;
    let peak = 0;
    const task =
      (name, fail = false) =>
      async () => {
        running += 1;
        peak = Math.max(peak, running);
        order.push(`start ${name}`);
        if (name === 'a') await first.opened;
        running -= 1;
        order.push(`end ${name}`);
        if (fail) throw new Error('boom');
        return name;
      };
    const a = jobs.run(task('a', true));
    const b = jobs.run(task('b'));
    const c = jobs.run(task('c'));
    first.open();
    assert.deepEqual(await Promise.all([a, b, c]), [undefined, 'b', 'c']);
    assert.equal(peak, 1);
    assert.deepEqual(order, ['start a', 'end a', 'start b', 'end b', 'start c', 'end c']);
    assert.equal(seen.reports.length, 1);
    assert.equal(jobs.unfinishedCount, 0);
  });

  test('a second start of a keyed job joins the first, queued or running', async () => {
    const { jobs } = chain();
    const hold = gate();
    let runs = 0;
    const blocker = jobs.run(() => hold.opened);
    const keyed = () => async () => {
      runs += 1;
      return 'staged';
    };
    const one = jobs.run(keyed(), { key: 'id-1' });
    const two = jobs.run(keyed(), { key: 'id-1' });
    assert.equal(one, two);
    assert.equal(jobs.has('id-1'), true);
    hold.open();
    await blocker;
    assert.equal(await one, 'staged');
    assert.equal(runs, 1);
    assert.equal(jobs.has('id-1'), false);
    await jobs.run(keyed(), { key: 'id-1' });
    assert.equal(runs, 2);
  });

  test('the status line says why a job ended', async () => {
    const cases = [
      [
        'quiet relay failure',
        { quiet: true },
        () => {
          throw new TransferError('服务器暂不可用', 'transfer_http_503');
        },
        null,
        '服务器暂不可用',
      ],
      [
        'quiet other failure',
        { quiet: true },
        () => {
          throw new Error('x');
        },
        null,
        '等待网络恢复后重试',
      ],
      [
        'deleted',
        { quiet: true },
        (signal) =>
          new Promise((_, reject) => signal.addEventListener('abort', () => reject(signal.reason))),
        (job) => job.controller.abort(DELETED_REASON),
        '删除请求已保存，正在安全停止传输；原文件不受影响。',
      ],
      [
        'folder cancelled',
        {},
        (signal) =>
          new Promise((_, reject) => signal.addEventListener('abort', () => reject(signal.reason))),
        (job) => {
          job.folderCancelled = true;
          job.controller.abort();
        },
        '已取消整理文件夹，原文件没有修改；可重新选择上传。',
      ],
      [
        'paused',
        {},
        (signal) =>
          new Promise((_, reject) => signal.addEventListener('abort', () => reject(signal.reason))),
        (job) => {
          job.paused = { id: 'x', direction: 'upload' };
          job.controller.abort();
        },
        '传输已暂停，已完成分块保留，稍后可继续。',
      ],
    ];
    for (const [name, options, task, act, text] of cases) {
      const { jobs, seen } = chain();
      const promise = jobs.run(task, { ...options, key: 'k' });
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (act) act(jobs.jobFor('k'));
      await promise;
      assert.deepEqual(seen.status, [text], name);
      assert.equal(seen.reports.length, 0, name);
      assert.deepEqual(seen.after, ['k'], name);
    }
  });

  test('while pausing for an update no job starts', async () => {
    const { jobs, seen } = chain({ pausing: true });
    await assert.rejects(
      jobs.run(async () => 1),
      { code: 'app_update_pending' },
    );
    seen.pausing = false;
    const hold = gate();
    const blocker = jobs.run(() => hold.opened);
    let ran = false;
    const queued = jobs.run(async () => {
      ran = true;
    });
    seen.pausing = true;
    hold.open();
    await blocker;
    await queued;
    assert.equal(ran, false);
    assert.equal(seen.reports[0].code, 'app_update_pending');
  });

  test('a sub-job stops with its parent and leaves the registry when done', async () => {
    const { jobs } = chain();
    const parent = new AbortController();
    const step = gate();
    let signal;
    const done = jobs.runSubJob('rec-1', parent.signal, async (given) => {
      signal = given;
      await step.opened;
      return 'sealed';
    });
    assert.equal(jobs.has('rec-1'), true);
    parent.abort('stop');
    assert.equal(signal.aborted, true);
    assert.equal(signal.reason, 'stop');
    step.open();
    assert.equal(await done, 'sealed');
    assert.equal(jobs.has('rec-1'), false);
  });

  test('the registry holds the promise of the sub-job itself, so a stop can wait for its end', async () => {
    const { jobs } = chain();
    const step = gate();
    let ended = false;
    jobs.runSubJob('rec-2', undefined, async () => {
      await step.opened;
      ended = true;
    });
    const registered = jobs.jobFor('rec-2');
    let waited = false;
    const stop = registered.promise.then(() => (waited = true));
    await new Promise((resolve) => setTimeout(resolve, 0));
    assert.equal(waited, false, 'the step still runs');
    step.open();
    await stop;
    assert.equal(ended, true);
  });
});
