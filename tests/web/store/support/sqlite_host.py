"""A real SQLite behind the store's tests, spoken to in JSON lines on stdin and stdout.

Requests: {"id", "op", ...}. "migrate" runs the five schema texts; "select" and "execute" run one
statement of the page ("$N" binds values[N-1]); "save_queued_note", "commit_note_sync" and
"pairing_import_config" do what the native commands do, each in one go, so that nothing of the
page lands inside their transactions. Answers: {"id", "ok": true, "result"} or {"id", "ok": false,
"error"}.
"""

import json
import re
import sqlite3
import sys

MIGRATIONS = [
    "\nCREATE TABLE IF NOT EXISTS notes (\n    id TEXT PRIMARY KEY,\n    body TEXT NOT NULL,\n"
    "    created_at INTEGER NOT NULL,\n    updated_at INTEGER NOT NULL,\n    deleted_at INTEGER,\n"
    "    pinned INTEGER NOT NULL DEFAULT 0,\n    server_revision INTEGER NOT NULL DEFAULT 0\n);\n\n"
    "CREATE TABLE IF NOT EXISTS outbox (\n    note_id TEXT PRIMARY KEY,\n    operation_json TEXT NOT NULL\n);\n\n"
    "CREATE TABLE IF NOT EXISTS meta (\n    key TEXT PRIMARY KEY,\n    value_json TEXT NOT NULL\n);\n",
    "\nALTER TABLE notes ADD COLUMN synced_body TEXT;\n",
    "\nCREATE TABLE IF NOT EXISTS attachments (\n    id TEXT PRIMARY KEY,\n    record_json TEXT NOT NULL\n);\n",
    "\nCREATE TABLE IF NOT EXISTS transfer_records (id TEXT PRIMARY KEY, record_json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS transfer_chunks (\n"
    "    transfer_id TEXT NOT NULL, chunk_index INTEGER NOT NULL, file_handle TEXT NOT NULL,\n"
    "    PRIMARY KEY (transfer_id, chunk_index)\n);\n",
    "\nALTER TABLE notes ADD COLUMN purged_at INTEGER;\n",
]

SAVE_OUTBOX_UPDATE = "UPDATE outbox SET operation_json = ? WHERE note_id = ? AND operation_json = ?"
SAVE_OUTBOX_INSERT = "INSERT INTO outbox (note_id, operation_json) VALUES (?, ?) ON CONFLICT(note_id) DO NOTHING"
SAVE_NOTE = "\n".join([
    "INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision, synced_body, purged_at)",
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "         ON CONFLICT(id) DO UPDATE SET body = excluded.body, created_at = excluded.created_at,",
    "           updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, pinned = excluded.pinned,",
    "           server_revision = excluded.server_revision, synced_body = excluded.synced_body,",
    "           purged_at = excluded.purged_at WHERE notes.purged_at IS NULL",
])
OUTBOX_GUARD = [
    "             AND ((? IS NULL AND NOT EXISTS (SELECT 1 FROM outbox WHERE note_id=?))",
    "               OR EXISTS (SELECT 1 FROM outbox WHERE note_id=? AND operation_json=?))",
]
COMMIT_INSERT = "\n".join([
    "INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision, synced_body, purged_at)",
    "             SELECT ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM notes WHERE id=?)",
    *OUTBOX_GUARD,
    "             ON CONFLICT(id) DO NOTHING",
])
COMMIT_UPDATE = "\n".join([
    "UPDATE notes SET body=?, created_at=?, updated_at=?, deleted_at=?, pinned=?, server_revision=?, synced_body=?, purged_at=?",
    "             WHERE id=? AND body=? AND created_at=? AND updated_at=? AND deleted_at IS ? AND pinned=?"
    " AND server_revision=? AND synced_body IS ? AND purged_at IS ?",
    *OUTBOX_GUARD,
])
COMMIT_OUTBOX_UPSERT = (
    "INSERT INTO outbox (note_id, operation_json) VALUES (?, ?) "
    "ON CONFLICT(note_id) DO UPDATE SET operation_json=excluded.operation_json"
)
COMMIT_OUTBOX_DELETE = "DELETE FROM outbox WHERE note_id=?"
PAIRING_KEYS = ["serverUrl", "serverToken", "vaultKey", "pairingImportId"]
PAIRING_UPSERT = (
    "INSERT INTO meta (key, value_json) SELECT column1, column2 FROM (VALUES "
    "('serverUrl', ?1), ('serverToken', ?2), ('vaultKey', ?3), ('pairingImportId', ?4)) "
    "WHERE NOT EXISTS (SELECT 1 FROM meta WHERE key IN ('serverUrl', 'serverToken', 'vaultKey') "
    "AND value_json NOT IN ('null', '\"\"')) "
    "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json"
)
PAIRING_COUNT = (
    "SELECT COUNT(*) FROM meta WHERE (key = 'serverUrl' AND value_json = ?1) OR (key = 'serverToken' AND value_json = ?2)"
    " OR (key = 'vaultKey' AND value_json = ?3) OR (key = 'pairingImportId' AND value_json = ?4)"
)


