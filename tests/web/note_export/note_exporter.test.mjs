// The note exporter: its file names, the native export's order of calls in 1 MiB pieces, the
// pending clean-up and its retry, the browser download, and the whole export over the real native
// core with scripted save dialogs.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { createNoteExporter, noteExportFileName } from '../../../web/src/note_export/note_exporter.js';
import { coreHostUnavailable } from '../store/support/core_host.mjs';
import { cancel, choose } from '../../support/dialog_script.mjs';
import { hostWithDialogsPerTest } from '../store/support/core_host_with_dialogs.mjs';

const HANDLE = '3f2c6a4e-9b1d-4c8e-a7f0-12ab34cd56e0';
const note = (body, fields = {}) => ({ id: 'n1', body, deletedAt: null, purgedAt: null, ...fields });

// A stand-in for the native commands that logs each call and answers as the shell does.
function fakeNative({ exportAnswer = { saved: true }, createAnswer = null, failDiscard = () => false, fail = {} } = {}) {
  const calls = [];
  let next = 0;
  const nativeCall = async (command, request) => {
    calls.push({ command, request });
    if (fail[command]) throw fail[command];
    switch (command) {
      case 'native_file_create':
        next += 1;
        return createAnswer ?? { handle: HANDLE.slice(0, -1) + String(next % 10) };
      case 'native_file_write':
      case 'native_file_finish':
        return {};
      case 'native_file_export':
        return exportAnswer;
      case 'native_file_discard':
        if (failDiscard(request.handle)) throw 'native_upload_chunk_in_use';
        return { discarded: true };
      default:
        throw new Error(`unexpected ${command}`);
    }
  };
  return { calls, nativeCall, commands: () => calls.map((call) => call.command) };
}

const codeIs = (code, cleanupPending) => (error) =>
  error?.code === code && (cleanupPending === undefined || error.cleanupPending === cleanupPending);

describe('note export: file names', () => {
  test('first line, unsafe characters, trailing dots and the 80-unit cut', () => {
    const emoji = '😀';
    const cases = [
      ['# 周末:计划\n正文', '周末_计划.md'],
      ['\n后面的行有字', '未命名笔记.md'],
      ['', '未命名笔记.md'],
      ['###   标题  \r\n二', '标题.md'],
      ['a<b>c"d/e\\f|g?h*i\u0001j', 'a_b_c_d_e_f_g_h_i_j.md'],
      ['结尾. . ..  ', '结尾.md'],
      ['...', '未命名笔记.md'],
      ['x'.repeat(81), `${'x'.repeat(80)}.md`],
      [`${'x'.repeat(79)}${emoji}y`, `${'x'.repeat(79)}.md`],
      [`${'x'.repeat(78)}${emoji}y`, `${'x'.repeat(78)}${emoji}.md`],
    ];
    for (const [body, expected] of cases) assert.equal(noteExportFileName({ body }), expected, JSON.stringify(body));
    const cut = noteExportFileName({ body: `${'x'.repeat(79)}${emoji}` });
    assert.equal(/[\ud800-\udbff](?![\udc00-\udfff])/.test(cut), false);
  });
});

