// The folder mirror against an in-memory folder that answers the native folder commands the way
// the commands promise (hashes, versions, expected-hash checks), with the gate forced open.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { describe, test } from 'node:test';

import { CONFLICT_MARK } from '../../../web/src/sync/conflict_copy.js';
import { formatMarkdownFile, parseMarkdownFile } from '../../../web/src/markdown/markdown_format.js';
import {
  MISSING_CONFIRM_MS,
  createFoldedPathSet,
  createMarkdownMirror,
  markdownErrorCode,
  markdownMirrorMessages,
  markdownStatusMessage,
} from '../../../web/src/markdown/markdown_mirror.js';

const ROOT = 'root-1';
const START = 1_760_000_000_000;
const sha = (text) => createHash('sha256').update(text).digest('hex');

/** A folder of files keyed by relative path, each with its content hash and a version. */
function createFolder() {
  const files = new Map();
  let versions = 0;
  const put = (path, text) => {
    versions += 1;
    const file = { text, hash: sha(text), version: `v${versions}` };
    files.set(path, file);
    return { path, hash: file.hash, version: file.version };
  };
  return {
    files,
    put,
    text: (path) => files.get(path)?.text,
    paths: () => [...files.keys()].sort(),
    // Another program renames a file: same content, new version.
    move(from, to) {
      const file = files.get(from);
      files.delete(from);
      versions += 1;
      files.set(to, { ...file, version: `v${versions}` });
    },
    commands: {
      native_markdown_scan: ({ rootId }) => ({
        rootId,
        complete: true,
        files: [...files].map(([path, file]) => ({ path, version: file.version })),
      }),
      native_markdown_read: ({ path, expectedVersion }) => {
        const file = files.get(path);
        if (!file || file.version !== expectedVersion) throw 'markdown_conflict';
        return { body: file.text, hash: file.hash, version: file.version };
      },
      native_markdown_write: ({ path, expectedHash, body }) => {
        const file = files.get(path);
        if (expectedHash === null ? file !== undefined : file?.hash !== expectedHash) throw 'markdown_conflict';
        return put(path, body);
      },
      native_markdown_rename: ({ path, expectedHash, newPath }) => {
        const file = files.get(path);
        if (file?.hash !== expectedHash || files.has(newPath)) throw 'markdown_conflict';
        files.delete(path);
        versions += 1;
        files.set(newPath, { ...file, version: `v${versions}` });
        return { path: newPath, hash: file.hash, version: `v${versions}` };
      },
      native_markdown_trash: ({ path, expectedHash }) => {
        if (files.get(path)?.hash !== expectedHash) throw 'markdown_conflict';
        files.delete(path);
        return null;
      },
      native_markdown_reveal_note: () => ({ revealed: true }),
    },
  };
}

/** The store of notes and meta entries, the way the application's store behaves. */
function createStore(notes) {
  const byId = new Map(notes.map((note) => [note.id, { ...note }]));
  const meta = new Map();
  return {
    notes: byId,
    meta,
    getAllNotes: async () => [...byId.values()].map((note) => ({ ...note })),
    getNote: async (id) => (byId.has(id) ? { ...byId.get(id) } : null),
    getMeta: async (key, fallback) => (meta.has(key) ? structuredClone(meta.get(key)) : fallback),
    setMeta: async (key, value) => {
      if (key.startsWith('markdownFileBase:') && value === null) meta.delete(key);
      else meta.set(key, structuredClone(value));
    },
  };
}

const note = (id, body, extra = {}) => ({
  id,
  body,
  createdAt: START - 1000,
  updatedAt: START - 1000,
  deletedAt: null,
  pinned: false,
  serverRevision: 0,
  syncedBody: null,
  ...extra,
});

function fixture({ notes = [], config = {}, supported = true, refuseCommit = () => false } = {}) {
  const folder = createFolder();
  const store = createStore(notes);
  const clock = { now: START };
  const calls = [];
  const statuses = [];
  let ids = 0;
  const answer = { supported: true, enabled: true, directory: '/Users/me/笔记', rootId: ROOT, ...config };
  const mirror = createMarkdownMirror({
    supported,
    store,
    invoke: async (command, request) => {
      calls.push({ command, request });
      if (command === 'native_markdown_config') return answer;
      return folder.commands[command](request);
    },
    commit: async (next, expected) => {
      const current = store.notes.get(next.id);
      if (refuseCommit(next)) return false;
      if (expected ? current?.body !== expected.body || current?.updatedAt !== expected.updatedAt : current) return false;
      store.notes.set(next.id, { ...next });
      return true;
    },
    onStatus: (status) => statuses.push(status),
    now: () => clock.now,
    newId: () => `new-${(ids += 1)}`,
    setTimeoutImpl: () => 0,
    clearTimeoutImpl: () => {},
  });
  const last = () => statuses.at(-1);
  const index = () => store.meta.get(`markdownFileIndex:${ROOT}`)?.entries ?? {};
  const edit = (id, body) => {
    const current = store.notes.get(id);
    store.notes.set(id, { ...current, body, updatedAt: current.updatedAt + 1 });
  };
  const parsed = (path) => parseMarkdownFile(folder.text(path));
  const add = async (made) => {
    store.notes.set(made.id, { ...made });
    mirror.schedule(made.id);
    await mirror.flush();
  };
  return { folder, store, clock, calls, statuses, mirror, last, index, edit, parsed, answer, add };
}

