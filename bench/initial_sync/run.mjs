// Initial sync of many small notes through the desktop app to the loopback server, against the
// sum of its parts done bare in the same run:
//   - the same sealed batches (the app's own request bodies, as the server logged them) posted in
//     order by a bare Node client to a fresh server;
//   - one native compare-and-swap commit per note in a loop (initial_sync_commit_bench).
// The two sides alternate over rounds (each app round a fresh app and server). The app's time is
// counted less the waits the runner must keep: a run makes at most four passes, and a run that
// did not settle arms its follow-up timer for 2 s, so 10,000 notes in batches of 500 take five
// runs and four such waits. Reported are min and median of the paired ratios of that time to the
// bare parts (and, for reference, of the whole time). Goal: the median within 1.5 x. Then, for
// the median round,
// where the rest goes, from probes in the page (fetch, Web Crypto, the sync label), and from
// store calls timed in the same page after the first round's sync.
//
//   TARNWICK_BUILD_DIR=build-x xvfb-run -a -s "-screen 0 1600x1200x24" \
//     node bench/initial_sync/run.mjs [rounds [notes [body bytes]]]   (default 3, 10000 of 1024)
//
// A round whose bare side goes first posts the bodies of the app's previous round: the same
// batches of other notes, to a fresh server.
//
// Needs a test build (automation) that also builds the commit loop (CMakeLists.txt here, added
// beside the note save benchmark). The app runs as the desktop tests run it, under Xvfb; the
// sync's spinner repaints on every frame and its calls share the main threads with the command
// channel, and the breakdown says by how much.
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { buildDir, makeDataHome } from '../../tests/e2e/desktop/support/app.mjs';
import { cpuSeconds, pairedRatios } from '../support/process_cpu.mjs';
import {
  configureSync,
  database,
  launchAppIn,
  loadDatabase,
  newNote,
  readMeta,
  reloadPage,
  saveNotes,
  select,
  waitForSyncLabel,
} from '../../tests/e2e/desktop/support/sync_device.mjs';
import { waitFor } from '../../tests/e2e/desktop/support/webdriver.mjs';
import { startTestServer } from '../../tests/server/test_server.mjs';
import { buildOutboxOperation } from '../../web/src/store/records.js';
import { RUNNER_DELAYS } from '../../web/src/sync/sync_runner.js';
import { generateVaultKey } from '../../web/src/vault/vault_key.js';

const run = promisify(execFile);

const ROUNDS = Number(process.argv[2] ?? 3);
const NOTES = Number(process.argv[3] ?? 10_000);
const BODY_BYTES = Number(process.argv[4] ?? 1024);
const GOAL = 1.5;
const TOKEN = 'bench-token';
const SYNC = '/api/sync';
const SETTLED_TEXTS = ['本机已保存；云端同步待配置', '文字已安全同步', '已安全同步'];
const RUN_START_TEXT = '正在同步…';
const NEEDS_SERVER_TEXT = '需要设置云端同步';
// Scratch notes whose store work is replayed after the sync.
const REPLAYED = 500;

const ms = (value) => `${(value / 1000).toFixed(2)} s`;
const share = (value, total) => `${((100 * value) / total).toFixed(1)} %`;

function commitBenchBinary() {
  for (const candidate of [
    join(buildDir, 'bench', 'initial_sync', 'initial_sync_commit_bench'),
    join(buildDir, 'initial_sync_commit_bench'),
  ])
    if (existsSync(candidate)) return candidate;
  throw new Error(`initial_sync_commit_bench is not built in ${buildDir}`);
}

function bodyOf(index) {
  const head = `笔记 ${index}\n`;
  return head + 'x'.repeat(BODY_BYTES - Buffer.byteLength(head));
}

// Probes in the page: every fetch (until its JSON is read), every Web Crypto seal and open, and
// every change of the sync label, on the page's own clock.
const INSTALL_PROBES = `
  const probe = (globalThis.__initialSyncProbe = {
    fetches: [], encrypt: { count: 0, ms: 0 }, decrypt: { count: 0, ms: 0 }, labels: [],
    crypto: { running: 0, since: 0, busyMs: 0 },
  });
  const plainFetch = globalThis.fetch;
  globalThis.fetch = async (input, init) => {
    const entry = { start: performance.now(), end: null };
    probe.fetches.push(entry);
    const response = await plainFetch(input, init);
    const json = response.json.bind(response);
    response.json = async () => {
      try { return await json(); } finally { entry.end = performance.now(); }
    };
    return response;
  };
  for (const name of ['encrypt', 'decrypt']) {
    const plain = SubtleCrypto.prototype[name];
    SubtleCrypto.prototype[name] = function (...args) {
      const started = performance.now();
      // Calls overlap: busyMs is the time during which at least one ran.
      if (probe.crypto.running++ === 0) probe.crypto.since = started;
      const answer = plain.apply(this, args);
      const done = () => {
        const now = performance.now();
        probe[name].count += 1;
        probe[name].ms += now - started;
        if (--probe.crypto.running === 0) probe.crypto.busyMs += now - probe.crypto.since;
      };
      answer.then(done, done);
      return answer;
    };
  }
  const label = document.getElementById('sync-label');
  new MutationObserver(() => probe.labels.push({ at: performance.now(), text: label.textContent }))
    .observe(label, { childList: true, characterData: true, subtree: true });
  return true;`;

