// A stand-in for the shell's command channel in front of a real SQLite (Python's sqlite3 module,
// the Debian library the native side links too). It answers the SQL plugin's load, select and
// execute commands by running the page's statements as sent, and the three native commands by
// doing what the native side does. Like the real channel it sends arguments as JSON, refuses a
// text holding a lone surrogate (the native JSON reader does), decodes the note records strictly
// and rejects with the error string itself.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const HOST = fileURLToPath(new URL('./sqlite_host.py', import.meta.url));
// The system interpreter starts in a tenth of the time a version manager's shim takes.
const PYTHON = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
export const DATABASE_URL = 'sqlite:tarnwick-client.db';

function allTextsWellFormed(value) {
  if (typeof value === 'string') return value.isWellFormed();
  if (Array.isArray(value)) return value.every(allTextsWellFormed);
  if (value !== null && typeof value === 'object') {
    return Object.entries(value).every(
      ([key, item]) => key.isWellFormed() && allTextsWellFormed(item),
    );
  }
  return true;
}

const isInteger = (value) => Number.isSafeInteger(value);
const optional = (check) => (value) => value === undefined || value === null || check(value);

// The kinds of the Note record: required, optional or (serverRevision) defaulted.
const NOTE_FIELDS = {
  id: (value) => typeof value === 'string',
  body: (value) => typeof value === 'string',
  createdAt: isInteger,
  updatedAt: isInteger,
  deletedAt: optional(isInteger),
  pinned: (value) => typeof value === 'boolean',
  serverRevision: (value) => value === undefined || isInteger(value),
  syncedBody: optional((value) => typeof value === 'string'),
  purgedAt: optional(isInteger),
};

function decodeNote(note, field) {
  if (note === null || typeof note !== 'object') {
    throw `invalid args \`request\`: ${field} is not a Note`;
  }
  for (const [name, check] of Object.entries(NOTE_FIELDS)) {
    if (!check(note[name])) throw `invalid args \`request\`: ${field}.${name}`;
  }
}

function decodeTextFields(request, required, optionalFields) {
  for (const name of required) {
    if (typeof request[name] !== 'string') throw `invalid args \`request\`: ${name}`;
  }
  for (const name of optionalFields) {
    if (request[name] != null && typeof request[name] !== 'string') {
      throw `invalid args \`request\`: ${name}`;
    }
  }
}

/**
 * Starts a fresh in-memory database behind a new channel.
 * @returns {Promise<{invoke: (command: string, args?: object) => Promise<any>,
 *   calls: {command: string, args: any}[], sql: (query: string, values?: unknown[]) => Promise<any[]>,
 *   run: (query: string, values?: unknown[]) => Promise<number>, close: () => Promise<void>}>}
 */
export async function createShellDouble() {
  const child = spawn(PYTHON, [HOST], { stdio: ['pipe', 'pipe', 'inherit'] });
  const pending = new Map();
  let nextId = 1;
  const exited = new Promise((resolve) => child.on('exit', resolve));
  child.on('error', (error) => {
    for (const { reject } of pending.values()) reject(`sqlite host failed: ${error.message}`);
  });
  createInterface({ input: child.stdout }).on('line', (line) => {
    const answer = JSON.parse(line);
    const { resolve, reject } = pending.get(answer.id);
    pending.delete(answer.id);
    if (answer.ok) resolve(answer.result);
    else reject(answer.error);
  });

  function host(op, fields) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      child.stdin.write(JSON.stringify({ id, op, ...fields }) + '\n');
    });
  }

  let loaded = false;
  const calls = [];

  async function ensureLoaded() {
    if (loaded) return;
    await host('migrate', {});
    loaded = true;
  }

  async function invoke(command, args = {}) {
    calls.push({ command, args: structuredClone(args) });
    if (!allTextsWellFormed(args)) {
      throw 'invalid JSON: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF';
    }
    const wire = JSON.parse(JSON.stringify(args));
    switch (command) {
      case 'plugin:sql|load':
        if (wire.db !== DATABASE_URL) throw `unknown database ${wire.db}`;
        await ensureLoaded();
        return wire.db;
      case 'plugin:sql|select':
      case 'plugin:sql|execute':
        if (!loaded || wire.db !== DATABASE_URL) throw `database ${wire.db} is not loaded`;
        return host(command === 'plugin:sql|select' ? 'select' : 'execute', {
          query: wire.query,
          values: wire.values ?? [],
        });
      case 'native_save_queued_note': {
        if (!loaded) throw 'local_note_database_not_loaded';
        const { request } = wire;
        decodeNote(request?.note, 'note');
        decodeTextFields(request, ['operationJson'], ['expectedOperationJson']);
        return host('save_queued_note', { request });
      }
      case 'native_commit_note_sync': {
        if (!loaded) throw 'local_note_database_not_loaded';
        const { request } = wire;
        decodeNote(request?.note, 'note');
        if (request.expectedNote != null) decodeNote(request.expectedNote, 'expectedNote');
        decodeTextFields(request, [], ['expectedOperationJson', 'nextOperationJson']);
        return host('commit_note_sync', { request });
      }
      case 'native_pairing_import_config': {
        if (!loaded) throw 'local_note_database_not_loaded';
        const { request } = wire;
        decodeTextFields(request ?? {}, ['sessionId', 'serverUrl', 'serverToken', 'vaultKey'], []);
        return host('pairing_import_config', { request });
      }
      default:
        throw `unknown command ${command}`;
    }
  }

  return {
    invoke,
    calls,
    // Direct access for a test's own set-up and inspection; never recorded in `calls`.
    sql: async (query, values = []) => {
      await ensureLoaded();
      return host('select', { query, values });
    },
    run: async (query, values = []) => {
      await ensureLoaded();
      return (await host('execute', { query, values })).rowsAffected;
    },
    async close() {
      child.stdin.end();
      await exited;
    },
  };
}
