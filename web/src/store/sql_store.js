// The store's back end inside the shell: the database file through the SQL plugin for reads and
// plain writes, and the native commands for the writes that must compare and swap. Statements
// bind every value; none is built from data.

import {
  LocalStoreError,
  STORE_MESSAGES,
  attachmentPresenceSlices,
  buildOutboxOperation,
  checkPairingImport,
  checkPurgeState,
  markdownBaseNoteId,
  prepareSyncCommit,
  wellFormedRecord,
} from './records.js';

/** @typedef {import('./records.js').Note} Note */
/** @typedef {import('./records.js').OutboxOperation} OutboxOperation */

/**
 * What the back end needs of the SQL plugin: `load` opens the database (and runs its migrations)
 * and is called once; `select` answers one object per row keyed by column name or alias;
 * `execute` answers the number of rows affected. Parameters are "$1", "$2", ...
 * @typedef {object} SqlDatabase
 * @property {() => Promise<void>} load
 * @property {(query: string, values?: unknown[]) => Promise<Record<string, unknown>[]>} select
 * @property {(query: string, values?: unknown[]) => Promise<number>} execute
 */

const SAVE_ATTEMPTS = 4;

const NOTE_COLUMNS =
  'SELECT id, body, created_at AS createdAt, updated_at AS updatedAt, deleted_at AS deletedAt, pinned, ' +
  'server_revision AS serverRevision, synced_body AS syncedBody, purged_at AS purgedAt FROM notes';
// Active means: not in the trash (deleted_at null or 0) and not a tombstone (purged_at null).
const ACTIVE = '(deleted_at IS NULL OR deleted_at = 0) AND purged_at IS NULL';
const SELECT_ACTIVE_NOTES = `${NOTE_COLUMNS} WHERE ${ACTIVE}`;
const SELECT_NOTE = `${NOTE_COLUMNS} WHERE id = $1`;
// The list's own order (pinned first, then the latest edit; equal keys in table order), so the
// first screen needs no other row.
const SELECT_FIRST_ACTIVE_NOTES =
  `${NOTE_COLUMNS} WHERE ${ACTIVE} ` +
  'ORDER BY COALESCE(pinned, 0) <> 0 DESC, COALESCE(updated_at, 0) DESC, rowid LIMIT $1';
const COUNT_ACTIVE_NOTES = `SELECT count(*) AS count FROM notes WHERE ${ACTIVE}`;
const SELECT_OTHER_ACTIVE_NOTES = `${SELECT_ACTIVE_NOTES} AND id NOT IN (SELECT value FROM json_each($1))`;
// A purged row takes only another tombstone, and keeps its first purge time.
const UPSERT_NOTE =
  'INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision, synced_body, purged_at) ' +
  'VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ' +
  'ON CONFLICT(id) DO UPDATE SET body = excluded.body, created_at = excluded.created_at, ' +
  'updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, pinned = excluded.pinned, ' +
  'server_revision = excluded.server_revision, synced_body = excluded.synced_body, ' +
  'purged_at = COALESCE(notes.purged_at, excluded.purged_at) ' +
  'WHERE notes.purged_at IS NULL OR excluded.purged_at IS NOT NULL';
const SELECT_OPERATIONS = 'SELECT operation_json AS operationJson FROM outbox';
// The same rows in the same (rowid) order, a page at a time.
const SELECT_OPERATIONS_PAGE =
  'SELECT rowid AS position, operation_json AS operationJson FROM outbox WHERE rowid > $1 ORDER BY rowid LIMIT $2';
const SELECT_FIRST_OPERATIONS_PAGE =
  'SELECT rowid AS position, operation_json AS operationJson FROM outbox ORDER BY rowid LIMIT $1';
