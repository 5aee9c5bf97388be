// node bench/relay/staging_bench.mjs [MiB ...]
//
// Staging a file over the native core host (the SQL plugin, and the file cache commands, or
// their in-memory double while the host lacks them) against the sum of its parts done bare in
// the same run: the sealing loop alone, and the same native writes in 1 MiB base64 pieces.
// Also the heap growth of staging, which should stay within about three chunks. Goal: within
// 1.3 x. Run with --expose-gc for the heap figure.

import { createCallNative } from '../../web/src/native/call_native.js';
import { sealTransferChunk } from '../../web/src/relay/relay_envelope.js';
import { RELAY_CHUNK_SIZE } from '../../web/src/relay/relay_shape.js';
import { stageTransfer } from '../../web/src/relay/staging.js';
import { createNativeFiles } from '../../web/src/relay/transfer_files.js';
import { openSqlTransferStore } from '../../tests/web/relay/support/sql_transfer_store.mjs';

const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const sizes = process.argv.slice(2).map(Number);

async function bench(mib) {
  const subject = await openSqlTransferStore();
  try {
    const byteLength = mib * 1024 * 1024;
    const piece = new Uint8Array(RELAY_CHUNK_SIZE);
    for (let i = 0; i < piece.length; i += 65536)
      crypto.getRandomValues(piece.subarray(i, i + 65536));
    // The source hands out views of one buffer, so the source itself adds nothing to the heap.
    const source = {
      name: 'bench.bin',
      mime: 'application/octet-stream',
      byteLength,
      read: async (start, end) => piece.slice(0, end - start),
    };
    const shape = {
      id: crypto.randomUUID(),
      kind: 'transfer',
      byteLength,
      chunkSize: RELAY_CHUNK_SIZE,
      chunkCount: Math.ceil(byteLength / RELAY_CHUNK_SIZE),
    };
    globalThis.gc?.();
    const heapBefore = process.memoryUsage().heapUsed + process.memoryUsage().arrayBuffers;
    let heapPeak = 0;
    const start = performance.now();
    await stageTransfer({
      source,
      vaultKey: KEY,
      store: subject.store,
      onProgress: () => {
        const { heapUsed, arrayBuffers } = process.memoryUsage();
        heapPeak = Math.max(heapPeak, heapUsed + arrayBuffers - heapBefore);
      },
    });
    const stagingMs = performance.now() - start;

    const files = createNativeFiles(createCallNative(() => ({ invoke: subject.channel.invoke })));
    let sealMs = 0;
    let writeMs = 0;
    for (let index = 0; index < shape.chunkCount; index += 1) {
      const plain = await source.read(
        index * RELAY_CHUNK_SIZE,
        Math.min((index + 1) * RELAY_CHUNK_SIZE, byteLength),
      );
      let t = performance.now();
      const envelope = await sealTransferChunk(plain, shape, KEY, index);
      sealMs += performance.now() - t;
      t = performance.now();
      const { handle } = await subject.channel.invoke('native_file_create', {
        request: {
          name: 'bare.twt',
          mime: 'application/octet-stream',
          byteLength: envelope.length,
          purpose: 'chunk',
        },
      });
      await files.writeNativeBytes(handle, envelope);
      writeMs += performance.now() - t;
    }
    const bare = sealMs + writeMs;
    console.log(
      `staging ${mib} MiB (${subject.channel.real ? 'native file commands' : 'file command double'}): ` +
        `${stagingMs.toFixed(0)} ms, bare parts ${bare.toFixed(0)} ms (sealing ${sealMs.toFixed(0)}, writes ${writeMs.toFixed(0)}), ` +
        `ratio ${(stagingMs / bare).toFixed(2)}; heap growth ` +
        // The double keeps its files in this process, so only the real commands show staging's own.
        (subject.channel.real
          ? `${(heapPeak / RELAY_CHUNK_SIZE).toFixed(1)} chunks`
          : 'not measured over the double') +
        (stagingMs / bare <= 1.3 && (!subject.channel.real || heapPeak <= 3 * RELAY_CHUNK_SIZE)
          ? ': goal met'
          : ': goal missed'),
    );
  } finally {
    await subject.close();
  }
}

for (const mib of sizes.length > 0 ? sizes : [64, 256]) await bench(mib);