const START_SYNC = `
  globalThis.__initialSyncProbe.clickedAt = performance.now();
  document.getElementById('sync-button').click();
  return true;`;

// The store's part of the sync replayed in the page after it, on scratch notes saved as pending:
// per note, as the sync does for the echo of its own operation, a snapshot (three selects), the
// commit, and the acknowledgement's snapshot.
const REPLAY_STORE_WORK = `
  const [db, scratch, spinning, done] = arguments;
  const invoke = (command, args) => globalThis.__TARNWICK_SHELL__.invoke(command, args);
  const selectRows = (query, values) => invoke('plugin:sql|select', { db, query, values });
  const NOTE_COLUMNS = 'SELECT id, body, created_at AS createdAt, updated_at AS updatedAt, ' +
    'deleted_at AS deletedAt, pinned, server_revision AS serverRevision, synced_body AS syncedBody, ' +
    'purged_at AS purgedAt FROM notes';
  const OUTBOX_ROW = 'SELECT operation_json AS operationJson FROM outbox WHERE note_id = $1';
  const snapshot = async (id) => {
    await selectRows(OUTBOX_ROW, [id]);
    await selectRows(NOTE_COLUMNS + ' WHERE id = $1', [id]);
    await selectRows(OUTBOX_ROW, [id]);
  };
  // With the sync's spinner, or without: its frames take the same threads as the channel.
  const button = document.getElementById('sync-button');
  const shown = button.dataset.state;
  if (spinning) button.dataset.state = 'syncing';
  (async () => {
    for (const request of scratch) {
      if ((await invoke('native_save_queued_note', { request })) !== true) throw new Error('scratch save');
    }
    const result = { selectMs: 0, commitMs: 0 };
    let started;
    for (const { note, operationJson } of scratch) {
      started = performance.now();
      await snapshot(note.id);
      result.selectMs += performance.now() - started;
      started = performance.now();
      const request = {
        note: { ...note, serverRevision: 1, syncedBody: note.body },
        expectedNote: note, expectedOperationJson: operationJson, nextOperationJson: null,
      };
      if ((await invoke('native_commit_note_sync', { request })) !== true) throw new Error('commit lost its swap');
      result.commitMs += performance.now() - started;
      started = performance.now();
      await snapshot(note.id);
      result.selectMs += performance.now() - started;
    }
    started = performance.now();
    for (const _ of scratch) await invoke('no_such_command', {}).catch(() => {});
    result.floorMs = (performance.now() - started) / scratch.length;
    result.selectMs /= scratch.length;
    result.commitMs /= scratch.length;
    return result;
  })().finally(() => (button.dataset.state = shown)).then(done, (error) => done({ error: String(error) }));`;

