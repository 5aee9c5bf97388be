// The open-with controller against a fake ticket source and store.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { describe, test } from 'node:test';

import { formatMarkdownFile } from '../../../web/src/markdown/markdown_format.js';
import {
  createMarkdownOpenController,
  isLiveOpenTicketSummary,
  markdownOpenErrorMessage,
} from '../../../web/src/markdown/markdown_open.js';

const NOW = 1_760_000_000_000;
const ticketId = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const HEX = (c) => c.repeat(64);

describe('live ticket summaries', () => {
  const cases = [
    ['a fresh ticket', { createdAt: NOW - 1000, expiresAt: NOW + 60_000 }, true],
    ['a life of exactly two minutes', { createdAt: NOW - 1, expiresAt: NOW + 119_999 }, true],
    ['a life of two minutes and 1 ms', { createdAt: NOW - 1, expiresAt: NOW + 120_000 }, false],
    ['created 5 s ahead', { createdAt: NOW + 5000, expiresAt: NOW + 6000 }, true],
    ['created 6 s ahead', { createdAt: NOW + 6000, expiresAt: NOW + 7000 }, false],
    ['expiring now', { createdAt: NOW - 1000, expiresAt: NOW }, false],
    ['a zero creation time', { createdAt: 0, expiresAt: NOW + 1 }, false],
    ['a fractional time', { createdAt: NOW - 0.5, expiresAt: NOW + 1 }, false],
    ['an upper-case id', { ticketId: 'ABCDEF00-0000-4000-8000-000000000001', createdAt: NOW, expiresAt: NOW + 1 }, false],
  ];
  for (const [name, summary, live] of cases) {
    test(name, () => assert.equal(isLiveOpenTicketSummary({ ticketId: ticketId(1), ...summary }, NOW), live));
  }
});

/** A native queue of opened files, a store of notes and the controller over them. */
function fixture({ files = [], notes = [], canHandle = () => true } = {}) {
  const queue = [...files];
  const store = new Map(notes.map((note) => [note.id, note]));
  const calls = [];
  const seen = { opened: [], errors: [], imported: 0 };
  const controller = createMarkdownOpenController({
    supported: true,
    call: async (command, request) => {
      calls.push(command);
      if (command === 'native_markdown_open_peek')
        return queue.map(({ file }) => ({ ticketId: file.ticketId, createdAt: NOW - 10, expiresAt: NOW + 60_000 }));
      const index = queue.findIndex(({ file }) => file.ticketId === request.ticketId);
      const [{ answer }] = queue.splice(index, 1);
      return answer;
    },
    store: { getNote: async (id) => store.get(id) ?? null },
    vault: { getConfig: () => ({ rootId: 'root-1' }), resolveOpenedPath: async (_root, path) => (path === 'a.md' ? 'n-a' : null) },
    saveNote: async (note) => store.set(note.id, note),
    openNote: async (id) => seen.opened.push(id),
    canHandle,
    onImported: () => (seen.imported += 1),
    onError: (message) => seen.errors.push(message),
    now: () => NOW,
    setIntervalImpl: () => 1,
  });
  const push = (file, answer = file) => queue.push({ file, answer });
  return { controller, store, calls, seen, push };
}

const external = (n, body = 'hello', hash = HEX('a')) => ({
  ticketId: ticketId(n),
  sourceId: HEX('b'),
  hash,
  body,
});