describe('note export: native', () => {
  test('a 2.5 MiB body goes in three pieces, is finished, exported and discarded', async () => {
    const body = 'é'.repeat(1310720) + 'tail';
    const bytes = Buffer.from(body, 'utf8');
    const native = fakeNative();
    const exporter = createNoteExporter({ native: true, nativeCall: native.nativeCall });
    assert.deepEqual(await exporter.export(note(`# 标题\n${body}`)), { saved: true });
    const [create, ...rest] = native.calls;
    assert.deepEqual(create.request, {
      name: '标题.md',
      mime: 'text/markdown',
      byteLength: bytes.length + Buffer.byteLength('# 标题\n'),
      purpose: 'download',
    });
    const writes = rest.filter((call) => call.command === 'native_file_write');
    assert.deepEqual(
      writes.map((call) => call.request.offset),
      [0, 1048576, 2097152],
    );
    const joined = Buffer.concat(writes.map((call) => Buffer.from(call.request.dataBase64, 'base64')));
    assert.equal(joined.toString('utf8'), `# 标题\n${body}`);
    assert.deepEqual(native.commands().slice(-3), ['native_file_finish', 'native_file_export', 'native_file_discard']);
    assert.ok(native.calls.slice(1).every((call) => call.request.handle === HANDLE.slice(0, -1) + '1'));
    assert.equal(exporter.hasPendingCleanup(), false);
    assert.equal(exporter.isBusy(), false);
  });

  test('an empty note is a file of 0 bytes without a write; a cancel answers saved false', async () => {
    const native = fakeNative({ exportAnswer: { saved: false } });
    const exporter = createNoteExporter({ native: true, nativeCall: native.nativeCall });
    assert.deepEqual(await exporter.export(note('')), { saved: false });
    assert.deepEqual(native.commands(), ['native_file_create', 'native_file_finish', 'native_file_export', 'native_file_discard']);
    assert.equal(native.calls[0].request.byteLength, 0);
  });

  test('refusals and bad answers', async () => {
    const cases = [
      ['missing note', {}, null, 'note_export_unavailable', []],
      ['body not a text', {}, { id: 'n', body: 3 }, 'note_export_unavailable', []],
      ['purged', {}, note('x', { purgedAt: 5 }), 'note_export_unavailable', []],
      ['upper-case handle', { createAnswer: { handle: HANDLE.toUpperCase() } }, note('x'), 'note_export_invalid_handle', ['native_file_create']],
      ['saved not a boolean', { exportAnswer: { saved: 'yes' } }, note('x'), 'note_export_unconfirmed', null],
    ];
    for (const [name, options, input, code, commands] of cases) {
      const native = fakeNative(options);
      const exporter = createNoteExporter({ native: true, nativeCall: native.nativeCall });
      await assert.rejects(exporter.export(input), codeIs(code), name);
      if (commands) assert.deepEqual(native.commands(), commands, name);
      else assert.equal(native.commands().at(-1), 'native_file_discard', name);
      assert.equal(exporter.hasPendingCleanup(), false, name);
    }
  });

  test('a native failure reaches the caller unchanged after the discard', async () => {
    const native = fakeNative({ fail: { native_file_write: 'native_file_write_failed' } });
    const exporter = createNoteExporter({ native: true, nativeCall: native.nativeCall });
    await assert.rejects(exporter.export(note('x')), (error) => error === 'native_file_write_failed');
    assert.equal(native.commands().at(-1), 'native_file_discard');
  });

  test('one export at a time; cleanup refused while busy', async () => {
    let release;
    const native = fakeNative();
    const held = async (command, request) => {
      if (command === 'native_file_export') await new Promise((resolve) => (release = resolve));
      return native.nativeCall(command, request);
    };
    const exporter = createNoteExporter({ native: true, nativeCall: held });
    const first = exporter.export(note('x'));
    while (!release) await new Promise((resolve) => setImmediate(resolve));
    assert.equal(exporter.isBusy(), true);
    await assert.rejects(exporter.export(note('y')), codeIs('note_export_busy'));
    await assert.rejects(exporter.cleanup(), codeIs('note_export_busy'));
    release();
    assert.deepEqual(await first, { saved: true });
    assert.equal(exporter.isBusy(), false);
  });

  test('a failed discard stays pending, blocks the next export and is retried by cleanup', async () => {
    let discardFails = true;
    const native = fakeNative({ failDiscard: () => discardFails });
    const exporter = createNoteExporter({ native: true, nativeCall: native.nativeCall });
    assert.deepEqual(await exporter.export(note('x')), { saved: true, cleanupPending: true });
    assert.equal(exporter.hasPendingCleanup(), true);

    await assert.rejects(exporter.export(note('y')), codeIs('note_export_cleanup_pending', true));
    assert.equal(native.commands().at(-1), 'native_file_discard');
    await assert.rejects(exporter.cleanup(), codeIs('note_export_cleanup_pending', true));

    discardFails = false;
    assert.deepEqual(await exporter.cleanup(), { cleaned: true });
    assert.equal(exporter.hasPendingCleanup(), false);
    assert.deepEqual(await exporter.export(note('y')), { saved: true });
  });

  test('a failed export whose discard fails reports the pending clean-up', async () => {
    const native = fakeNative({ fail: { native_file_finish: 'native_file_incomplete' }, failDiscard: () => true });
    const exporter = createNoteExporter({ native: true, nativeCall: native.nativeCall });
    await assert.rejects(exporter.export(note('x')), codeIs('note_export_cleanup_pending', true));
    assert.equal(exporter.hasPendingCleanup(), true);
  });
});