async function appSync(server, vaultKey, { replayStore }) {
  const data = await makeDataHome();
  const app = await launchAppIn(data.home);
  try {
    await app.session.setTimeouts({ script: 1_800_000 });
    await loadDatabase(app.session);
    const notes = Array.from({ length: NOTES }, (_, index) =>
      newNote(randomUUID(), bodyOf(index), 1_700_000_000_000 + index),
    );
    const setupStarted = Date.now();
    await saveNotes(app.session, notes);
    console.log(`setup: ${NOTES} notes saved in ${ms(Date.now() - setupStarted)} (not measured)`);
    // Start-up again over the saved notes, still without a server: nothing syncs by itself.
    // The configuration is written only once start-up has read it and found none.
    await reloadPage(app.session);
    await waitForSyncLabel(app.session, NEEDS_SERVER_TEXT, { timeoutMs: 60_000 });
    // Start-up then prompts for the settings. Closed again, as a user would after entering them:
    // while it is open (a focused field over a blurred backdrop) the web process keeps the
    // software renderer of Xvfb busy on several cores, which would weigh on every number here.
    await waitFor(
      () =>
        app.session.executeScript(`return !document.getElementById('settings-overlay').hidden;`),
      { what: 'the settings prompt', timeoutMs: 10_000 },
    );
    await app.session.executeScript(
      `document.getElementById('close-settings').click(); return true;`,
    );
    await waitFor(
      () => app.session.executeScript(`return document.getElementById('settings-overlay').hidden;`),
      { what: 'the settings to close' },
    );
    await configureSync(app.session, { serverUrl: server.url, serverToken: TOKEN, vaultKey });
    await app.session.executeScript(INSTALL_PROBES);

    const appPid = await app.pid();
    const cpuBefore = await cpuSeconds(appPid);
    await app.session.executeScript(START_SYNC);
    await waitFor(
      () =>
        app.session.executeScript(
          'const [texts] = arguments; return globalThis.__initialSyncProbe.labels.some((l) => texts.includes(l.text));',
          [SETTLED_TEXTS],
        ),
      { what: 'the initial sync to settle', timeoutMs: 1_800_000, intervalMs: 250 },
    );
    const cpuAfter = await cpuSeconds(appPid);
    const cpu = Object.fromEntries(
      Object.entries(cpuAfter).map(([name, value]) => [name, value - (cpuBefore[name] ?? 0)]),
    );
    const probe = await app.session.executeScript('return globalThis.__initialSyncProbe;');
    const pending = await select(app.session, 'SELECT count(*) AS n FROM outbox');
    const cursor = await readMeta(app.session, 'syncCursor');
    if (pending[0].n !== 0 || cursor !== NOTES)
      throw new Error(`not synced: ${pending[0].n} pending, cursor ${cursor}`);

    const replayStoreWork = async (spinning) => {
      const scratch = Array.from({ length: REPLAYED }, (_, index) => {
        const note = newNote(randomUUID(), bodyOf(index), 1_800_000_000_000 + index);
        const operationJson = JSON.stringify(buildOutboxOperation(note, null));
        return { note, operationJson, expectedOperationJson: null };
      });
      const replay = await app.session.executeAsyncScript(REPLAY_STORE_WORK, [
        database,
        scratch,
        spinning,
      ]);
      if (replay.error) throw new Error(replay.error);
      return replay;
    };
    if (!replayStore) return { probe, cpu };
    const replay = await replayStoreWork(true);
    const still = await replayStoreWork(false);
    return { probe, replay, still, cpu };
  } finally {
    await app.stop();
    await data.remove();
  }
}

async function barePosts(bodies) {
  const server = await startTestServer({ tokens: [TOKEN] });
  try {
    const started = performance.now();
    for (const body of bodies) {
      const response = await fetch(`${server.url}${SYNC}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${TOKEN}` },
        body,
      });
      const reply = await response.json();
      if (response.status !== 200) throw new Error(`bare post: ${response.status}`);
      if (reply.acceptedOpIds.length !== JSON.parse(body).operations.length)
        throw new Error('bare post: not every operation was accepted');
    }
    return performance.now() - started;
  } finally {
    await server.close();
  }
}

async function nativeCommits() {
  const { stdout } = await run(commitBenchBinary(), [String(NOTES), String(BODY_BYTES)], {
    maxBuffer: 1 << 20,
  });
  return JSON.parse(stdout.trim().split('\n').pop()).totalMs;
}

/** Runs of the runner and the idle waits between them, from the label's changes. */
function runsOf(probe) {
  const runs = [];
  let current = null;
  for (const { at, text } of probe.labels) {
    if (text === RUN_START_TEXT) {
      if (current === null) current = { start: at };
    } else if (current !== null) {
      runs.push({ ...current, end: at, text });
      current = null;
    }
  }
  return runs;
}

