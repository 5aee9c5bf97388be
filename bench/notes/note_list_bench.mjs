// The note list with 10,000 notes against the same with 100, in one run: start-up to the list
// drawn, and one search keystroke to the filtered list drawn. Goals: start-up within 2 x, search
// within 3 x (the list draws 80 rows whatever the count; what grows is the filter).
//
//   node bench/notes/note_list_bench.mjs [small=100] [large=10000]
//
// Chromium over the notes test page (tests/e2e/browser/fixtures) with the browser store. The two
// sizes live on two origins (127.0.0.1 and localhost, a database each) and their rounds
// alternate, so that a change of machine load falls on both. Start-up is timed from the first
// store access to the first rows drawn (laid out); the time until every note is read is shown
// beside it.

import { startNotesFixture } from '../../tests/e2e/browser/fixtures/notes_page.mjs';

const STARTS = 7;
const KEYSTROKES = 31;
const WORDS = [
  '今天',
  '读书',
  '出行',
  '会议',
  '计划',
  '灵感',
  '晚饭',
  '周末',
  '天气',
  '想法',
  'project',
  'Tarnwick',
  '记录',
  '散步',
];

/** 60 to 460 words (about 750 characters on average); one note in ten mentions 旅行. */
function bodyOf(index) {
  let seed = index * 2654435761;
  const next = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed;
  };
  const words = Array.from({ length: 60 + (next() % 400) }, () => WORDS[next() % WORDS.length]);
  const travel = index % 10 === 0 ? '\n去海边旅行的清单' : '';
  return `第 ${index} 篇 ${WORDS[index % WORDS.length]}\n${words.join(next() % 3 === 0 ? '，' : '')}${travel}`;
}

function notes(count) {
  const base = 1_700_000_000_000;
  return Array.from({ length: count }, (_, index) => ({
    id: `bench-${String(index).padStart(6, '0')}`,
    body: bodyOf(index),
    createdAt: base + index,
    updatedAt: base + index * 1000,
    deletedAt: null,
    pinned: index % 97 === 0,
    serverRevision: 0,
    syncedBody: null,
  }));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function openSeeded(fixture, count, host) {
  const page = await fixture.openPage({
    host,
    beforeStart: (opened) =>
      opened.evaluate((seeded) => globalThis.notesFixture.seedMany(seeded), notes(count)),
  });
  return { page, count, starts: [], reads: [], keystrokes: [] };
}

async function timeStart(run) {
  const { page } = run;
  await page.reload();
  await page.waitForFunction(() => globalThis.notesFixture !== undefined);
  const timing = await page.evaluate(async () => {
    const started = performance.now();
    await globalThis.notesFixture.start();
    const mark = (name) => performance.getEntriesByName(name)[0].startTime - started;
    return {
      firstScreen: mark('first-screen'),
      read: mark('notes-read'),
      rows: document.querySelectorAll('.note-row').length,
    };
  });
  if (timing.rows !== Math.min(80, run.count)) throw new Error(`${run.count} notes drew ${timing.rows} rows`);
  run.starts.push(timing.firstScreen);
  run.reads.push(timing.read);
}

// One keystroke: the first character typed into the empty field, which makes the filter read
// every body. The two characters alternate, so no round finds the previous round's answer; both
// stand in every note, so each size draws its first 80 rows.
const KEYS = ['第', '篇'];

async function timeKeystroke(run, round) {
  run.keystrokes.push(
    await run.page.evaluate(
      async (key) => {
        const search = document.getElementById('search');
        const list = document.getElementById('notes-list');
        search.value = '';
        search.dispatchEvent(new Event('input', { bubbles: true }));
        await new Promise((resolve) => requestAnimationFrame(resolve));
        const started = performance.now();
        search.value = key;
        search.dispatchEvent(new Event('input', { bubbles: true }));
        list.getBoundingClientRect();
        return performance.now() - started;
      },
      KEYS[round % KEYS.length],
    ),
  );
}

const small = Number(process.argv[2] ?? 100);
const large = Number(process.argv[3] ?? 10000);
const fixture = await startNotesFixture();
try {
  const runs = [await openSeeded(fixture, small, '127.0.0.1'), await openSeeded(fixture, large, 'localhost')];
  for (let round = 0; round < STARTS; round += 1) for (const run of runs) await timeStart(run);
  for (let round = 0; round < KEYSTROKES; round += 1) for (const run of runs) await timeKeystroke(run, round);

  const [few, many] = runs.map((run) => ({
    count: run.count,
    startup: median(run.starts),
    read: median(run.reads),
    search: median(run.keystrokes),
  }));
  for (const result of [few, many]) {
    console.log(
      `${String(result.count).padStart(6)} notes: start-up to the first rows drawn ${result.startup.toFixed(1)} ms ` +
        `(every note read ${result.read.toFixed(1)} ms), ` +
        `search keystroke to list drawn ${result.search.toFixed(2)} ms`,
    );
  }
  // Rounds alternate, so the two sizes of one round form a pair.
  const paired = (key) => runs[1][key].map((value, index) => value / runs[0][key][index]);
  const startRatios = paired('starts');
  const searchRatios = paired('keystrokes');
  const startup = { min: Math.min(...startRatios), median: median(startRatios) };
  const search = { min: Math.min(...searchRatios), median: median(searchRatios) };
  console.log(
    `start-up paired ratio min ${startup.min.toFixed(2)}, median ${startup.median.toFixed(2)} (goal <= 2.00)`,
  );
  console.log(
    `search paired ratio min ${search.min.toFixed(2)}, median ${search.median.toFixed(2)} (goal <= 3.00)`,
  );
  console.log(startup.median <= 2 && search.median <= 3 ? 'goal met' : 'goal missed');
} finally {
  await fixture.close();
}
