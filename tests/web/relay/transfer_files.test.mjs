import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createCallNative } from '../../../web/src/native/call_native.js';
import { blobTransferSource, createNativeFiles } from '../../../web/src/relay/transfer_files.js';
import { createNativeFilesDouble } from './support/native_files.mjs';

function nativeFiles() {
  const double = createNativeFilesDouble();
  const calls = [];
  const invoke = (command, args) => {
    calls.push(command);
    return double.invoke(command, args);
  };
  return { double, calls, files: createNativeFiles(createCallNative(() => ({ invoke }))) };
}

test('a browser file source: its slices, and the defaults of a nameless file', async () => {
  const source = blobTransferSource(new Blob([new Uint8Array([1, 2, 3, 4])]));
  assert.deepEqual(
    [source.name, source.mime, source.byteLength],
    ['录音', 'application/octet-stream', 4],
  );
  assert.deepEqual(await source.read(1, 3), new Uint8Array([2, 3]));
  const named = blobTransferSource(new File(['x'], 'a.txt', { type: 'text/plain' }));
  assert.deepEqual([named.name, named.mime], ['a.txt', 'text/plain']);
});

test('native bytes go in 1 MiB pieces and read back across pieces', async () => {
  const { double, files } = nativeFiles();
  const bytes = Uint8Array.from({ length: 2_200_000 }, (_, i) => i % 251);
  const { handle } = await double.invoke('native_file_create', {
    request: { name: 'a', mime: 'b', byteLength: bytes.length, purpose: 'chunk' },
  });
  await files.writeNativeBytes(handle, bytes);
  await double.invoke('native_file_finish', { request: { handle } });
  assert.deepEqual(await files.readNativeRange(handle, 0, bytes.length), bytes);
  assert.deepEqual(
    await files.readNativeRange(handle, 1_048_570, 10),
    bytes.subarray(1_048_570, 1_048_580),
  );
  // A file shorter than asked for is a missing chunk, not a short answer.
  await assert.rejects(
    files.readNativeRange(handle, bytes.length - 5, 10),
    (error) => error.code === 'transfer_local_chunk_missing',
  );
  const source = files.nativeTransferSource({
    handle,
    name: 'n',
    mime: 'm',
    byteLength: bytes.length,
    folder: { version: 1 },
  });
  assert.deepEqual(source.folder, { version: 1 });
  assert.deepEqual(await source.read(5, 9), bytes.subarray(5, 9));
});

test('a bridge that takes piece bytes gets each piece as a Uint8Array, never a text', async () => {
  const double = createNativeFilesDouble();
  const sent = [];
  const bridge = {
    takesPieceBytes: true,
    invoke: (command, args) => {
      if (command !== 'native_file_write') return double.invoke(command, args);
      const { dataBase64, ...rest } = args.request;
      sent.push(dataBase64);
      // What the shell then hands the command: the bytes' base64 text.
      const text = Buffer.from(dataBase64).toString('base64');
      return double.invoke(command, { request: { ...rest, dataBase64: text } });
    },
  };
  const files = createNativeFiles(createCallNative(() => bridge));
  const bytes = Uint8Array.from({ length: 2_200_000 }, (_, i) => (i * 7) % 253);
  const { handle } = await double.invoke('native_file_create', {
    request: { name: 'a', mime: 'b', byteLength: bytes.length, purpose: 'chunk' },
  });
  await files.writeNativeBytes(handle, bytes);
  await double.invoke('native_file_finish', { request: { handle } });
  assert.deepEqual(
    sent.map((piece) => [piece instanceof Uint8Array, piece.length]),
    [
      [true, 1_048_576],
      [true, 1_048_576],
      [true, 102_848],
    ],
  );
  assert.deepEqual(await files.readNativeRange(handle, 0, bytes.length), bytes);
});