const loadAverage = async () =>
  (await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ');

/** One sync through the app to a fresh server: its time, its request bodies and its probes. */
async function appRound(vaultKey, replayStore) {
  const server = await startTestServer({ tokens: [TOKEN] });
  let app;
  try {
    app = await appSync(server, vaultKey, { replayStore });
  } finally {
    await server.close();
  }
  const bodies = server.requestsTo(SYNC, 'POST').map((entry) => entry.text);
  const runs = runsOf(app.probe);
  const total = runs[runs.length - 1].end - app.probe.clickedAt;
  // Each run after the first came from the follow-up timer of a run that did not settle.
  const prescribedWaits = (runs.length - 1) * RUNNER_DELAYS.retry;
  return { ...app, bodies, runs, total, prescribedWaits, counted: total - prescribedWaits };
}

/** The bare parts: the bodies posted to a fresh server, and the native commit loop. */
async function bareRound(bodies) {
  const posts = await barePosts(bodies);
  const commits = await nativeCommits();
  return { posts, commits, parts: posts + commits };
}

function printBreakdown({ app, bare }) {
  const { probe, runs, total, bodies, cpu } = app;
  const batches = bodies.map((body) => JSON.parse(body).operations.length);
  const waits = runs.slice(1).reduce((sum, next, index) => sum + next.start - runs[index].end, 0);
  const network = probe.fetches.reduce((sum, entry) => sum + (entry.end - entry.start), 0);
  const local = total - waits - network;
  const crypto = probe.encrypt.ms + probe.decrypt.ms;
  console.log(
    `  ${bodies.length} exchanges of ${batches.join(', ')} operations, ` +
      `in ${runs.length} runs of the runner`,
  );
  const line = (name, value, note = '') =>
    console.log(
      `  ${name.padEnd(48)} ${ms(value).padStart(10)} ${share(value, total).padStart(7)}  ${note}`,
    );
  line('through the app', total);
  line(
    "between runs: the runner's follow-up timer",
    waits,
    `${runs.length - 1} x ${RUNNER_DELAYS.retry / 1000} s prescribed ` +
      `(a run makes at most four passes), ${ms(app.prescribedWaits)}`,
  );
  line('exchanges, as the page waits for them', network, `bare posts: ${ms(bare.posts)}`);
  line('the page and the native side', local);
  line(
    '  Web Crypto busy (seal and open overlap)',
    probe.crypto.busyMs,
    `${probe.encrypt.count} + ${probe.decrypt.count} calls, ${ms(crypto)} summed`,
  );
  console.log('  CPU time used during the sync:');
  for (const [name, value] of Object.entries(cpu).sort((a, b) => b[1] - a[1])) {
    if (value >= 0.05) console.log(`    ${name.padEnd(46)} ${value.toFixed(2).padStart(8)} s`);
  }
}

function printStoreCalls({ replay, still }, commits) {
  console.log(
    `  per call from the page, the ring turning: a commit ${replay.commitMs.toFixed(2)} ms ` +
      `(native alone ${(commits / NOTES).toFixed(2)} ms), a select ${(replay.selectMs / 6).toFixed(2)} ms; ` +
      `the sync overlaps up to 64 commits, and reads snapshots and the outbox in batches`,
  );
  console.log(
    `  (without the ring turning: ${(still.selectMs / 6).toFixed(2)} ms a select, ` +
      `${still.commitMs.toFixed(2)} ms a commit)`,
  );
  console.log(
    `  (a command that the shell refuses at once answers in ${replay.floorMs.toFixed(2)} ms, ` +
      `${still.floorMs.toFixed(2)} ms without the spinner)`,
  );
}

async function main() {
  const vaultKey = generateVaultKey();
  console.log(
    `initial sync of ${NOTES} notes of ${BODY_BYTES} bytes, ${ROUNDS} rounds (setup not measured)`,
  );
  const rounds = [];
  let bodies = null;
  for (let index = 0; index < ROUNDS; index += 1) {
    const replayStore = index === 0;
    let app;
    let bare;
    if (index % 2 === 0 || bodies === null) {
      app = await appRound(vaultKey, replayStore);
      bare = await bareRound(app.bodies);
    } else {
      bare = await bareRound(bodies);
      app = await appRound(vaultKey, replayStore);
    }
    bodies = app.bodies;
    const ratio = app.counted / bare.parts;
    const whole = app.total / bare.parts;
    rounds.push({ app, bare, ratio, whole });
    console.log(
      `round ${index + 1}: app ${ms(app.total)} less the prescribed waits ` +
        `${ms(app.prescribedWaits)} = ${ms(app.counted)}, bare ${ms(bare.parts)} ` +
        `(posts ${ms(bare.posts)} + ${NOTES} native CAS commits ${ms(bare.commits)}) = ` +
        `${ratio.toFixed(2)} x (whole time ${whole.toFixed(2)} x); load ${await loadAverage()}`,
    );
  }
  const { min, median } = pairedRatios(rounds.map((round) => round.ratio));
  const wholeRatios = pairedRatios(rounds.map((round) => round.whole));
  console.log(
    `initial sync app less the prescribed waits / bare parts: paired ratio min ${min.toFixed(2)} x, ` +
      `median ${median.toFixed(2)} x (goal within ${GOAL} x)`,
  );
  console.log(
    `  (the whole time, waits included: min ${wholeRatios.min.toFixed(2)} x, ` +
      `median ${wholeRatios.median.toFixed(2)} x)`,
  );
  const byRatio = [...rounds].sort((a, b) => a.ratio - b.ratio);
  const middle = byRatio[(byRatio.length - 1) >> 1];
  console.log(`\nwhere the app's time goes, round ${rounds.indexOf(middle) + 1} (the median):`);
  printBreakdown(middle);
  console.log("\nthe store's calls timed after round 1's sync:");
  printStoreCalls(rounds[0].app, rounds[0].bare.commits);
  console.log(`\nload average ${await loadAverage()}`);
  console.log(median <= GOAL ? 'goal met' : 'goal missed');
}

await main();