describe('note export: browser download', () => {
  function fakePage({ clickFails = false } = {}) {
    const log = [];
    const deferred = [];
    const body = { append: (node) => log.push(['append', node.download, node.rel, node.hidden]) };
    const document = {
      body,
      createElement: () => ({
        click() {
          if (clickFails) throw new Error('blocked');
          log.push(['click', this.href]);
        },
        remove() {
          log.push(['remove']);
        },
      }),
    };
    const blobs = [];
    const urlApi = {
      createObjectURL: (blob) => (blobs.push(blob), 'blob:one'),
      revokeObjectURL: (url) => log.push(['revoke', url]),
    };
    const defer = (run, ms) => deferred.push({ run, ms });
    return { log, deferred, blobs, options: { document, urlApi, BlobClass: Blob, defer } };
  }

  test('a hidden link downloads the UTF-8 bytes; the address is released after 60 s', async () => {
    const page = fakePage();
    const exporter = createNoteExporter({ native: false, ...page.options });
    assert.deepEqual(await exporter.export(note('# 周末:计划\n去爬山 😀')), { requested: true });
    assert.deepEqual(page.log, [['append', '周末_计划.md', 'noopener', true], ['click', 'blob:one'], ['remove']]);
    assert.equal(page.blobs[0].type, 'text/markdown;charset=utf-8');
    assert.deepEqual(Buffer.from(await page.blobs[0].arrayBuffer()), Buffer.from('# 周末:计划\n去爬山 😀'));
    assert.deepEqual(page.deferred.map((entry) => entry.ms), [60000]);
    page.deferred[0].run();
    assert.deepEqual(page.log.at(-1), ['revoke', 'blob:one']);
  });

  test('a failed click releases the address at once', async () => {
    const page = fakePage({ clickFails: true });
    const exporter = createNoteExporter({ native: false, ...page.options });
    await assert.rejects(exporter.export(note('x')));
    assert.deepEqual(page.log.slice(-2), [['remove'], ['revoke', 'blob:one']]);
    assert.equal(page.deferred.length, 0);
    assert.equal(exporter.isBusy(), false);
  });
});

const unavailable = coreHostUnavailable();

describe('note export over the native core', { skip: unavailable ?? false }, () => {
  const native = hostWithDialogsPerTest();

  test('a 2.5 MiB note lands byte-exact where the dialog chose; a cancel leaves nothing', async () => {
    const { dialogs, host, nativeCall, staged } = native;
    const body = `# 长笔记\n${'段落 paragraph 😀\n'.repeat(120000)}`.slice(0, 2621440);
    const target = join(host.dataHome, 'exported.md');
    const exporter = createNoteExporter({ native: true, nativeCall });
    dialogs.queue(choose(target));
    assert.deepEqual(await exporter.export(note(body)), { saved: true });
    assert.deepEqual(await readFile(target), Buffer.from(body, 'utf8'));
    assert.equal(dialogs.log[0].kind, 'save_file');
    assert.equal(dialogs.log[0].proposedName, '长笔记.md');
    assert.deepEqual(await staged(), []);

    dialogs.queue(cancel());
    assert.deepEqual(await exporter.export(note(body)), { saved: false });
    assert.deepEqual(await staged(), []);
  });

  test('a pinned staged file is left for the retry, which cleans it up', async () => {
    const { dialogs, staged } = native;
    const pinning = native.pinningCall();
    const exporter = createNoteExporter({ native: true, nativeCall: pinning.nativeCall });
    dialogs.queue(cancel());
    assert.deepEqual(await exporter.export(note('x')), { saved: false, cleanupPending: true });
    await pinning.unpin();
    assert.deepEqual(await exporter.cleanup(), { cleaned: true });
    assert.deepEqual(await staged(), []);
  });
});