describe('the closed gate', () => {
  test('initialize reports unsupported and nothing reaches the native side', async () => {
    const f = fixture({ supported: false, notes: [note('a', '会议')] });
    await f.mirror.initialize();
    assert.equal(f.last().state, 'unsupported');
    assert.deepEqual(f.last().config, { supported: false, enabled: false, directory: null, rootId: null });
    f.mirror.schedule('a', true);
    await f.mirror.refresh();
    await f.mirror.flush();
    assert.deepEqual(f.mirror.getRevealState('a'), { supported: false, enabled: false });
    assert.equal(await f.mirror.resolveOpenedPath(null, 'a.md', 'h'), null);
    await assert.rejects(f.mirror.revealNote('a'), { code: 'markdown_note_not_mapped' });
    assert.deepEqual(f.calls, []);
    assert.equal(f.statuses.length, 1);
  });
});

describe('file names', () => {
  const cases = [
    ['two notes with one title are numbered', [], ['会议', '会议'], ['会议 (1).md', '会议.md']],
    ['a name used in another case is numbered', ['NOTES.md'], ['notes'], ['NOTES.md', 'notes (1).md']],
    ['a name used in another normal form is numbered', ['Cafe\u0301.md'], ['Caf\u00e9'], ['Cafe\u0301.md', 'Caf\u00e9 (1).md']],
  ];
  for (const [name, outside, titles, paths] of cases) {
    test(name, async () => {
      const f = fixture({ notes: titles.map((title, at) => note(`n${at}`, `${title}\n正文`)) });
      for (const path of outside) f.folder.put(path, 'outside text\n');
      await f.mirror.initialize();
      assert.equal(f.last().state, 'ready');
      assert.deepEqual(f.folder.paths(), paths.sort());
    });
  }

  test('a new title renames a managed file; a file renamed outside keeps its name for good', async () => {
    const f = fixture({ notes: [note('a', '会议\n正文')] });
    await f.mirror.initialize();
    f.edit('a', '周会\n正文');
    f.mirror.schedule('a');
    await f.mirror.flush();
    assert.deepEqual(f.folder.paths(), ['周会.md']);
    assert.equal(f.last().renamed, 1);
    assert.equal(f.parsed('周会.md').body, '周会\n正文');
    assert.equal(f.index().a.pendingRename, undefined);

    f.folder.move('周会.md', 'mine.md');
    await f.mirror.refresh();
    assert.equal(f.index().a.nameMode, 'manual');
    f.edit('a', '月会\n正文');
    f.mirror.schedule('a');
    await f.mirror.flush();
    assert.deepEqual(f.folder.paths(), ['mine.md']);
    assert.equal(f.parsed('mine.md').body, '月会\n正文');
  });

  test('a rename cut short before it was recorded is recognised, not taken as an outside rename', async () => {
    const f = fixture({ notes: [note('a', '会议\n正文')] });
    await f.mirror.initialize();
    const rename = f.folder.commands.native_markdown_rename;
    f.folder.commands.native_markdown_rename = (request) => {
      rename(request);
      throw 'markdown_unavailable';
    };
    f.edit('a', '周会\n正文');
    f.mirror.schedule('a');
    await f.mirror.flush();
    assert.equal(f.last().state, 'error');
    f.folder.commands.native_markdown_rename = rename;
    await f.mirror.refresh();
    assert.equal(f.last().state, 'ready');
    assert.deepEqual(f.folder.paths(), ['周会.md']);
    assert.equal(f.index().a.nameMode, 'managed');
    assert.equal(f.index().a.managedFilename, '周会.md');
    assert.equal(f.index().a.pendingRename, undefined);
  });
});

