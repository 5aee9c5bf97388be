// Page work per keystroke in a 1 MB note against a 10 KB note in the desktop app's own web view:
// from the input event reaching the page to the end of its handlers (a capturing listener on the
// window starts the clock, a bubbling one stops it), with real key presses through the X server.
// Both notes live in one app; each round types a run of keys into one note, then into the other
// (the order alternates between rounds), and pauses past the save delay after each run, so the
// saves fall between keys. The page's clock counts whole milliseconds, so a keystroke reads 0 or 1
// ms; the mean of many is still the true time (the clock's ticks fall at random within a key), a
// median is not. Reported are the means, the longest keystroke in the large note, and min and
// median of the paired ratios of the rounds' means.
// Goal: within 2 x; no keystroke over 50 ms in the 1 MB note.
//
//   TARNWICK_BUILD_DIR=build/test xvfb-run -a -s "-screen 0 1600x1200x24" \
//     node bench/editor/desktop_keystroke_bench.mjs [rounds=10] [keys per run=20]
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { setTimeout as delay } from 'node:timers/promises';
import { promisify } from 'node:util';

import { makeDataHome } from '../../tests/e2e/desktop/support/app.mjs';
import { pointerClick } from '../../tests/e2e/desktop/support/page_input.mjs';
import {
  launchAppIn,
  newNote,
  reloadPage,
  saveNotes,
} from '../../tests/e2e/desktop/support/sync_device.mjs';
import { waitFor } from '../../tests/e2e/desktop/support/webdriver.mjs';
import { focusAppWindow } from '../../tests/e2e/desktop/support/window_closer.mjs';
import { installKeystrokeProbe, noteBody } from '../support/keystroke_page.mjs';
import { pairedRatios } from '../support/process_cpu.mjs';

const run = promisify(execFile);
const rounds = Number(process.argv[2] ?? 10);
const keysPerRun = Number(process.argv[3] ?? 20);
const GOAL = 2;
const mean = (values) => values.reduce((sum, value) => sum + value, 0) / values.length;

const notes = { small: 'keys-small', large: 'keys-large' };

async function openNote(session, id) {
  const card = `.note-card[data-note-id="${id}"]`;
  await pointerClick(session, card);
  await waitFor(
    () =>
      session.executeScript(
        'return document.querySelector(arguments[0])?.getAttribute("aria-current") === "true";',
        [card],
      ),
    { what: `note ${id} open` },
  );
  // The caret in the middle of the note, the editor focused.
  return session.executeScript(
    `const editor = document.getElementById('editor');
     editor.focus();
     editor.selectionStart = editor.selectionEnd = editor.value.length >> 1;
     return editor.value.length;`,
  );
}

const data = await makeDataHome();
const app = await launchAppIn(data.home);
try {
  const { session } = app;
  const time = Date.now();
  await saveNotes(session, [
    newNote(notes.small, noteBody(10_000), time),
    newNote(notes.large, noteBody(1_000_000), time + 1),
  ]);
  await reloadPage(session);
  await waitFor(
    () => session.executeScript('return document.querySelectorAll(".note-row").length === 2'),
    { what: 'both notes listed', timeoutMs: 60_000 },
  );
  // Without a sync configuration the page opens its settings first.
  const settingsHidden = "return document.getElementById('settings-overlay').hidden";
  await waitFor(async () => !(await session.executeScript(settingsHidden)), {
    what: 'the settings',
  });
  await pointerClick(session, '#close-settings');
  await waitFor(() => session.executeScript(settingsHidden), { what: 'the settings to close' });
  await session.executeScript(`(${installKeystrokeProbe})()`);
  await focusAppWindow();

  const times = { small: [], large: [] };
  const roundMeans = { small: [], large: [] };
  const lengths = {};
  for (let round = 0; round < rounds; round += 1) {
    const order = round % 2 === 0 ? ['small', 'large'] : ['large', 'small'];
    for (const name of order) {
      const length = await openNote(session, notes[name]);
      lengths[name] ??= length;
      const keys = [];
      for (let key = 0; key < keysPerRun; key += 1) {
        const before = await session.executeScript('return globalThis.__keystrokeTimes.length');
        await run('xdotool', ['key', 'a']);
        const value = await waitFor(
          () =>
            session.executeScript(
              'const t = globalThis.__keystrokeTimes; return t.length > arguments[0] ? { value: t.at(-1) } : null;',
              [before],
            ),
          { what: 'the keystroke', intervalMs: 5 },
        );
        keys.push(value.value);
      }
      times[name].push(...keys);
      roundMeans[name].push(mean(keys));
      // Past the 260 ms save delay: the save runs between runs of keys.
      await delay(400);
    }
    console.log(
      `round ${round + 1}: 10 KB ${roundMeans.small.at(-1).toFixed(2)} ms, ` +
        `1 MB ${roundMeans.large.at(-1).toFixed(2)} ms`,
    );
  }
  for (const name of Object.keys(notes)) {
    const length = await openNote(session, notes[name]);
    if (length !== lengths[name] + rounds * keysPerRun) {
      throw new Error(`${name}: not every key arrived (${length - lengths[name]})`);
    }
  }
  const ratios = roundMeans.large.map(
    (value, index) => value / Math.max(roundMeans.small[index], 0.01),
  );
  const { min, median } = pairedRatios(ratios);
  const longest = Math.max(...times.large);
  const load = readFileSync('/proc/loadavg', 'utf8');
  console.log(
    `page work per keystroke in the web view: 10 KB note ${mean(times.small).toFixed(2)} ms, ` +
      `1 MB note ${mean(times.large).toFixed(2)} ms (means of ${rounds * keysPerRun}); ` +
      `longest in the 1 MB note ${longest.toFixed(2)} ms (goal under 50 ms); load average ${load.split(' ').slice(0, 3).join(' ')}`,
  );
  console.log(
    `paired ratio 1 MB / 10 KB: min ${min.toFixed(2)} x, median ${median.toFixed(2)} x (goal within ${GOAL} x)`,
  );
  console.log(median <= GOAL && longest <= 50 ? 'goal met' : 'goal missed');
} finally {
  await app.stop();
  await data.remove();
}
