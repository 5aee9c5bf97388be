// node bench/relay/native_reconciler_bench.mjs [MiB] [records]
//
// Two costs of the native reconcilers over the core host and the loopback relay:
// 1. prepare of a MiB-sized native download (default 256) against the sum of its parts done bare
//    in the same run: the same native_file_read pieces of the chunk files, the same Web Crypto
//    openings and the same native_file_write pieces into a fresh file. Goal: within 1.3 x.
// 2. an idle synchronize of both reconcilers over `records` finished records (default 100; their
//    native records acknowledged) against the two native lists and the listTransfers it needs.
//    It must write nothing. Goal: within 1.5 x.
// Where the native workers are not built, the queue records are moved by the test stand-in.

import { createNativeDownloadReconciler } from '../../web/src/relay/native_download_reconciler.js';
import { createNativeUploadReconciler } from '../../web/src/relay/native_upload_reconciler.js';
import { openTransferChunk, sha256Hex } from '../../web/src/relay/relay_envelope.js';
import { createNativeFiles, NATIVE_PIECE_BYTES } from '../../web/src/relay/transfer_files.js';
import { bytesToBase64 } from '../../web/src/vault/base64.js';
import {
  finishNativeTransfer,
  openNativeRelay,
  relayFileRecord,
  stageNativeFile,
} from '../../tests/web/relay/support/native_relay.mjs';
import { KEY, patternBytes, startRelay } from '../../tests/web/relay/support/relay_fixture.mjs';

const mib = Number(process.argv[2] ?? 256);
const recordCount = Number(process.argv[3] ?? 100);

const relay = await startRelay();
const { config } = relay;
const native = await openNativeRelay();
const files = createNativeFiles(native.call);
const downloads = createNativeDownloadReconciler({ store: native.store, call: native.call });
const uploads = createNativeUploadReconciler({ store: native.store, call: native.call });
const results = [];

// The host's call record, the page's command log and the relay's request log keep every body;
// over hundreds of MiB they would fill the heap and the collector would bill the measured side.
function forgetLogs() {
  native.host.calls.length = 0;
  native.sent.length = 0;
  relay.server.log.length = 0;
}

async function timed(run) {
  const start = performance.now();
  await run();
  return performance.now() - start;
}

try {
  // 1. prepare, in the order bare, prepare, prepare, bare (each on its own download of the same
  //    bytes), keeping the better of each side: the load of a shared machine drifts.
  const bytes = patternBytes(mib * 1024 * 1024, 41);
  const held = [];
  for (let i = 0; i < 4; i += 1) {
    const record = await relayFileRecord(native, config, bytes);
    await downloads.enqueue(record.id, config);
    await finishNativeTransfer(native, 'download', record.id, { config });
    await downloads.synchronize(config);
    held.push(await native.store.getTransfer(record.id));
    forgetLogs();
  }
  const bare = (record) =>
    timed(async () => {
      forgetLogs();
      const output = await native.call('native_file_create', {
        name: 'bare.bin',
        mime: 'application/octet-stream',
        byteLength: record.byteLength,
        purpose: 'download',
      });
      let offset = 0;
      for (const chunk of record.downloadChunks) {
        const ciphertext = await files.readNativeRange(chunk.handle, 0, chunk.byteLength);
        await sha256Hex(ciphertext);
        const plain = await openTransferChunk(ciphertext, record, KEY, chunk.index);
        for (let position = 0; position < plain.length; position += NATIVE_PIECE_BYTES) {
          await native.call('native_file_write', {
            handle: output.handle,
            offset: offset + position,
            dataBase64: bytesToBase64(plain.subarray(position, position + NATIVE_PIECE_BYTES)),
          });
        }
        offset += plain.length;
      }
      await native.call('native_file_finish', { handle: output.handle });
      await native.call('native_file_discard', { handle: output.handle });
    });
  const prepared = (record) =>
    timed(() => downloads.prepare(record.id, config)).finally(forgetLogs);
  const bareMs = [await bare(held[0])];
  const prepareMs = [await prepared(held[1]), await prepared(held[2])];
  bareMs.push(await bare(held[3]));
  console.log(
    `prepare rounds ${prepareMs.map(Math.round).join(', ')} ms; bare ${bareMs.map(Math.round).join(', ')} ms`,
  );
  results.push(['prepare', mib, Math.min(...prepareMs), Math.min(...bareMs), 1.3]);

  // 2. idle synchronize over finished records
  // Each finished as the dialog finishes it, so the queues never hold 100 unacknowledged.
  for (let i = 0; i < recordCount; i += 1) {
    const staged = await stageNativeFile(native, config, patternBytes(2000, 100 + i));
    await uploads.enqueue(staged.id, config);
    await finishNativeTransfer(native, 'upload', staged.id, { config });
    await uploads.synchronize(config);
    const fetched = await relayFileRecord(native, config, patternBytes(3000, 500 + i));
    await downloads.enqueue(fetched.id, config);
    await finishNativeTransfer(native, 'download', fetched.id, { config });
    await downloads.synchronize(config);
    const ready = await downloads.prepare(fetched.id, config);
    await native.call('native_file_discard', { handle: ready.downloadOutputHandle });
    await native.store.patchTransfer(fetched.id, {
      downloadState: 'saved',
      downloadOutputHandle: null,
    });
  }
  forgetLogs();
  let best = { sync: Infinity, bare: Infinity };
  let sqlWrites = 0;
  for (let round = 0; round < 5; round += 1) {
    const bare = await timed(async () => {
      await native.call('native_upload_list');
      await native.call('native_download_list');
      await native.store.listTransfers();
    });
    const before = native.sent.length;
    const hostCalls = native.host.calls.length;
    const sync = await timed(async () => {
      await uploads.synchronize(config);
      await downloads.synchronize(config);
    });
    best = { sync: Math.min(best.sync, sync), bare: Math.min(best.bare, bare) };
    sqlWrites += native.host.calls
      .slice(hostCalls)
      .filter(({ command }) => command === 'plugin:sql|execute').length;
    const commands = native.sent.slice(before).map(([command]) => command);
    if (
      commands.some(
        (command) => command !== 'native_upload_list' && command !== 'native_download_list',
      )
    ) {
      throw new Error(`an idle synchronize sent ${commands.join(', ')}`);
    }
  }
  console.log(`idle synchronize: ${sqlWrites} SQL writes over 5 rounds (must be 0)`);
  results.push(['idle synchronize', recordCount, best.sync, best.bare, 1.5]);
  if (sqlWrites !== 0) results.push(['idle writes', sqlWrites, 1, 0, 0]);
} finally {
  await native.close();
  await relay.server.close();
}

let met = true;
for (const [name, size, measured, bare, goal] of results) {
  const ratio = bare === 0 ? Infinity : measured / bare;
  const ok = ratio <= goal;
  met &&= ok;
  console.log(
    `${name} (${size}): ${measured.toFixed(0)} ms against ${bare.toFixed(0)} ms bare, ratio ${ratio.toFixed(2)} (goal ${goal} x)`,
  );
}
console.log(met ? 'goal met' : 'goal missed');
