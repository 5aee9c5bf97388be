// xvfb-run -a node bench/pairing/run_qr_scan_bench.mjs [chromium|shell|both] [runs]
// jsQR (the page's own reader chunk) on a 960 × 540 camera frame holding a pairing QR code,
// in Chromium over the built page and in the desktop shell (a test build, TARNWICK_BUILD_DIR).
// Goal: a read (the median run) within a third of the 250 ms scan interval (83 ms).
import { readdir } from 'node:fs/promises';

import { launchChromium } from '../../tests/e2e/browser/support/chromium.mjs';
import { qrY4m } from '../../tests/e2e/browser/support/qr_images.mjs';
import { distDir, startStaticServer } from '../../tests/e2e/browser/support/static_server.mjs';

const WIDTH = 960;
const HEIGHT = 540;
const where = process.argv[2] ?? 'both';
const runs = Number(process.argv[3] ?? 40);

/** The frame as RGBA bytes in base64: the QR of a link, as the fake camera shows it. */
function frame() {
  const video = qrY4m(
    'https://sync.tarnwick.example/#pair=TWC1-43N8-V157-XB0C-PMXJ-9AW0-4E9N-AC',
    WIDTH,
    HEIGHT,
  );
  const luma = video.subarray(video.indexOf('FRAME\n') + 6);
  const rgba = Buffer.alloc(WIDTH * HEIGHT * 4);
  for (let index = 0; index < WIDTH * HEIGHT; index += 1) {
    rgba.fill(luma[index], index * 4, index * 4 + 3);
    rgba[index * 4 + 3] = 255;
  }
  return rgba.toString('base64');
}

// Runs in the page: imports the reader chunk, then times `runs` reads of the frame.
const pageScript = `
  const [chunk, pixels, width, height, runs, done] = arguments;
  (async () => {
    const { readQr } = await import(chunk);
    const bytes = Uint8ClampedArray.from(atob(pixels), (c) => c.charCodeAt(0));
    const image = new ImageData(bytes, width, height);
    const found = readQr(image);
    const times = [];
    for (let run = 0; run < runs; run += 1) {
      const start = performance.now();
      readQr(image);
      times.push(performance.now() - start);
    }
    times.sort((a, b) => a - b);
    return { found, median: times[runs >> 1], p95: times[Math.floor(runs * 0.95)], max: times[runs - 1] };
  })().then(done, (error) => done({ error: String(error) }));`;

async function readerChunk() {
  const name = (await readdir(`${distDir}assets`)).find((file) =>
    /^qr_reader-.*\.release\.js$/.test(file),
  );
  if (!name) throw new Error('web/dist has no reader chunk: build the web project first');
  return `/assets/${name}`;
}

function report(label, result) {
  if (result.error) throw new Error(`${label}: ${result.error}`);
  console.log(
    `${label}: jsQR on ${WIDTH} x ${HEIGHT}, ${runs} runs: median ${result.median.toFixed(1)} ms ` +
      `(goal <= 83.3 ms), 95th percentile ${result.p95.toFixed(1)} ms, slowest ${result.max.toFixed(1)} ms; ` +
      `code ${result.found ? 'found' : 'NOT found'}: ` +
      (result.found && result.median <= 250 / 3 ? 'goal met' : 'goal missed'),
  );
}

const chunk = await readerChunk();
const pixels = frame();

if (where !== 'shell') {
  const pages = await startStaticServer();
  const browser = await launchChromium();
  try {
    const page = await browser.context.newPage();
    await page.goto(`${pages.origin}/`);
    const result = await page.evaluate(
      ([source, args]) => new Promise((resolve) => new Function(source)(...args, resolve)),
      [pageScript, [chunk, pixels, WIDTH, HEIGHT, runs]],
    );
    report('Chromium', result);
  } finally {
    await browser.close();
    await pages.close();
  }
}

if (where !== 'chromium') {
  const { launchApp } = await import('../../tests/e2e/desktop/support/app.mjs');
  const app = await launchApp();
  try {
    await app.session.setTimeouts({ script: 120_000 });
    report(
      'desktop shell',
      await app.session.executeAsyncScript(pageScript, [chunk, pixels, WIDTH, HEIGHT, runs]),
    );
  } finally {
    await app.close();
  }
}
