// A long file piece crosses the page's channel as its bytes where they are exactly what the text
// decodes to, and a long read answer beside the reply. Neither may change an answer: every write
// answers as the same call sent as text (the core host, over its pipe) answers it, valid and
// invalid base64 alike, at the size limits too, and pieces the page gives as bytes; and what the
// page reads back is what it wrote.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { startCoreHost } from '../../web/store/support/core_host.mjs';
import { launchApp } from './support/app.mjs';

const LARGEST = 8388608;

// The same bytes in the page and here: a small generator, seeded by the length.
const makeBytes = `(count) => {
  const bytes = new Uint8Array(count);
  let x = count >>> 0;
  for (let i = 0; i < count; i += 1) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    bytes[i] = x >>> 24;
  }
  return bytes;
}`;
// A text made from the bytes' base64, then changed: [at, remove, insert], at counted from the
// end when negative.
const editText = `(text, edits) => {
  for (const [at, remove, insert] of edits) {
    const from = at < 0 ? text.length + at : at;
    text = text.slice(0, from) + insert + text.slice(from + remove);
  }
  return text;
}`;

// [name, bytes, edits]; 49,152 bytes make a text of 65,536 characters, the shortest that goes
// as bytes.
const CASES = [
  ['whole groups', 49152, []],
  ['one padding character', 49154, []],
  ['two padding characters', 49153, []],
  ['a mebibyte', 1048576, []],
  ['the largest piece', LARGEST, []],
  ['one byte past the largest piece', LARGEST + 1, []],
  ['blanks inside', 49152, [[100, 0, '    ']]],
  ['line breaks inside', 49152, [[64, 0, '\r\n\r\n']]],
  ['a line break at the end', 49152, [[-1, 0, '\n']]],
  ['unused bits set', 49153, [[-3, 1, 'B']]],
  ['a third padding character', 49153, [[-3, 1, '=']]],
  ['padding missing', 49153, [[-2, 2, '']]],
  ['padding in the middle', 49152, [[8, 1, '=']]],
  ['the URL alphabet', 49152, [[10, 1, '-']]],
  ['a letter outside ASCII', 49152, [[20, 1, 'é']]],
  ['other letters, still base64', 49152, [[0, 65536, 'x'.repeat(65536)]]],
  ['whole groups of no base64', 49152, [[0, 65536, '!'.repeat(65536)]]],
  // Given as a Uint8Array, a view into a larger array: its own bytes go, not the array's.
  ['bytes, a mebibyte', 1048576, 'bytes'],
  ['bytes, a short piece', 1000, 'bytes'],
  ['bytes, one byte past the largest piece', LARGEST + 1, 'bytes'],
];