test('a native download sink finishes, exports and discards in order; an abort discards', async () => {
  const { double, calls, files } = nativeFiles();
  const sink = await files.createNativeDownloadSink({
    byteLength: 6,
    metadata: { name: 'x.bin', mime: 'application/octet-stream' },
  });
  await sink.write(new Uint8Array([1, 2, 3]));
  await sink.write(new Uint8Array([4, 5, 6]));
  assert.equal(await sink.finish(), true);
  assert.deepEqual(calls, [
    'native_file_create',
    'native_file_write',
    'native_file_write',
    'native_file_finish',
    'native_file_export',
    'native_file_discard',
  ]);
  assert.equal(double.files.size, 0);
  const aborted = await files.createNativeDownloadSink({
    byteLength: 6,
    metadata: { name: 'y', mime: 'z' },
  });
  await aborted.abort();
  assert.equal(double.files.size, 0);
});

// Decodes as the engine's Uint8Array.prototype.setFromBase64 does: whole groups of four
// characters while they fit into the array; answers how much it read and wrote.
function setFromBase64Shim(text) {
  const fits = Math.min(Math.floor(text.length / 4), Math.floor(this.length / 3));
  let read = 0;
  let written = 0;
  for (let group = 0; group < Math.ceil(text.length / 4); group += 1) {
    const bytes = Buffer.from(text.slice(group * 4, group * 4 + 4), 'base64');
    if (written + bytes.length > this.length || (group >= fits && bytes.length === 3)) break;
    this.set(bytes, written);
    written += bytes.length;
    read = Math.min(text.length, group * 4 + 4);
  }
  return { read, written };
}

test('a native range read into a given array fills it in place; answers of another length fail', async (t) => {
  const decoders = [
    ['the page decoding a copy', null],
    ["the engine's in-place decoder", setFromBase64Shim],
  ];
  for (const [what, shim] of decoders) {
    await t.test(what, async () => {
      const had = Object.getOwnPropertyDescriptor(Uint8Array.prototype, 'setFromBase64');
      if (shim) Uint8Array.prototype.setFromBase64 = shim;
      try {
        const double = createNativeFilesDouble();
        let answer = (text) => text;
        const invoke = async (command, args) => {
          const result = await double.invoke(command, args);
          return command === 'native_file_read'
            ? { ...result, dataBase64: answer(result.dataBase64) }
            : result;
        };
        const files = createNativeFiles(createCallNative(() => ({ invoke })));
        const bytes = Uint8Array.from({ length: 2_100_000 }, (_, i) => (i * 7) % 253);
        const { handle } = await double.invoke('native_file_create', {
          request: { name: 'a', mime: 'b', byteLength: bytes.length, purpose: 'chunk' },
        });
        await files.writeNativeBytes(handle, bytes);
        await double.invoke('native_file_finish', { request: { handle } });

        const into = new Uint8Array(bytes.length + 9);
        const read = await files.readNativeRange(handle, 3, bytes.length - 3, into);
        assert.equal(read.buffer, into.buffer, 'the bytes are a view of the given array');
        assert.deepEqual(read, bytes.subarray(3));
        const small = new Uint8Array(4);
        const fresh = await files.readNativeRange(handle, 0, 8, small);
        assert.notEqual(fresh.buffer, small.buffer, 'an array too small is not used');
        assert.deepEqual(fresh, bytes.subarray(0, 8));

        const reencoded = (change) => (text) => change(Buffer.from(text, 'base64')).toString('base64');
        const longer = reencoded((piece) => Buffer.concat([piece, Buffer.alloc(3)]));
        const shorter = reencoded((piece) => piece.subarray(0, -1));
        for (const wrong of [longer, shorter]) {
          answer = wrong;
          await assert.rejects(
            files.readNativeRange(handle, 0, 1_048_576, into),
            (error) => error.code === 'transfer_local_chunk_missing',
          );
        }
      } finally {
        if (had) Object.defineProperty(Uint8Array.prototype, 'setFromBase64', had);
        else delete Uint8Array.prototype.setFromBase64;
      }
    });
  }
});