describe('handling opened files', () => {
  test('the same source and content give one note, with the marker dropped', async () => {
    const { controller, store, seen, push } = fixture();
    push(external(1, formatMarkdownFile('elsewhere', 'hello')));
    await controller.tick();
    push(external(2, 'hello'));
    await controller.tick();
    const id = `md-open-${createHash('sha256').update(`${HEX('b')}:${HEX('a')}`).digest('hex')}`;
    assert.deepEqual(seen.opened, [id, id]);
    assert.equal(seen.imported, 1);
    assert.equal(store.get(id).body, 'hello');
    assert.deepEqual(seen.errors, []);
  });

  test('after 33 handled tickets the oldest id is forgotten', async () => {
    let offered = [];
    const read = [];
    const controller = createMarkdownOpenController({
      supported: true,
      call: async (command, request) => {
        if (command === 'native_markdown_open_peek')
          return offered.map((n) => ({ ticketId: ticketId(n), createdAt: NOW - 10, expiresAt: NOW + 60_000 }));
        read.push(Number(request.ticketId.slice(-12)));
        return external(Number(request.ticketId.slice(-12)));
      },
      store: { getNote: async () => null },
      vault: { getConfig: () => ({ rootId: null }) },
      saveNote: async () => {},
      openNote: async () => {},
      now: () => NOW,
    });
    for (let n = 1; n <= 33; n += 1) {
      offered = [n];
      await controller.tick();
    }
    offered = [33, 2, 1];
    await controller.tick();
    assert.deepEqual(read.slice(33), [1], 'ticket 1 was forgotten, 2 and 33 are still known');
  });

  test('a deleted import is neither restored nor imported again', async () => {
    const { controller, store, seen, push } = fixture();
    push(external(1));
    await controller.tick();
    const [id] = seen.opened;
    store.set(id, { ...store.get(id), deletedAt: NOW });
    push(external(2));
    await controller.tick();
    assert.deepEqual(seen.errors, ['这份文件对应的笔记已删除，未自动恢复或重复导入。']);
    assert.equal(seen.imported, 1);
  });

  test('a read answering another ticket is refused with its message', async () => {
    const { controller, seen, push } = fixture();
    push(external(1), external(9));
    await controller.tick();
    assert.deepEqual(seen.errors, ['无法安全打开这份 MD；仅支持实际的 UTF-8 Markdown 文件。']);
    assert.deepEqual(seen.opened, []);
  });

  test('a managed file opens its mirrored note; an unknown path is unmapped', async () => {
    const { controller, seen, push } = fixture({ notes: [{ id: 'n-a', body: 'x', deletedAt: null }] });
    push({ ...external(1), managed: { rootId: 'root-1', path: 'a.md' } });
    await controller.tick();
    push({ ...external(2), managed: { rootId: 'root-1', path: 'b.md' } });
    await controller.tick();
    push({ ...external(3), managed: { rootId: 'root-2', path: 'a.md' } });
    await controller.tick();
    assert.deepEqual(seen.opened, ['n-a']);
    assert.equal(seen.errors.length, 2);
    assert.ok(seen.errors.every((message) => message.startsWith('这份文件属于已暂停')));
  });

  test('a busy application keeps the claimed file until it is free', async () => {
    let checks = 0;
    // Free for the tick and the peek, busy right after the read.
    const { controller, seen, push, calls } = fixture({ canHandle: () => (checks += 1) !== 3 });
    push(external(1));
    await controller.tick();
    assert.equal(controller.busy, true);
    assert.deepEqual(seen.opened, []);
    await controller.tick();
    assert.equal(seen.opened.length, 1);
    assert.equal(calls.filter((name) => name === 'native_markdown_open_read').length, 1);
    assert.equal(controller.busy, false);
  });

  test('an oversized body and a bad file are refused with their messages', async () => {
    const { controller, seen, push } = fixture();
    push(external(1, 'a'.repeat(2_000_001)));
    await controller.tick();
    push({ ...external(2), sourceId: 'short' });
    await controller.tick();
    assert.deepEqual(seen.errors, [
      '无法安全打开这份 MD；仅支持实际的 UTF-8 Markdown 文件。',
      '无法安全打开这份 MD；仅支持实际的 UTF-8 Markdown 文件。',
    ]);
  });
});

describe('the error table', () => {
  const cases = [
    ['markdown_open_ticket_expired', '打开请求已过期，请重新双击这份 MD 文件。'],
    ['markdown_changed', '文件在打开时发生变化，请重新双击；原文件没有更改。'],
    ['markdown_file_too_large', '这份 MD 超过 2 MB，请拆分后再打开；原文件没有更改。'],
    ['markdown_invalid_path', '无法安全打开这份 MD；仅支持实际的 UTF-8 Markdown 文件。'],
    [{ code: 'payload_too_large' }, '这份 MD 超过现有笔记同步大小限制，请拆分后再打开。'],
    ['markdown_open_unsupported', 'MD 暂时无法打开，请重试；原文件没有更改。'],
    [new Error('boom'), 'MD 暂时无法打开，请重试；原文件没有更改。'],
  ];
  for (const [error, message] of cases) {
    test(String(error?.code ?? error), () => assert.equal(markdownOpenErrorMessage(error), message));
  }
});

describe('the unsupported controller of this edition', () => {
  test('sets no timer, calls nothing and is never busy', async () => {
    const controller = createMarkdownOpenController({
      call: () => assert.fail('no command'),
      setIntervalImpl: () => assert.fail('no timer'),
    });
    controller.start();
    await controller.tick();
    assert.equal(controller.busy, false);
  });
});