const pageWrites = `
const [cases, done] = arguments;
const makeBytes = ${makeBytes};
const editText = ${editText};
const call = (command, request) =>
  globalThis.__TARNWICK_SHELL__.invoke(command, { request }).then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error }),
  );
(async () => {
  const results = [];
  for (const [name, count, edits] of cases) {
    const bytes = makeBytes(count);
    const text = edits === 'bytes' ? bytes.toBase64() : editText(bytes.toBase64(), edits);
    let data = text;
    if (edits === 'bytes') {
      const around = new Uint8Array(count + 14).fill(0xee);
      around.set(bytes, 7);
      data = around.subarray(7, 7 + count);
    }
    const created = await call('native_file_create', {
      name: 'piece.bin', mime: 'application/octet-stream', byteLength: count, purpose: 'download',
    });
    const handle = created.value.handle;
    const written = await call('native_file_write', { handle, offset: 0, dataBase64: data });
    let readBack = null;
    if (written.ok) {
      const stored = Uint8Array.fromBase64(text);
      await call('native_file_finish', { handle });
      // Read in the largest pieces and in mebibytes; every answer as the bytes give it.
      readBack = [];
      for (const length of [${LARGEST}, 1048576]) {
        for (let offset = 0; offset < count; offset += length) {
          const answer = await call('native_file_read', { handle, offset, length });
          const end = Math.min(count, offset + length);
          readBack.push(
            answer.ok &&
              answer.value.dataBase64 === stored.subarray(offset, end).toBase64() &&
              answer.value.byteLength === end - offset &&
              answer.value.eof === (end === count),
          );
        }
      }
      // Reads at once: each answers its own piece, though all cross through the same memory.
      const starts = [0, 1, 2, 3].map((index) => index * 1048576).filter((start) => start < count);
      const together = await Promise.all(
        starts.map((offset) => call('native_file_read', { handle, offset, length: 1048576 })),
      );
      readBack.push(
        together.every(
          (answer, index) =>
            answer.ok &&
            answer.value.dataBase64 ===
              stored.subarray(starts[index], starts[index] + 1048576).toBase64(),
        ),
      );
      // Into an array of the page's (a view inside a larger one): the piece lands there, the
      // rest of the answer as before; one byte too little room leaves the answer's text.
      for (const spare of [0, 1000, -1]) {
        const around = new Uint8Array(count + 16 + Math.max(spare, 0)).fill(0xee);
        const into = around.subarray(8, 8 + count + spare);
        const answer = await globalThis.__TARNWICK_SHELL__.invoke(
          'native_file_read', { request: { handle, offset: 0, length: ${LARGEST} } }, { into },
        );
        const data = answer.dataBase64;
        readBack.push(
          spare < 0
            ? data === stored.toBase64()
            : data instanceof Uint8Array &&
                data.buffer === around.buffer &&
                data.byteOffset === 8 &&
                data.length === count &&
                data.every((byte, i) => byte === stored[i]) &&
                around[7] === 0xee &&
                around[8 + count] === 0xee &&
                answer.byteLength === count &&
                answer.eof === true,
        );
      }
    }
    if (written.ok) {
      // An array given away while its read is on the way: the answer brings the piece's text.
      const into = new Uint8Array(count);
      const reading = globalThis.__TARNWICK_SHELL__.invoke(
        'native_file_read', { request: { handle, offset: 0, length: ${LARGEST} } }, { into },
      );
      const kept = into.buffer.transfer();
      const answer = await reading;
      readBack.push(
        kept.byteLength === count &&
          answer.dataBase64 === Uint8Array.fromBase64(text).toBase64() &&
          answer.byteLength === count,
      );
    }
    await call('native_file_discard', { handle });
    const readGone = await call('native_file_read', { handle, offset: 0, length: 1048576 });
    results.push({ name, written, readBack, readGone });
  }
  return results;
})().then(done, (error) => done({ error: String(error) }));`;

describe('file pieces over the page channel', { timeout: 600_000 }, () => {
  test('answer as the same calls sent as text, and read back as written', async (t) => {
    const app = await launchApp();
    t.after(() => app.close());
    const host = await startCoreHost();
    t.after(() => host.close());
    await app.session.setTimeouts({ script: 300_000 });

    const page = await app.session.executeAsyncScript(pageWrites, [CASES]);
    assert.ok(Array.isArray(page), page?.error);

    const bytesOf = new Function(`return ${makeBytes}`)();
    const edit = new Function(`return ${editText}`)();
    for (const [index, [name, count, edits]] of CASES.entries()) {
      const base64 = Buffer.from(bytesOf(count)).toString('base64');
      const text = edits === 'bytes' ? base64 : edit(base64, edits);
      const { handle } = await host.invoke('native_file_create', {
        request: { name: 'piece.bin', mime: 'application/octet-stream', byteLength: count },
      });
      const expected = await host
        .invoke('native_file_write', { request: { handle, offset: 0, dataBase64: text } })
        .then(
          (value) => ({ ok: true, value }),
          (error) => ({ ok: false, error }),
        );
      await host.invoke('native_file_discard', { request: { handle } }).catch(() => {});
      const readGone = await host
        .invoke('native_file_read', { request: { handle, offset: 0, length: 1048576 } })
        .then(
          (value) => ({ ok: true, value }),
          (error) => ({ ok: false, error }),
        );
      assert.equal(page[index].name, name);
      assert.deepEqual(page[index].readGone, readGone, `${name}: a read of a file let go`);
      assert.deepEqual(page[index].written, expected, name);
      if (expected.ok) assert.ok(page[index].readBack.every(Boolean), `${name} read back`);
    }
    // The table holds both kinds, so each road was taken.
    assert.ok(page.some((result) => result.written.ok));
    assert.ok(page.some((result) => result.written.error === 'invalid_base64'));
    assert.ok(page.some((result) => result.written.error === 'invalid_chunk_size'));
  });
});

// What a page script answers in a fresh app: a list, or the test fails with its error.
async function pageResults(t, script, args) {
  const app = await launchApp();
  t.after(() => app.close());
  await app.session.setTimeouts({ script: 300_000 });
  const results = await app.session.executeAsyncScript(script, args);
  assert.ok(Array.isArray(results), results?.error);
  return results;
}

