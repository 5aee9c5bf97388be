// node bench/recordings/dedup_token_browser_bench.mjs [MiB] [rounds]
//
// In Chromium: the deduplication token over a 1 GiB recording held in IndexedDB (the browser
// recording store, 1 MiB pieces, read back through its source) against the same reads plus the
// bare Web Crypto hashing of each 8 MiB slice; rounds alternate, min and median of the paired
// ratios. The heap the token holds is sampled after a collection at every slice of an untimed run.
// Goals: within 1.2 x, and at most one slice held.

import { launchChromium } from '../../tests/e2e/browser/support/chromium.mjs';
import { sourceDir, startStaticServer } from '../../tests/e2e/browser/support/static_server.mjs';

const mib = Number(process.argv[2] ?? 1024);
const rounds = Number(process.argv[3] ?? 4);
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const SLICE = 8_388_608;

const site = await startStaticServer(sourceDir, { pages: { '/': '<!doctype html><body></body>' } });
const browser = await launchChromium({
  args: ['--enable-precise-memory-info', '--js-flags=--expose-gc'],
});
try {
  const page = await browser.context.newPage();
  await page.goto(`${site.origin}/`);
  const result = await page.evaluate(
    async ({ mib, rounds, key, slice }) => {
      const { webRecordingStore: store } = await import('/recordings/web_recording_store.js');
      const { computeRecordingDedupToken } = await import('/recordings/dedup_token.js');
      const recordingId = crypto.randomUUID();
      const record = {
        recordingId,
        status: 'completed',
        startedAt: 1,
        endedAt: 2,
        durationMs: 1,
        byteLength: mib * 1048576,
        mime: 'audio/webm',
        name: 'bench.webm',
      };
      await store.put(record);
      const piece = new Uint8Array(1048576);
      for (let i = 0; i < mib; i += 1) {
        crypto.getRandomValues(piece.subarray(0, 65536));
        await store.append(recordingId, i, new Blob([piece]));
      }
      const source = await store.source(record);
      const heap = () => performance.memory.usedJSHeapSize;
      const samples = { token: [] };
      const bare = async () => {
        const leaves = [];
        for (let start = 0; start < source.byteLength; start += slice) {
          const bytes = await source.read(start, Math.min(start + slice, source.byteLength));
          const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
          leaves.push(Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join(''));
        }
        return leaves;
      };
      const token = () => computeRecordingDedupToken({ source, vaultKey: key });
      const time = async (run) => {
        const start = performance.now();
        await run();
        return performance.now() - start;
      };
      const pairs = [];
      for (let round = 0; round < rounds; round += 1) {
        const first = round % 2 === 0 ? token : bare;
        const second = round % 2 === 0 ? bare : token;
        const a = await time(first);
        const b = await time(second);
        pairs.push(round % 2 === 0 ? { token: a, bare: b } : { token: b, bare: a });
      }
      // What the token holds: the heap after a collection at every slice, untimed.
      await computeRecordingDedupToken({
        source,
        vaultKey: key,
        onProgress: () => {
          globalThis.gc();
          samples.token.push(heap());
        },
      });
      await store.discard(recordingId);
      return { pairs, before: Math.min(...samples.token), tokenPeak: Math.max(...samples.token) };
    },
    { mib, rounds, key: KEY, slice: SLICE },
  );
  const ratios = result.pairs.map(({ token, bare }) => token / bare).sort((a, b) => a - b);
  for (const { token, bare } of result.pairs) {
    console.log(
      `token ${token.toFixed(0)} ms, bare ${bare.toFixed(0)} ms = ${(token / bare).toFixed(3)} x`,
    );
  }
  const median = ratios[Math.floor(ratios.length / 2)];
  const growth = result.tokenPeak - result.before;
  console.log(
    `${mib} MiB: min ${ratios[0].toFixed(3)} x, median ${median.toFixed(3)} x (goal 1.2 x)`,
  );
  console.log(
    `heap after a collection at each slice: spread ${(growth / 1048576).toFixed(2)} MiB from first to last slice (goal at most one slice, 8 MiB)`,
  );
  console.log(median <= 1.2 && growth <= SLICE ? 'goal met' : 'goal missed');
} finally {
  await browser.close();
  await site.close();
}