const COUNT_OPERATIONS = 'SELECT count(*) AS count FROM outbox';
// One statement reads the note rows and outbox rows of many ids, so each pair is of one moment;
// the ids travel as one bound JSON array.
const SELECT_SNAPSHOTS =
  'SELECT wanted.value AS wantedId, n.id, n.body, n.created_at AS createdAt, n.updated_at AS updatedAt, ' +
  'n.deleted_at AS deletedAt, n.pinned, n.server_revision AS serverRevision, n.synced_body AS syncedBody, ' +
  'n.purged_at AS purgedAt, o.operation_json AS operationJson ' +
  'FROM json_each($1) AS wanted LEFT JOIN notes AS n ON n.id = wanted.value ' +
  'LEFT JOIN outbox AS o ON o.note_id = wanted.value';
const SNAPSHOT_IDS_PER_STATEMENT = 500;
const SELECT_OPERATION = 'SELECT operation_json AS operationJson FROM outbox WHERE note_id = $1';
const UPSERT_OPERATION =
  'INSERT INTO outbox (note_id, operation_json) VALUES ($1, $2) ' +
  'ON CONFLICT(note_id) DO UPDATE SET operation_json = excluded.operation_json';
const DELETE_OPERATION = 'DELETE FROM outbox WHERE note_id = $1 AND operation_json = $2';
const SELECT_META = 'SELECT value_json AS valueJson FROM meta WHERE key = $1';
const UPSERT_META =
  'INSERT INTO meta (key, value_json) VALUES ($1, $2) ' +
  'ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json';
const DELETE_META = 'DELETE FROM meta WHERE key=$1';
const UPSERT_MARKDOWN_BASE =
  'INSERT INTO meta(key,value_json) SELECT $1,$2 ' +
  'WHERE NOT EXISTS(SELECT 1 FROM notes WHERE id=$3 AND purged_at IS NOT NULL) ' +
  'ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json ' +
  'WHERE NOT EXISTS(SELECT 1 FROM notes WHERE id=$3 AND purged_at IS NOT NULL)';
const SELECT_MARKDOWN_BASE_KEYS = "SELECT key FROM meta WHERE key LIKE 'markdownFileBase:%'";
const SELECT_ATTACHMENT = 'SELECT record_json AS recordJson FROM attachments WHERE id = $1';
const UPSERT_ATTACHMENT =
  'INSERT INTO attachments (id, record_json) VALUES ($1, $2) ' +
  'ON CONFLICT(id) DO UPDATE SET record_json = excluded.record_json';

/**
 * @param {Record<string, any>} row
 * @returns {Note}
 */
function noteFromRow(row) {
  /** @type {Note} */
  const note = {
    id: row.id,
    body: row.body,
    createdAt: Number(row.createdAt),
    updatedAt: Number(row.updatedAt),
    deletedAt: row.deletedAt == null ? null : Number(row.deletedAt),
    pinned: Boolean(row.pinned),
    serverRevision: row.serverRevision == null ? 0 : Number(row.serverRevision),
    syncedBody: row.syncedBody ?? null,
  };
  if (row.purgedAt != null) note.purgedAt = Number(row.purgedAt);
  return note;
}

/**
 * @param {{database: SqlDatabase, invoke: (command: string, args?: object) => Promise<any>}} options
 */