describe('files deleted outside', () => {
  test('only a second complete scan 4 s after the first miss sends the note to the trash', async () => {
    const f = fixture({ notes: [note('a', '会议\n正文')] });
    await f.mirror.initialize();
    f.folder.files.delete('会议.md');
    await f.mirror.refresh();
    assert.equal(f.index().a.missingSince, START);
    f.clock.now = START + MISSING_CONFIRM_MS - 1;
    await f.mirror.refresh();
    assert.equal(f.store.notes.get('a').deletedAt, null);
    f.clock.now = START + MISSING_CONFIRM_MS;
    await f.mirror.refresh();
    assert.equal(f.store.notes.get('a').deletedAt, START + MISSING_CONFIRM_MS);
    assert.equal(f.last().deleted, 1);
    assert.equal(f.index().a.trashed, true);
    assert.deepEqual(f.folder.paths(), []);
  });

  test('a note edited between the two misses is written to a new file instead', async () => {
    const f = fixture({ notes: [note('a', '会议\n正文')] });
    await f.mirror.initialize();
    f.folder.files.delete('会议.md');
    await f.mirror.refresh();
    f.edit('a', '会议\n新的正文');
    f.clock.now = START + MISSING_CONFIRM_MS;
    await f.mirror.refresh();
    assert.equal(f.store.notes.get('a').deletedAt, null);
    assert.deepEqual(f.folder.paths(), ['会议.md']);
    assert.deepEqual(f.parsed('会议.md'), { noteId: 'a', body: '会议\n新的正文' });
  });

  test('a note trashed in the app sends its file to the trash; a purged one loses its base too', async () => {
    const f = fixture({ notes: [note('a', '一\n'), note('b', '二\n')] });
    await f.mirror.initialize();
    f.store.notes.get('a').deletedAt = START;
    f.store.notes.get('b').purgedAt = START;
    f.store.notes.get('b').deletedAt = START;
    f.mirror.schedule('a');
    f.mirror.schedule('b');
    await f.mirror.flush();
    assert.deepEqual(f.folder.paths(), []);
    assert.equal(f.store.meta.has(`markdownFileBase:${ROOT}:b`), false);
    assert.equal(f.store.meta.has(`markdownFileBase:${ROOT}:a`), true);
  });
});

describe('a path that a trashed note still holds', () => {
  // The trashed note's entry keeps its path, so that a file put back there is still its own;
  // another note may take the path all the same.
  const renamed = note('b', '周会\n别的');
  const cases = [
    ['a new note with the same title', [], (f) => f.add(note('b', '会议\n别的'))],
    [
      'a note renamed to that title',
      [renamed],
      async (f) => {
        f.edit('b', '会议\n别的');
        f.mirror.schedule('b');
        await f.mirror.flush();
      },
    ],
    ['a file renamed to it outside', [renamed], async (f) => f.folder.move('周会.md', '会议.md')],
  ];
  for (const [name, others, takePath] of cases) {
    test(`${name}: every later full pass still works`, async () => {
      const f = fixture({ notes: [note('a', '会议\n正文'), ...others] });
      await f.mirror.initialize();
      f.store.notes.get('a').deletedAt = START;
      f.mirror.schedule('a');
      await f.mirror.flush();
      await takePath(f);
      await f.mirror.refresh();
      await f.mirror.refresh();
      assert.equal(f.last().state, 'ready', f.last().message);
      assert.deepEqual(f.folder.paths(), ['会议.md']);
      assert.equal(f.index().b.path, '会议.md');

      f.folder.put('会议.md', formatMarkdownFile({ id: 'b', body: '会议\n外面改的' }));
      await f.mirror.refresh();
      assert.equal(f.last().state, 'ready', f.last().message);
      assert.equal(f.store.notes.get('b').body, '会议\n外面改的');
      assert.deepEqual(f.store.notes.get('a'), note('a', '会议\n正文', { deletedAt: START }));
    });
  }
});

