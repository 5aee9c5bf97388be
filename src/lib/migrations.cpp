/*
 * Holds the SQL text of the client schema's steps and returns them as a list for the SQL plugin.
 * Steps 2 and 5 alter the notes table that step 1 creates, so they depend on the ascending order;
 * steps 3 and 4 only add tables of their own.
 */
#include "lib/migrations.h"

namespace lib {
namespace {

// Each text opens with a line feed and ends with one; indentation is four spaces, never tabs.

constexpr const char* kCreateClientStore = R"sql(
CREATE TABLE IF NOT EXISTS notes (
    id TEXT PRIMARY KEY,
    body TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER,
    pinned INTEGER NOT NULL DEFAULT 0,
    server_revision INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS outbox (
    note_id TEXT PRIMARY KEY,
    operation_json TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL
);
)sql";

// No IF NOT EXISTS guard is possible on ADD COLUMN: the bookkeeping runs it once.
constexpr const char* kRememberLastSyncedNoteBody = R"sql(
ALTER TABLE notes ADD COLUMN synced_body TEXT;
)sql";

// The record is kept as one JSON text beside its id, so a new attribute in it needs no new column.
constexpr const char* kStoreLocalImageAttachments = R"sql(
CREATE TABLE IF NOT EXISTS attachments (
    id TEXT PRIMARY KEY,
    record_json TEXT NOT NULL
);
)sql";

// The pair key allows one handle per chunk index within a transfer. No foreign key ties chunks to
// transfer_records, so deleting a record leaves its chunk rows.
constexpr const char* kStoreTransferRecordsAndChunkHandles = R"sql(
CREATE TABLE IF NOT EXISTS transfer_records (id TEXT PRIMARY KEY, record_json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS transfer_chunks (
    transfer_id TEXT NOT NULL, chunk_index INTEGER NOT NULL, file_handle TEXT NOT NULL,
    PRIMARY KEY (transfer_id, chunk_index)
);
)sql";

// Without a default, rows that already exist get NULL here.
constexpr const char* kPersistIrreversibleNotePurgeFences = R"sql(
ALTER TABLE notes ADD COLUMN purged_at INTEGER;
)sql";

} // namespace

std::vector<sql::Migration> client_migrations() {
    return {
        {1, "create_client_store", kCreateClientStore},
        {2, "remember_last_synced_note_body", kRememberLastSyncedNoteBody},
        {3, "store_local_image_attachments", kStoreLocalImageAttachments},
        {4, "store_transfer_records_and_chunk_handles", kStoreTransferRecordsAndChunkHandles},
        {5, "persist_irreversible_note_purge_fences", kPersistIrreversibleNotePurgeFences},
    };
}

} // namespace lib
