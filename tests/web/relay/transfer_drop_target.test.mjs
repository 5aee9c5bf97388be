import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import {
  DRAG_STATE_EVENT,
  createDropTarget,
  createTransferDropTarget,
  forwardNativeDragState,
  hasDraggedFiles,
} from '../../../web/src/relay/transfer_drop_target.js';

// Just enough of a page: the root's class list, the hint element, and real event targets. Node's
// EventTarget does not remove a capturing listener, so the document notes the phase asked for
// and registers plainly (one target, no phases to tell apart).
function fakePage() {
  const classes = new Set();
  const hint = { hidden: true };
  const document = new EventTarget();
  const add = document.addEventListener.bind(document);
  const remove = document.removeEventListener.bind(document);
  document.phases = [];
  document.addEventListener = (type, listener, capture) => {
    document.phases.push([type, capture]);
    add(type, listener);
  };
  document.removeEventListener = (type, listener, capture) => {
    assert.equal(capture, document.phases.find(([name]) => name === type)?.[1]);
    remove(type, listener);
  };
  document.documentElement = {
    classList: {
      toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)),
      contains: (name) => classes.has(name),
    },
  };
  document.getElementById = (id) => (id === 'transfer-drag-hint' ? hint : null);
  return { document, window: new EventTarget(), hint, classes };
}

const files = () => ({ types: ['Files'], items: [], files: [], dropEffect: 'none' });
const text = () => ({ types: ['text/plain'], items: [{ kind: 'string' }], files: [], dropEffect: 'none' });

function dragEvent(type, transfer, relatedTarget = null) {
  const event = new Event(type, { cancelable: true });
  event.dataTransfer = transfer;
  event.relatedTarget = relatedTarget;
  return event;
}

let page;
let saved;
beforeEach(() => {
  saved = { window: globalThis.window, document: globalThis.document };
  page = fakePage();
  globalThis.window = page.window;
  globalThis.document = page.document;
});
afterEach(() => {
  globalThis.window = saved.window;
  globalThis.document = saved.document;
});

const shown = () => {
  const on = page.classes.has('is-transfer-drag-target');
  assert.equal(page.hint.hidden, !on, 'the class and the hint agree');
  return on;
};
const send = (type, transfer, relatedTarget) => {
  const event = dragEvent(type, transfer, relatedTarget);
  page.document.dispatchEvent(event);
  return event;
};

describe('hasDraggedFiles', () => {
  test('files are told by their type, an item of kind file, or the file list', () => {
    const cases = [
      [null, false],
      [{ types: ['Files'] }, true],
      [{ types: ['text/uri-list'], items: [{ kind: 'string' }, { kind: 'file' }] }, true],
      [{ types: [], items: [], files: [{ name: 'a' }] }, true],
      [text(), false],
    ];
    for (const [transfer, expected] of cases) assert.equal(hasDraggedFiles(transfer), expected, JSON.stringify(transfer));
  });
});

describe('createTransferDropTarget', () => {
  test('the hint follows the drag depth and hides when the drag leaves the window', () => {
    createTransferDropTarget();
    assert.deepEqual(
      page.document.phases,
      ['dragenter', 'dragover', 'dragleave', 'drop'].map((type) => [type, true]),
    );
    const steps = [
      ['dragenter', files(), null, true],
      ['dragenter', files(), {}, true],
      ['dragleave', files(), {}, true],
      ['dragleave', files(), {}, false],
      ['dragleave', files(), {}, false], // never below zero
      ['dragover', files(), null, true], // raises a depth of zero to one
      ['dragenter', files(), null, true],
      ['dragleave', files(), null, false], // no related target: out of the window at once
      ['dragenter', text(), null, false], // a drag without files is the page's own
    ];
    for (const [type, transfer, related, expected] of steps) {
      send(type, transfer, related);
      assert.equal(shown(), expected, `${type} ${related ? 'inside' : 'out'}`);
    }
    send('dragenter', files());
    page.window.dispatchEvent(new Event('blur'));
    assert.equal(shown(), false);
  });

  test('a drag over sets the drop effect and takes the default action only for files', () => {
    let accept = true;
    createTransferDropTarget({ canAccept: () => accept });
    const over = send('dragover', files());
    assert.equal(over.defaultPrevented, true);
    assert.equal(over.dataTransfer.dropEffect, 'copy');
    accept = false;
    assert.equal(send('dragover', files()).dataTransfer.dropEffect, 'none');
    assert.equal(shown(), false, 'never shown while drops are refused');
    assert.equal(send('dragover', text()).defaultPrevented, false);
  });

  test('a drop hands the files over, or reports a block or a failure', async () => {
    const calls = [];
    let accept = true;
    let failWith = null;
    createTransferDropTarget({
      canAccept: () => accept,
      onDrop: (transfer) => {
        calls.push(['drop', transfer.types[0]]);
        if (failWith === 'throw') throw new Error('thrown');
        if (failWith === 'reject') return Promise.reject(new Error('rejected'));
        return undefined;
      },
      onBlocked: () => calls.push(['blocked']),
      onError: (error) => calls.push(['error', error.message]),
    });
    let later = 0;
    page.document.addEventListener('drop', () => (later += 1), true);

    send('dragenter', files());
    const dropped = send('drop', files());
    assert.equal(dropped.defaultPrevented, true);
    assert.equal(later, 0, 'no later listener sees the drop');
    assert.equal(shown(), false);
    failWith = 'throw';
    send('drop', files());
    failWith = 'reject';
    send('drop', files());
    await new Promise((resolve) => setImmediate(resolve));
    accept = false;
    send('drop', files());
    send('drop', text());
    assert.deepEqual(calls, [
      ['drop', 'Files'],
      ['drop', 'Files'],
      ['error', 'thrown'],
      ['drop', 'Files'],
      ['error', 'rejected'],
      ['blocked'],
    ]);
    assert.equal(later, 1, 'a drop without files is left to the page');
  });

  test('with native files the shell drives the hint and DOM drops are only swallowed', () => {
    const drops = [];
    createDropTarget({ nativeFiles: true, onDrop: () => drops.push('drop') });
    const state = (active) => page.window.dispatchEvent(new CustomEvent(DRAG_STATE_EVENT, { detail: { active } }));
    state(true);
    assert.equal(shown(), true);
    state('true');
    assert.equal(shown(), false, 'only exactly true is active');
    send('dragenter', files());
    state(false);
    assert.equal(shown(), false, 'the end of a native drag clears the DOM depth too');
    state(true);
    assert.equal(send('drop', files()).defaultPrevented, true);
    assert.equal(shown(), false);
    assert.deepEqual(drops, []);
  });

  test('dispose removes every listener', () => {
    const target = createTransferDropTarget();
    send('dragenter', files());
    target.dispose();
    assert.equal(shown(), false);
    send('dragenter', files());
    page.window.dispatchEvent(new CustomEvent(DRAG_STATE_EVENT, { detail: { active: true } }));
    assert.equal(shown(), false);
    assert.equal(send('drop', files()).defaultPrevented, false);
  });
});

test('the shell drag reports are re-dispatched as the window drag state', async () => {
  const seen = [];
  page.window.addEventListener(DRAG_STATE_EVENT, (event) => seen.push(event.detail));
  let handler;
  await forwardNativeDragState(async (name, callback) => {
    assert.equal(name, 'tarnwick-transfer-drag');
    handler = callback;
    return async () => {};
  });
  for (const payload of [{ active: true }, { active: false }, { active: 1 }, null]) handler({ payload });
  assert.deepEqual(seen, [{ active: true }, { active: false }, { active: false }, { active: false }]);
});