// Rows a select answers, of the given total length, written and then read back by the page:
// text outside ASCII, surrogate pairs and the characters JSON escapes.
const pageSelects = `
const [sizes] = arguments;
const done = arguments[arguments.length - 1];
(async () => {
  const { invoke } = globalThis.__TARNWICK_SHELL__;
  const db = await invoke('plugin:sql|load', { db: 'sqlite:tarnwick-client.db' });
  const row = '笔记 "引号" \\\\ 换行\\n 😀 \\u2028 ' + 'x'.repeat(1000);
  const results = [];
  for (const [name, rows] of sizes) {
    await invoke('plugin:sql|execute', { db, query: "DELETE FROM meta WHERE key LIKE 'rows:%'" });
    for (let index = 0; index < rows; index += 1)
      await invoke('plugin:sql|execute', {
        db,
        query: 'INSERT INTO meta (key, value_json) VALUES ($1, $2)',
        values: ['rows:' + String(index).padStart(6, '0'), row + index],
      });
    const read = await invoke('plugin:sql|select', {
      db,
      query: "SELECT key, value_json AS value FROM meta WHERE key LIKE 'rows:%' ORDER BY key",
    });
    const whole =
      read.length === rows &&
      read.every((entry, index) => entry.key === 'rows:' + String(index).padStart(6, '0') && entry.value === row + index);
    results.push({ name, whole, length: JSON.stringify(read).length });
  }
  return results;
})().then(done, (error) => done({ error: String(error) }));`;

describe('long answers over the page channel', { timeout: 600_000 }, () => {
  test('a select answers its rows whole, short, long and past the buffer kept between calls', async (t) => {
    const sizes = [
      ['one row', 1],
      ['a hundred rows', 100],
      ['five thousand rows', 5000],
      ['a hundred rows after them', 100],
    ];
    const results = await pageResults(t, pageSelects, [sizes]);
    assert.deepEqual(
      results.map(({ name, whole }) => [name, whole]),
      sizes.map(([name]) => [name, true]),
    );
    // The answers span the short reply, the kept buffer and one of their own.
    assert.ok(results[0].length < 65536 && results[1].length > 65536, JSON.stringify(results));
    assert.ok(results[2].length > 4 << 20, JSON.stringify(results));
  });
});

// Command texts of many lengths, up to megabytes, written and read back at once, many in flight:
// each write and each select names its own value, so a text read from the wrong call's memory,
// cut short or reused too soon shows as a wrong row.
const pageLongTexts = `
const [lengths] = arguments;
const done = arguments[arguments.length - 1];
(async () => {
  const { invoke } = globalThis.__TARNWICK_SHELL__;
  const db = await invoke('plugin:sql|load', { db: 'sqlite:tarnwick-client.db' });
  const valueOf = (length, index) => {
    const head = index + ' 笔记 "引号" \\\\ 😀 ';
    return head + 'x'.repeat(Math.max(0, length - head.length));
  };
  const values = lengths.map(valueOf);
  await Promise.all(
    values.map((value, index) =>
      invoke('plugin:sql|execute', {
        db,
        query: 'INSERT INTO meta (key, value_json) VALUES ($1, $2)',
        values: ['text:' + String(index).padStart(6, '0'), value],
      }),
    ),
  );
  const echoed = await Promise.all(
    values.map((value) => invoke('plugin:sql|select', { db, query: 'SELECT $1 AS v', values: [value] })),
  );
  const stored = await invoke('plugin:sql|select', {
    db,
    query: "SELECT value_json AS v FROM meta WHERE key LIKE 'text:%' ORDER BY key",
  });
  return values.map((value, index) => ({
    length: lengths[index],
    echoed: echoed[index].length === 1 && echoed[index][0].v === value,
    stored: stored[index]?.v === value,
  }));
})().then(done, (error) => done({ error: String(error) }));`;

describe('long command texts over the page channel', { timeout: 600_000 }, () => {
  test('arrive whole, around the length that moves them out of the message and far past it', async (t) => {
    // Every length across the move, then texts past the kept files' sizes, each twice so that
    // a file is taken again after a long text.
    const lengths = [
      ...Array.from({ length: 400 }, (_, index) => 2800 + index),
      ...[65_536, 1 << 20, 6 << 20].flatMap((length) => [length, 3100]),
    ];
    const results = await pageResults(t, pageLongTexts, [lengths]);
    assert.deepEqual(
      results.filter((result) => !result.echoed || !result.stored),
      [],
    );
  });
});
