// One device for the sync tests: the app started (and started again) on a data folder that
// outlives it, its process, and the page's database reached through the bridge as the page
// reaches it.
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { setTimeout as delay } from 'node:timers/promises';
import { promisify } from 'node:util';

import { buildOutboxOperation } from '../../../../web/src/store/records.js';
import { binary, invoke, waitForPage } from './app.mjs';
import { Session, startDriver, waitFor } from './webdriver.mjs';

const run = promisify(execFile);

export const database = 'sqlite:tarnwick-client.db';

/**
 * Starts the app on `home` (an XDG_DATA_HOME made by makeDataHome, kept by the caller) and waits
 * for its page. `stop` ends the session and the driver but leaves the data folder.
 */
export async function launchAppIn(home, { env = {} } = {}) {
  const driver = await startDriver({ env: { XDG_DATA_HOME: home, ...env } });
  let session;
  try {
    session = await Session.create(driver.url, { binary, args: ['--automation'] });
    await waitForPage(session);
  } catch (error) {
    await driver.stop();
    throw error;
  }
  return {
    session,
    driver,
    /** The app's own process: the driver's child of that name (its web processes are its own). */
    pid: () => appProcessId(driver.process.pid),
    async stop() {
      await session.delete().catch(() => {});
      await driver.stop();
    },
  };
}

export async function appProcessId(driverPid) {
  const { stdout } = await run('pgrep', ['-P', String(driverPid), '-x', 'tarnwick']);
  const pids = stdout.split('\n').filter(Boolean).map(Number);
  if (pids.length !== 1) throw new Error(`expected one app process, found ${pids.length}`);
  return pids[0];
}

/** True once `pid` is gone or a zombie waiting for its parent. */
async function exited(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

/** kill -9 of the app; answers once the process is dead. */
export async function killApp(pid) {
  process.kill(pid, 'SIGKILL');
  await waitFor(() => exited(pid), { what: `process ${pid} to die`, intervalMs: 20 });
}

async function call(session, command, args) {
  const answer = await invoke(session, command, args);
  if (!answer.ok) throw new Error(`${command}: ${answer.error}`);
  return answer.value;
}

export const loadDatabase = (session) => call(session, 'plugin:sql|load', { db: database });

export const select = (session, query, values = []) =>
  call(session, 'plugin:sql|select', { db: database, query, values });

export const execute = (session, query, values = []) =>
  call(session, 'plugin:sql|execute', { db: database, query, values });

/** Stores the sync configuration as the settings store it: three meta rows of JSON text. */
export async function configureSync(session, { serverUrl, serverToken, vaultKey }) {
  for (const [key, value] of Object.entries({ serverUrl, serverToken, vaultKey })) {
    await execute(
      session,
      'INSERT INTO meta (key, value_json) VALUES ($1, $2) ' +
        'ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json',
      [key, JSON.stringify(value)],
    );
  }
}

/** A live note as the editor makes one, never synced. */
export function newNote(id, body, time) {
  return {
    id,
    body,
    createdAt: time,
    updatedAt: time,
    deletedAt: null,
    pinned: false,
    serverRevision: 0,
    syncedBody: null,
  };
}

/**
 * Saves each note with its pending operation through the native save, as the page's save chain
 * does for a new note; answers the operations. The loop runs in the page, `chunk` notes a call.
 */
export async function saveNotes(session, notes, { chunk = 500 } = {}) {
  const operations = notes.map((note) => buildOutboxOperation(note, null));
  for (let start = 0; start < notes.length; start += chunk) {
    const requests = notes.slice(start, start + chunk).map((note, index) => ({
      note,
      operationJson: JSON.stringify(operations[start + index]),
      expectedOperationJson: null,
    }));
    const failed = await session.executeAsyncScript(
      `const [requests, done] = arguments;
       (async () => {
         for (const request of requests) {
           const saved = await globalThis.__TARNWICK_SHELL__.invoke('native_save_queued_note', { request });
           if (saved !== true) return request.note.id + ': ' + JSON.stringify(saved);
         }
         return null;
       })().then(done, (error) => done(String(error)));`,
      [requests],
    );
    if (failed !== null) throw new Error(`save failed: ${failed}`);
  }
  return operations;
}

/** Every stored note, in the record's field names, by id. */
export async function storedNotes(session) {
  const rows = await select(
    session,
    'SELECT id, body, server_revision AS serverRevision, synced_body AS syncedBody FROM notes',
  );
  return new Map(rows.map((row) => [row.id, row]));
}

/** Every pending operation, parsed. */
export async function storedOperations(session) {
  const rows = await select(session, 'SELECT operation_json AS operationJson FROM outbox');
  return rows.map((row) => JSON.parse(row.operationJson));
}

export async function readMeta(session, key) {
  const rows = await select(session, 'SELECT value_json AS valueJson FROM meta WHERE key = $1', [
    key,
  ]);
  return rows.length === 0 ? undefined : JSON.parse(rows[0].valueJson);
}

/** Waits until the sync status reads `text`. */
export function waitForSyncLabel(session, text, { timeoutMs = 15_000 } = {}) {
  return waitFor(
    () =>
      session.executeScript(
        "return document.getElementById('sync-label')?.textContent === arguments[0];",
        [text],
      ),
    { what: `the sync status "${text}"`, timeoutMs },
  );
}

/** Reloads the page, so that start-up runs again over what is stored now. */
export async function reloadPage(session) {
  await session.navigate(await session.currentUrl());
  await delay(50);
  await waitForPage(session);
}