describe('edits on both sides', () => {
  test('edits of different lines merge into the note and the file', async () => {
    const f = fixture({ notes: [note('a', '标题\n一\n二\n三\n')] });
    await f.mirror.initialize();
    f.folder.put('标题.md', formatMarkdownFile('a', '标题\n一（外部）\n二\n三\n'));
    f.edit('a', '标题\n一\n二\n三（App）\n');
    await f.mirror.refresh();
    const merged = '标题\n一（外部）\n二\n三（App）\n';
    assert.equal(f.store.notes.get('a').body, merged);
    assert.deepEqual(f.parsed('标题.md'), { noteId: 'a', body: merged });
    assert.equal(f.last().imported, 1);
  });

  test('overlapping edits keep the note and add a conflict copy', async () => {
    const f = fixture({ notes: [note('a', '标题\n一\n')] });
    await f.mirror.initialize();
    f.folder.put('标题.md', formatMarkdownFile('a', '标题\n外部改写\n'));
    f.edit('a', '标题\nApp 改写\n');
    await f.mirror.refresh();
    assert.equal(f.store.notes.get('a').body, '标题\nApp 改写\n');
    const copy = f.store.notes.get('new-1');
    assert.equal(copy.body, `标题 ${CONFLICT_MARK}\n外部改写\n`);
    assert.equal(f.last().conflicts, 1);
    // Both bodies are in the folder, each file carrying its own note's marker.
    const byId = Object.fromEntries(f.folder.paths().map((path) => [f.parsed(path).noteId, f.parsed(path).body]));
    assert.deepEqual(byId, { a: '标题\nApp 改写\n', 'new-1': copy.body });
  });

  test('a file changed outside only is taken into the note; an unchanged file is not read again', async () => {
    const f = fixture({ notes: [note('a', '标题\n一\n'), note('b', '别的\n')] });
    await f.mirror.initialize();
    f.folder.put('标题.md', formatMarkdownFile('a', '标题\n改过\n'));
    const reads = () => f.calls.filter(({ command }) => command === 'native_markdown_read').length;
    const before = reads();
    await f.mirror.refresh();
    assert.equal(f.store.notes.get('a').body, '标题\n改过\n');
    assert.equal(reads() - before, 1);
    await f.mirror.refresh();
    assert.equal(reads() - before, 1);
  });
});

describe('copied files', () => {
  test('a copy is imported under a new id with its own marker', async () => {
    const f = fixture({ notes: [note('a', '原文\n')] });
    await f.mirror.initialize();
    f.folder.put('副本.md', f.folder.text('原文.md'));
    await f.mirror.refresh();
    assert.equal(f.store.notes.get('new-1').body, '原文\n');
    assert.deepEqual(f.parsed('副本.md'), { noteId: 'new-1', body: '原文\n' });
    assert.deepEqual(f.parsed('原文.md'), { noteId: 'a', body: '原文\n' });
    assert.equal(f.store.meta.get(`markdownCopySource:${ROOT}:new-1`), null);
  });

  test('the copy of a purged note is not imported', async () => {
    const f = fixture({ notes: [note('a', '原文\n')] });
    await f.mirror.initialize();
    const text = f.folder.text('原文.md');
    f.folder.put('副本.md', text);
    Object.assign(f.store.notes.get('a'), { deletedAt: START, purgedAt: START });
    await f.mirror.refresh();
    assert.equal(f.store.notes.size, 1);
    assert.equal(f.folder.text('副本.md'), text);
    assert.equal(f.last().skippedPurged, 1);
  });

  test('an import cut short after the marker was written is finished by the next full pass', async () => {
    let refuse = true;
    const f = fixture({ notes: [note('a', '原文\n')], refuseCommit: (next) => next.id === 'new-1' && refuse });
    await f.mirror.initialize();
    f.folder.put('副本.md', f.folder.text('原文.md'));
    await f.mirror.refresh();
    assert.equal(f.store.notes.has('new-1'), false);
    assert.equal(f.parsed('副本.md').noteId, 'new-1');
    assert.equal(f.store.meta.get(`markdownCopySource:${ROOT}:new-1`), 'a');
    refuse = false;
    await f.mirror.refresh();
    assert.equal(f.store.notes.get('new-1').body, '原文\n');
    assert.equal(f.store.meta.get(`markdownCopySource:${ROOT}:new-1`), null);
  });
});