export function createSqlStore({ database, invoke }) {
  /** @type {Promise<void> | null} */
  let loading = null;

  // Loaded once per page; a failed load stays the answer of every later operation.
  function loadLocalDatabase() {
    loading ??= database.load();
    return loading;
  }

  async function select(query, values) {
    await loadLocalDatabase();
    return database.select(query, values);
  }

  async function execute(query, values) {
    await loadLocalDatabase();
    return database.execute(query, values);
  }

  async function callNative(command, request) {
    await loadLocalDatabase();
    return invoke(command, { request });
  }

  async function readOperationText(noteId) {
    const rows = await select(SELECT_OPERATION, [noteId]);
    return rows.length === 0 ? null : /** @type {string} */ (rows[0].operationJson);
  }

  return {
    loadLocalDatabase,

    async isNativeDatabase() {
      return true;
    },

    async getAllNotes() {
      return (await select(NOTE_COLUMNS, [])).map(noteFromRow);
    },

    async getActiveNotes() {
      return (await select(SELECT_ACTIVE_NOTES, [])).map(noteFromRow);
    },

    /**
     * The active notes in two parts: first the `firstRows` that lead the list, with the number
     * of the others, then the others.
     * @param {number} firstRows
     * @param {(part: {notes: Note[], unread: number}) => void} onPart
     */
    async readActiveNotesInParts(firstRows, onPart) {
      // One count and one short read, so a large database shows its first screen at once.
      const [first, [{ count }]] = await Promise.all([
        select(SELECT_FIRST_ACTIVE_NOTES, [firstRows]),
        select(COUNT_ACTIVE_NOTES, []),
      ]);
      const head = first.map(noteFromRow);
      onPart({ notes: head, unread: Math.max(0, Number(count) - head.length) });
      const ids = JSON.stringify(head.map((note) => note.id));
      onPart({ notes: (await select(SELECT_OTHER_ACTIVE_NOTES, [ids])).map(noteFromRow), unread: 0 });
    },

    /** @param {string} id */
    async getNote(id) {
      const rows = await select(SELECT_NOTE, [id]);
      return rows.length === 0 ? undefined : noteFromRow(rows[0]);
    },

    /** @param {Note} input */
    async putNote(input) {
      const note = wellFormedRecord(input);
      checkPurgeState(note);
      await execute(UPSERT_NOTE, [
        note.id,
        note.body,
        note.createdAt,
        note.updatedAt,
        note.deletedAt ?? null,
        note.pinned ? 1 : 0,
        note.serverRevision || 0,
        note.syncedBody ?? null,
        note.purgedAt ?? null,
      ]);
    },

    async getOutboxOperations() {
      return (await select(SELECT_OPERATIONS, [])).map((row) =>
        JSON.parse(/** @type {string} */ (row.operationJson)),
      );
    },

    /**
     * The pending operations in getOutboxOperations' order, `limit` at a time from `after` (the
     * `next` of the page before; null for the first page).
     * @param {number | null} after
     * @param {number} limit
     * @returns {Promise<{operations: OutboxOperation[], next: number | null}>}
     */
    async getOutboxPage(after, limit) {
      const rows =
        after === null
          ? await select(SELECT_FIRST_OPERATIONS_PAGE, [limit])
          : await select(SELECT_OPERATIONS_PAGE, [after, limit]);
      return {
        operations: rows.map((row) => JSON.parse(/** @type {string} */ (row.operationJson))),
        next: rows.length < limit ? null : Number(rows[rows.length - 1].position),
      };
    },

    async countOutboxOperations() {
      return Number((await select(COUNT_OPERATIONS, []))[0].count);
    },

    /**
     * The note and pending operation of each id, each pair read at one moment.
     * @param {Iterable<string>} noteIds
     * @returns {Promise<Map<string, {local: Note | null, pending: OutboxOperation | null}>>}
     */
    async readNoteSnapshots(noteIds) {
      const ids = [...new Set(noteIds)];
      const snapshots = new Map();
      for (let start = 0; start < ids.length; start += SNAPSHOT_IDS_PER_STATEMENT) {
        const slice = ids.slice(start, start + SNAPSHOT_IDS_PER_STATEMENT);
        for (const row of await select(SELECT_SNAPSHOTS, [JSON.stringify(slice)])) {
          snapshots.set(row.wantedId, {
            local: row.id == null ? null : noteFromRow(row),
            pending:
              row.operationJson == null
                ? null
                : JSON.parse(/** @type {string} */ (row.operationJson)),
          });
        }
      }
      return snapshots;
    },

    /** @param {string} noteId */
    async getOutboxOperation(noteId) {
      const text = await readOperationText(noteId);
      return text === null ? undefined : JSON.parse(text);
    },

    /** @param {OutboxOperation} input */
    async putOutboxOperation(input) {
      const operation = wellFormedRecord(input);
      await execute(UPSERT_OPERATION, [operation.noteId, JSON.stringify(operation)]);
    },

    /**
     * @param {string} noteId
     * @param {string} opId
     */
    async deleteOutboxOperation(noteId, opId) {
      const text = await readOperationText(noteId);
      if (text === null || JSON.parse(text).opId !== opId) return false;
      // Deletes only the exact text read: a row rewritten meanwhile survives.
      return (await execute(DELETE_OPERATION, [noteId, text])) > 0;
    },

    /** @param {Note} input */
    async saveQueuedNote(input) {
      const note = wellFormedRecord(input);
      for (let attempt = 0; attempt < SAVE_ATTEMPTS; attempt += 1) {
        const expectedOperationJson = await readOperationText(note.id);
        const pending = expectedOperationJson === null ? null : JSON.parse(expectedOperationJson);
        const operation = buildOutboxOperation(note, pending);
        const saved = await callNative('native_save_queued_note', {
          note,
          operationJson: JSON.stringify(operation),
          expectedOperationJson,
        });
        if (saved === true) return operation;
      }
      throw new LocalStoreError('local_save_conflict', STORE_MESSAGES.saveConflict);
    },

    /** @param {import('./records.js').SyncCommit} commit */
    async commitNoteSync(commit) {
      const request = prepareSyncCommit(commit);
      return (await callNative('native_commit_note_sync', request)) === true;
    },

    /**
     * @param {string} key
     * @param {unknown} [fallback]
     */
    async getMeta(key, fallback = null) {
      const rows = await select(SELECT_META, [key]);
      return rows.length === 0 ? fallback : JSON.parse(/** @type {string} */ (rows[0].valueJson));
    },

    /**
     * @param {string} key
     * @param {unknown} value
     */
    async setMeta(key, value) {
      const noteId = markdownBaseNoteId(key);
      if (noteId === null) {
        await execute(UPSERT_META, [key, JSON.stringify(value)]);
      } else if (value === null) {
        await execute(DELETE_META, [key]);
      } else {
        await execute(UPSERT_MARKDOWN_BASE, [key, JSON.stringify(value), noteId]);
      }
    },

    /** @param {string} noteId */
    async scrubPurgedNoteCaches(noteId) {
      const rows = await select(SELECT_MARKDOWN_BASE_KEYS, []);
      for (const { key } of rows) {
        if (markdownBaseNoteId(/** @type {string} */ (key)) === noteId)
          await execute(DELETE_META, [key]);
      }
    },

    /** @param {string} id */
    async getAttachment(id) {
      const rows = await select(SELECT_ATTACHMENT, [id]);
      return rows.length === 0 ? null : JSON.parse(/** @type {string} */ (rows[0].recordJson));
    },

    /**
     * @param {Iterable<string>} ids
     * @returns {Promise<Set<string>>}
     */
    async getAttachmentPresence(ids) {
      const present = new Set();
      for (const slice of attachmentPresenceSlices(ids)) {
        const placeholders = slice.map((_, index) => `$${index + 1}`).join(', ');
        const rows = await select(
          `SELECT id FROM attachments WHERE id IN (${placeholders})`,
          slice,
        );
        for (const row of rows) present.add(row.id);
      }
      return present;
    },

    /** @param {import('../attachments/attachment_record.js').AttachmentRecord} record */
    async putAttachment(record) {
      await execute(UPSERT_ATTACHMENT, [record.id, JSON.stringify(record)]);
    },

    /**
     * @param {{serverUrl: string, serverToken: string, vaultKey: string}} config
     * @param {string} sessionId
     */
    async importPairingConfig(config, sessionId) {
      const checked = checkPairingImport(config, sessionId);
      return (await callNative('native_pairing_import_config', { ...checked, sessionId })) === true;
    },
  };
}