class CommandError(Exception):
    pass


INVALID = "invalid_local_note_operation"
STORAGE = "local_note_storage_failed"


def has_lone_surrogate(value):
    if isinstance(value, str):
        return any(0xD800 <= ord(ch) <= 0xDFFF for ch in value)
    if isinstance(value, list):
        return any(has_lone_surrogate(item) for item in value)
    if isinstance(value, dict):
        return any(has_lone_surrogate(k) or has_lone_surrogate(v) for k, v in value.items())
    return False


def parse_json(text):
    """Parses as the native JSON reader does: a lone surrogate escape is refused."""
    value = json.loads(text)
    if has_lone_surrogate(value):
        raise ValueError("lone surrogate")
    return value


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool) and -(2**63) <= value < 2**63


def check_note_operation(note, text):
    try:
        op = parse_json(text)
    except ValueError:
        raise CommandError(INVALID)
    if note["id"] == "" or note.get("purgedAt") is not None:
        raise CommandError(INVALID)
    get = op.get if isinstance(op, dict) else (lambda _key: None)
    checks = [
        isinstance(get("opId"), str) and get("opId") != "",
        get("noteId") == note["id"] and isinstance(get("noteId"), str),
        isinstance(get("body"), str) and get("body") == note["body"],
        is_integer(get("createdAt")) and get("createdAt") == note["createdAt"],
        is_integer(get("updatedAt")) and get("updatedAt") == note["updatedAt"],
        get("deletedAt") is None if note.get("deletedAt") is None
        else is_integer(get("deletedAt")) and get("deletedAt") == note["deletedAt"],
        isinstance(get("pinned"), bool) and get("pinned") == note["pinned"],
    ]
    if not all(checks):
        raise CommandError(INVALID)


def note_values(note):
    return [
        note["id"], note["body"], note["createdAt"], note["updatedAt"], note.get("deletedAt"),
        1 if note["pinned"] else 0, note.get("serverRevision", 0), note.get("syncedBody"), note.get("purgedAt"),
    ]


def in_transaction(db, work):
    try:
        db.execute("BEGIN")
    except sqlite3.Error:
        raise CommandError(STORAGE)
    try:
        outcome = work()
    except sqlite3.Error:
        db.execute("ROLLBACK")
        raise CommandError(STORAGE)
    db.execute("COMMIT" if outcome else "ROLLBACK")
    return outcome


def save_queued_note(db, request):
    note, operation, expected = request["note"], request["operationJson"], request.get("expectedOperationJson")
    check_note_operation(note, operation)

    def work():
        if expected is not None:
            changed = db.execute(SAVE_OUTBOX_UPDATE, [operation, note["id"], expected]).rowcount
        else:
            changed = db.execute(SAVE_OUTBOX_INSERT, [note["id"], operation]).rowcount
        if changed == 0:
            return False
        return db.execute(SAVE_NOTE, note_values(note)).rowcount == 1

    return in_transaction(db, work)


