// Page work per keystroke in a 1 MB note against a 10 KB note, browser edition in Chromium: from
// the input event reaching the page to the end of its handlers (a capturing listener on the
// window starts the clock, a bubbling one stops it), with real key presses through the browser.
// The two sizes live on two origins and their keystrokes alternate; reported are the medians,
// the longest keystroke in the large note, and min and median of the paired ratios. The typing
// pauses past the save delay every few keys, so the saves of both notes fall between keys too.
// Goal: within 2 x; no keystroke over 50 ms in the 1 MB note.
//
//   node bench/editor/keystroke_bench.mjs [keystrokes=60]
import { startNotesFixture, noteRecord } from '../../tests/e2e/browser/fixtures/notes_page.mjs';
import { installKeystrokeProbe, noteBody } from '../support/keystroke_page.mjs';
import { pairedRatios } from '../support/process_cpu.mjs';

const KEYSTROKES = Number(process.argv[2] ?? 60);
const GOAL = 2;

async function open(fixture, bytes, host) {
  const page = await fixture.openPage({ host, notes: [noteRecord('typed', { body: noteBody(bytes) })] });
  await page.evaluate(installKeystrokeProbe);
  await page.locator('.note-row').first().click();
  await page.click('#edit-mode').catch(() => {});
  await page.evaluate(() => {
    const editor = document.getElementById('editor');
    editor.focus();
    // The caret in the middle of the note.
    editor.selectionStart = editor.selectionEnd = editor.value.length >> 1;
  });
  return { page };
}

const fixture = await startNotesFixture();
try {
  const opened = {
    small: await open(fixture, 10_000, '127.0.0.1'),
    large: await open(fixture, 1_000_000, 'localhost'),
  };
  const lengths = {};
  for (const [name, { page }] of Object.entries(opened))
    lengths[name] = await page.evaluate(() => document.getElementById('editor').value.length);
  const times = { small: [], large: [] };
  for (let index = 0; index < KEYSTROKES; index += 1) {
    const order = index % 2 === 0 ? ['small', 'large'] : ['large', 'small'];
    for (const name of order) {
      const { page } = opened[name];
      await page.bringToFront();
      await page.keyboard.press('KeyA');
      times[name].push(await page.evaluate(() => globalThis.__keystrokeTimes.at(-1)));
    }
    // A pause past the 260 ms save delay now and then: the saves run between keys.
    if (index % 10 === 9) await new Promise((resolve) => setTimeout(resolve, 400));
  }
  for (const [name, { page }] of Object.entries(opened)) {
    const length = await page.evaluate(() => document.getElementById('editor').value.length);
    if (length !== lengths[name] + KEYSTROKES) throw new Error(`${name}: not every key arrived`);
  }
  const ratios = times.large.map((value, index) => value / Math.max(times.small[index], 0.01));
  const { min, median } = pairedRatios(ratios);
  const mid = (values) => pairedRatios(values).median;
  console.log(
    `page work per keystroke: 10 KB note ${mid(times.small).toFixed(2)} ms, 1 MB note ` +
      `${mid(times.large).toFixed(2)} ms (medians of ${KEYSTROKES}); longest in the 1 MB note ` +
      `${Math.max(...times.large).toFixed(2)} ms (goal under 50 ms)`,
  );
  console.log(
    `paired ratio 1 MB / 10 KB: min ${min.toFixed(2)} x, median ${median.toFixed(2)} x (goal within ${GOAL} x)`,
  );
  console.log(median <= GOAL && Math.max(...times.large) <= 50 ? 'goal met' : 'goal missed');
} finally {
  await fixture.close();
}