describe('failures', () => {
  const big = (bytes) => 'a'.repeat(bytes);
  const cases = [
    ['a folder file over 2,000,000 bytes', (f) => f.folder.put('big.md', big(2_000_001)), 'markdown_too_large'],
    ['a note over the body rule', (f) => f.store.notes.set('big', note('big', big(1_200_000))), 'payload_too_large'],
  ];
  for (const [name, arrange, code] of cases) {
    test(`${name} leaves the rest going and ends pending`, async () => {
      const f = fixture({ notes: [note('a', '小\n')] });
      arrange(f);
      const before = new Map(f.folder.files);
      await f.mirror.initialize();
      assert.equal(f.last().state, 'pending');
      assert.equal(f.last().message, markdownMirrorMessages[code]);
      assert.deepEqual(f.parsed('小.md'), { noteId: 'a', body: '小\n' });
      for (const [path, file] of before) assert.equal(f.folder.files.get(path), file);
    });
  }

  test('a scan of another folder fails the pass', async () => {
    const f = fixture({ notes: [note('a', '小\n')] });
    f.folder.commands.native_markdown_scan = () => ({ rootId: 'root-2', complete: true, files: [] });
    await f.mirror.initialize();
    assert.equal(f.last().state, 'error');
    assert.equal(f.last().message, '笔记文件夹已改变，正在重新读取。');
  });

  test('a failed configuration read reports error and is thrown to the caller', async () => {
    const f = fixture();
    const mirror = createMarkdownMirror({
      supported: true,
      store: f.store,
      commit: async () => true,
      invoke: async () => {
        throw 'markdown_permission_denied: EACCES';
      },
      onStatus: (status) => f.statuses.push(status),
    });
    await assert.rejects(mirror.initialize());
    assert.equal(f.last().state, 'error');
    assert.equal(f.last().message, '笔记文件夹暂不可用，请在设置中检查权限或选择其他文件夹。');
  });

  const codes = [
    ['markdown_conflict', 'markdown_conflict'],
    ['markdown_permission_denied: EACCES', 'markdown_unavailable'],
    [{ code: 'payload_too_large' }, 'payload_too_large'],
    [new Error('boom'), 'markdown_unavailable'],
  ];
  for (const [thrown, code] of codes)
    test(`the code of ${JSON.stringify(String(thrown?.code ?? thrown))}`, () =>
      assert.equal(markdownErrorCode(thrown), code));

  test('status messages fall back to the general text', () => {
    assert.equal(markdownStatusMessage('markdown_changed'), '本地文件已经变化，请稍后重新定位，未打开其他文件。');
    assert.equal(markdownStatusMessage({ code: 'other' }), '暂时无法定位本地 Markdown 文件，笔记和所选文件夹没有更改。');
  });
});

describe('configuration, reveal and updates', () => {
  test('a paused folder reports disabled and still reveals the notes that have a file', async () => {
    const f = fixture({ notes: [note('a', '小\n'), note('b', '大\n')] });
    await f.mirror.initialize();
    f.answer.enabled = false;
    await f.mirror.configure('disable');
    assert.equal(f.last().state, 'disabled');
    f.mirror.schedule('b');
    await f.mirror.flush();
    assert.deepEqual(f.mirror.getRevealState('a'), { supported: true, enabled: true });
    assert.equal(await f.mirror.revealNote('a').then((answer) => answer.revealed), true);
    f.store.notes.set('c', note('c', '新\n'));
    assert.equal(f.mirror.getRevealState('c').reason, '这篇笔记尚无已落盘的 Markdown 文件');
    const hash = f.index().a.hash;
    assert.equal(await f.mirror.resolveOpenedPath(ROOT, '小.md', hash), 'a');
    assert.equal(await f.mirror.resolveOpenedPath(ROOT, '小.md', 'f'.repeat(64)), null);
  });

  test('without a folder the note asks for the settings', async () => {
    const f = fixture({ config: { enabled: false, directory: null, rootId: null } });
    await f.mirror.initialize();
    assert.equal(f.last().state, 'unconfigured');
    assert.deepEqual(
      f.calls.map(({ request }) => request.action),
      ['status', 'initialize-default'],
    );
    assert.equal(f.mirror.getRevealState('a').settingsRequired, true);
  });

  test('while quiesced nothing runs and configuration is refused; resume runs what was asked', async () => {
    const f = fixture({ notes: [note('a', '小\n')] });
    await f.mirror.initialize();
    await f.mirror.quiesce();
    assert.equal(f.mirror.busy, false);
    f.edit('a', '小改\n');
    f.mirror.schedule('a');
    await f.mirror.flush();
    assert.equal(f.parsed('小.md').body, '小\n');
    assert.equal(f.mirror.pending, true);
    await assert.rejects(f.mirror.configure('choose'), { code: 'markdown_suspended' });
    assert.equal(f.mirror.getRevealState('a').reason, '本地文件索引暂不可用，请稍后再试');
    f.mirror.resume();
    await f.mirror.flush();
    assert.equal(f.mirror.pending, false);
    assert.deepEqual(f.parsed('小改.md'), { noteId: 'a', body: '小改\n' });
  });
});

describe('the folded path set', () => {
  const set = createFoldedPathSet(['A/Note.md', 'Cafe\u0301.md']);
  const cases = [
    ['another case', 'a/note.md', undefined, true],
    ['another normal form', 'Caf\u00e9.md', undefined, true],
    ['the path itself when ignored', 'A/Note.md', 'A/Note.md', false],
    ['an unused name', 'other.md', undefined, false],
  ];
  for (const [name, path, ignore, used] of cases) test(name, () => assert.equal(set.has(path, ignore), used));
});