def commit_note_sync(db, request):
    note, expected = request["note"], request.get("expectedNote")
    expected_op, next_op = request.get("expectedOperationJson"), request.get("nextOperationJson")
    if note.get("purgedAt") is not None:
        synced = note.get("syncedBody")
        if note["body"] != "" or synced not in (None, "") or note.get("deletedAt") is None \
                or note["pinned"] or next_op is not None:
            raise CommandError(INVALID)
    if expected is not None:
        if expected.get("purgedAt") is not None and note.get("purgedAt") != expected["purgedAt"]:
            raise CommandError(INVALID)
        if note["id"] == "" or note["id"] != expected["id"]:
            raise CommandError(INVALID)
    elif note["id"] == "":
        raise CommandError(INVALID)
    if expected_op is not None:
        try:
            parsed = parse_json(expected_op)
        except ValueError:
            raise CommandError(INVALID)
        if not isinstance(parsed, dict) or parsed.get("noteId") != note["id"]:
            raise CommandError(INVALID)
    if next_op is not None:
        check_note_operation(note, next_op)

    note_id = note["id"]
    guard = [expected_op, note_id, note_id, expected_op]

    def work():
        if expected is None:
            changed = db.execute(COMMIT_INSERT, note_values(note) + [note_id] + guard).rowcount
        else:
            changed = db.execute(COMMIT_UPDATE, note_values(note)[1:] + [note_id] + note_values(expected)[1:] + guard).rowcount
        if changed == 0:
            return False
        if next_op is not None:
            db.execute(COMMIT_OUTBOX_UPSERT, [note_id, next_op])
        else:
            db.execute(COMMIT_OUTBOX_DELETE, [note_id])
        return True

    return in_transaction(db, work)


CANONICAL_32 = re.compile(r"^[A-Za-z0-9_-]{43}$")
HTTPS_ORIGIN = re.compile(r"^https://[a-z0-9.-]+(:(?!443$)[1-9][0-9]{0,4})?$")
TOKEN = re.compile(r"^[\x21-\x7e]{32,512}$")


def canonical_base64url_32(text):
    import base64
    if not CANONICAL_32.match(text):
        return False
    raw = base64.urlsafe_b64decode(text + "=")
    return len(raw) == 32 and base64.urlsafe_b64encode(raw).decode().rstrip("=") == text


def pairing_import_config(db, request):
    key = request["vaultKey"]
    if not (canonical_base64url_32(request["sessionId"]) and len(request["serverUrl"].encode()) <= 512
            and HTTPS_ORIGIN.match(request["serverUrl"]) and TOKEN.match(request["serverToken"])
            and key[:5] in ("twk1.", "qxk1.") and canonical_base64url_32(key[5:])):
        raise CommandError("pairing_invalid_config")
    values = [json.dumps(request[name], ensure_ascii=False) for name in ("serverUrl", "serverToken", "vaultKey", "sessionId")]
    try:
        if db.execute(PAIRING_UPSERT, values).rowcount == 4:
            return True
        return db.execute(PAIRING_COUNT, values).fetchone()[0] == 4
    except sqlite3.Error:
        raise CommandError("pairing_local_storage_failed")


def bind(query, values):
    # "$N" names a parameter; Python looks a named one up without its leading "$".
    if re.search(r"\$\d", query):
        return {str(index + 1): value for index, value in enumerate(values)}
    return values


def handle(db, request):
    op = request["op"]
    if op == "migrate":
        for text in MIGRATIONS:
            db.executescript(text)
        return None
    if op == "select":
        cursor = db.execute(request["query"], bind(request["query"], request.get("values", [])))
        names = [column[0] for column in cursor.description or []]
        return [dict(zip(names, row)) for row in cursor.fetchall()]
    if op == "execute":
        cursor = db.execute(request["query"], bind(request["query"], request.get("values", [])))
        return {"rowsAffected": cursor.rowcount, "lastInsertId": cursor.lastrowid or 0}
    if op == "script":
        db.executescript(request["query"])
        return None
    if op == "save_queued_note":
        return save_queued_note(db, request["request"])
    if op == "commit_note_sync":
        return commit_note_sync(db, request["request"])
    if op == "pairing_import_config":
        return pairing_import_config(db, request["request"])
    raise CommandError("unknown op " + op)


def main():
    db = sqlite3.connect(":memory:", isolation_level=None)
    for line in sys.stdin:
        request = json.loads(line)
        try:
            answer = {"id": request["id"], "ok": True, "result": handle(db, request)}
        except CommandError as error:
            answer = {"id": request["id"], "ok": False, "error": str(error)}
        except (sqlite3.Error, ValueError, KeyError, TypeError) as error:
            answer = {"id": request["id"], "ok": False, "error": f"{type(error).__name__}: {error}"}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
