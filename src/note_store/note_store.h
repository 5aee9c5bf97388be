// The two native writes of a note and its pending operation, each one compare-and-swap in one
// transaction on the database the page has loaded.
//
// A note is one row of `notes`; while it carries a change the server has not accepted, its
// pending operation is the JSON text in `outbox.operation_json` of the row keyed by its id. The
// native side never re-serialises that text: a guard holds only when the stored text equals the
// expected text byte for byte, so the same operation with its keys in another order or with other
// white space never matches. A note whose purged_at is set is a tombstone that neither command
// revives, edits or re-dates.
//
// The note is bound in its column form: times as 64-bit integers, pinned as the integer 1 or 0,
// none as SQL NULL (deletedAt, syncedBody, purgedAt; an absent serverRevision is 0 already).
//
// Answers: true when both rows were written, false when the swap was lost (nothing written), or
// one of the error codes below, each the whole error string.
#pragma once

#include "common/result.h"
#include "lib/requests/records.h"
#include "shell/app.h"

#include <string_view>

namespace note_store {

// The page has not loaded the client database yet; tested before the request is looked at.
inline constexpr const char* kDatabaseNotLoaded = "local_note_database_not_loaded";
// The request breaks a rule of the note, its operation or the purge fence; nothing was touched.
inline constexpr const char* kInvalidOperation = "invalid_local_note_operation";
// A database failure; whatever the transaction did is rolled back.
inline constexpr const char* kStorageFailed = "local_note_storage_failed";

// Succeeds when `operation_json` is one JSON value that describes `note`: opId a non-empty
// string; noteId, body, createdAt, updatedAt, deletedAt and pinned equal to the note's, integers
// written without fraction or exponent, pinned a boolean. Other keys are not examined. Refuses
// every operation of a note with an empty id or a purgedAt; every refusal is kInvalidOperation.
common::Result<void> check_note_operation(const requests::Note& note,
                                          std::string_view operation_json);

// native_save_queued_note: writes the outbox row (updating it only while it holds
// `expected_operation_json`, or inserting it only while there is none when that is absent), then
// the note row unless the stored row is purged.
common::Result<bool> save_queued_note(shell::AppHandle& app, const requests::SaveRequest& request);

// native_commit_note_sync: writes the note only while its row equals `expected_note` in every
// column (or is absent when none is expected) and the outbox row holds `expected_operation_json`
// (or is absent when none is expected); then leaves `next_operation_json` pending, or none.
common::Result<bool> commit_note_sync(shell::AppHandle& app,
                                      const requests::SyncCommitRequest& request);

} // namespace note_store
