/*
 * Carries out the download commands on records kept by the transfer queue. download_command routes
 * an operation, which reads its record, changes the copy in memory, saves it and answers with a
 * reduced list item. The record's epoch ties running work to the state it started from: restarts
 * and controls raise it, and check_current_download then turns the old number away. Pins tie file
 * handles to a transfer and are released once its end has been acknowledged. Errors return early,
 * so a change not yet saved is lost with the copy.
 */
#include "native_download/download_commands.h"

#include "transfer_queue/crash_point.h"
#include "transfer_queue/queue_codes.h"
#include "transfer_queue/scope_change.h"
#include "transfer_queue/transfer_checks.h"
#include "transfer_queue/transfer_progress.h"

#include <array>

namespace native_download {
namespace {

namespace codes = transfer_queue::codes;
namespace tq = transfer_queue;
using tq::fail;
using tq::field_str;
using tq::field_true;
using tq::field_u64;
using tq::member;

// Makes earlier holders of the number stale: work started at epoch 3 fails check_current_download
// once the record says 4. Takes effect only when the caller saves the record.
void bump_epoch(json& record) {
    record["epoch"] = field_u64(record, "epoch") + 1;
}

// "paused" is neither active nor terminal: work on it must stop, yet it can still be resumed.
bool is_active(const json& record) {
    std::string state = field_str(record, "state");
    return state == "queued" || state == "downloading" || state == "waiting_network";
}

// The resume step handed to change_transfer_scope. Unlike the resumeDownload command, it leaves
// the attempts, lastError and the token as they are.
void resume_download(json& record) {
    record["state"] = "queued";
    record["pauseReason"] = nullptr;
    record["nextAttemptAt"] = 0;
}

common::Result<json> set_download_scope(const QueueContext& queue, const json& request) {
    TRY(tq::change_transfer_scope(queue, request, {is_download_terminal, resume_download}));
    return list_downloads(queue);
}

// Can be repeated with the same descriptor id: an unacknowledged record is kept with its progress,
// an acknowledged one is started over, and an unknown id gets a new record.
common::Result<json> enqueue_download(const QueueContext& queue, const json& request) {
    if (!tq::is_valid_token(member(request, "serverToken")))
        return fail(codes::kInvalidToken);
    // Only a JSON true counts as confirmation; 1 or "true" is refused.
    const json* requested = member(request, "requested");
    if (!requested || !requested->is_boolean() || !requested->get<bool>())
        return fail("transfer_download_confirmation_required");
    static const json null_value = nullptr;
    const json* given = member(request, "descriptor");
    TRY_ASSIGN(json descriptor, tq::validate_transfer_descriptor(given ? *given : null_value));
    // at() throws for a missing key, so this relies on download_command having run
    // validate_destination first.
    const json& destination = request.at("destination");
    const json& vault_id = request.at("vaultId");
    TRY_ASSIGN(std::string fingerprint, download_fingerprint(descriptor, destination, vault_id));
    std::string id = field_str(descriptor, "id");
    TRY_ASSIGN(std::string name, tq::transfer_record_name(id));

    std::uint64_t epoch = 1;
    if (tq::file_exists(queue.queue, name)) {
        TRY_ASSIGN(json old, tq::read_transfer_record(queue, id));
        // The id alone does not prove a repeat. A different descriptor, destination or vault under
        // the same id is a conflict and leaves the old record as it was.
        const json* stored = member(old, "fingerprint");
        if (!stored || !stored->is_string() || *stored != fingerprint)
            return fail(codes::kImmutableConflict);
        // Only the token is renewed. State, epoch and chunks stay, so running work goes on and a
        // paused download stays paused.
        if (!field_true(old, "acknowledged")) {
            old["serverToken"] = request.at("serverToken");
            TRY(tq::save_transfer_record(queue, old));
            return download_list_item(old);
        }
        // Must precede the overwrite: the new record starts with no chunks, and the handles of
        // pins still held would be lost with the old one.
        TRY(release_download_pins(queue, old));
        // Continues the old count instead of restarting at 1: after epoch 4 comes 5, so work left
        // from the earlier run cannot match the new record.
        epoch = field_u64(old, "epoch") + 1;
    } else {
        // Only a new record adds to the queue; replacing an acknowledged one skips this test.
        TRY(tq::ensure_download_capacity(queue));
    }
    json record = {{"id", id},
                   {"descriptor", descriptor},
                   {"destination", destination},
                   {"vaultId", vault_id},
                   {"serverToken", request.at("serverToken")},
                   {"fingerprint", fingerprint},
                   {"state", "queued"},
                   {"epoch", epoch},
                   {"attempts", 0},
                   {"downloadedChunks", json::array()},
                   {"loaded", 0},
                   {"total", field_u64(descriptor, "byteLength")},
                   {"nextAttemptAt", 0}};
    // A download for another scope is still accepted, but saved as paused, so it is not active
    // until something resumes it.
    TRY_ASSIGN(json scope, tq::read_transfer_scope(queue));
    if (!tq::same_transfer_scope(record, scope)) {
        record["state"] = "paused";
        record["pauseReason"] = "scope";
    }
    TRY(tq::save_transfer_record(queue, record));
    return download_list_item(record);
}

// Saves twice around the release of the pins. If the run stops in between, the stored record is
// already acknowledged and still lists its handles, so list_downloads can release them later.
common::Result<json> acknowledge_download(const QueueContext& queue, json& record) {
    if (!is_download_terminal(record))
        return fail(codes::kDownloadNotComplete);
    record["acknowledged"] = true;
    TRY(tq::save_transfer_record(queue, record));
    tq::crash_point("download_acknowledged");
    TRY(release_download_pins(queue, record));
    // Dropped only after the release has succeeded, because pendingChunk and downloadedChunks are
    // where release_download_pins finds the handles.
    for (const char* key : {"serverToken", "descriptor", "pendingChunk"})
        record.erase(key);
    record["downloadedChunks"] = json::array();
    TRY(tq::save_transfer_record(queue, record));
    return download_list_item(record);
}

common::Result<json> record_operation(const QueueContext& queue, std::string_view operation,
                                      const json& request) {
    TRY_ASSIGN(json record, tq::read_transfer_record(queue, field_str(request, "id")));
    // The caller must name the destination and vault stored in the record; knowing the id is not
    // enough to control it.
    if (!tq::field_equal(record, "destination", request, "destination") ||
        !tq::field_equal(record, "vaultId", request, "vaultId"))
        return fail(codes::kScopeChanged);
    // Stands before the terminal test, so a finished download can be cancelled too. The chunk
    // list, pendingChunk and pins are left in place here; they go when the cancelled record is
    // acknowledged.
    if (operation == "cancelDownload") {
        record["state"] = "cancelled";
        record["pauseReason"] = nullptr;
        record["lastError"] = nullptr;
        record["nextAttemptAt"] = 0;
        if (field_true(record, "acknowledged")) {
            static const json none = json::array();
            const json* chunks = member(record, "downloadedChunks");
            record["loaded"] = tq::downloaded_plain_bytes(chunks ? *chunks : none);
        }
        bump_epoch(record);
        TRY(tq::save_transfer_record(queue, record));
        return download_list_item(record);
    }
    if (operation == "acknowledgeDownload")
        return acknowledge_download(queue, record);
    // Pausing or resuming an ended download is no error: it answers the record unchanged, with no
    // save and no new epoch.
    if (is_download_terminal(record))
        return download_list_item(record);
    if (operation == "pauseDownload") {
        record["state"] = "paused";
        record["pauseReason"] = "user";
        record["lastError"] = nullptr;
    } else if (operation == "resumeDownload") {
        // The record's scope must be the current one before it may run again, otherwise
        // check_current_download would stop it at once.
        TRY_ASSIGN(json scope, tq::read_transfer_scope(queue));
        if (!tq::same_transfer_scope(record, scope))
            return fail(codes::kScopeChanged);
        if (!tq::is_valid_token(member(request, "serverToken")))
            return fail(codes::kInvalidToken);
        record["serverToken"] = request.at("serverToken");
        record["state"] = "queued";
        record["pauseReason"] = nullptr;
        // A resume by command starts with a fresh count of attempts and no waiting time.
        record["attempts"] = 0;
        record["nextAttemptAt"] = 0;
        record["lastError"] = nullptr;
    } else {
        return fail("invalid_download_control");
    }
    bump_epoch(record);
    TRY(tq::save_transfer_record(queue, record));
    return download_list_item(record);
}

} // namespace

bool is_download_terminal(const json& record) {
    std::string state = field_str(record, "state");
    return state == "downloaded" || state == "cancelled";
}

// Wrapping the three values in an array fixes their order and keeps them apart in the hashed text.
// enqueue_download passes the descriptor as the validator returned it, so repeats are compared in
// that form.
common::Result<std::string> download_fingerprint(const json& descriptor, const json& destination,
                                                 const json& vault_id) {
    TRY_ASSIGN(std::string text,
               tq::compact_json(json::array({descriptor, destination, vault_id})));
    return tq::sha256_hex(text);
}

// Copies named fields only, which keeps the serverToken, fingerprint and descriptor out of this
// copy. A field the record lacks is left out, not set to null.
json download_list_item(const json& record) {
    static constexpr std::array kListed{
        "id",     "destination", "vaultId",   "state",     "pauseReason",   "downloadedChunks",
        "loaded", "total",       "lastError", "updatedAt", "nextAttemptAt", "acknowledged"};
    json item = json::object();
    for (const char* key : kListed)
        if (const json* field = member(record, key))
            item[key] = *field;
    const json* pending = member(record, "pendingChunk");
    if (field_str(record, "state") == "cancelled" && pending && pending->is_object())
        item["pendingChunk"] = *pending;
    tq::merge_transfer_progress(record, item);
    return item;
}

// Collects the handles of the finished chunks and the pending one, then removes their pins one by
// one. It can be run again after a partial failure, since pins already gone are skipped.
common::Result<void> release_download_pins(const QueueContext& queue, const json& record) {
    std::vector<std::string> handles;
    if (const json* chunks = member(record, "downloadedChunks"); chunks && chunks->is_array())
        for (const json& chunk : *chunks)
            handles.push_back(field_str(chunk, "handle"));
    if (const json* pending = member(record, "pendingChunk"))
        if (const json* handle = member(*pending, "handle"); handle && handle->is_string())
            handles.push_back(handle->get<std::string>());
    for (const std::string& handle : handles) {
        TRY_ASSIGN(std::optional<json> pin, tq::read_pin(queue, handle));
        if (!pin)
            continue;
        // A pin held by another transfer, or for another direction, is left alone and ends the
        // call. With handles A, B and C and a foreign pin on B, A is released and C is not
        // reached.
        if (!tq::field_equal(*pin, "id", record, "id") ||
            field_str(*pin, "direction") != "download")
            return fail(codes::kImmutableConflict);
        TRY_ASSIGN(std::string name, tq::upload_pin_name(handle));
        TRY(tq::remove_file(queue.root, name, codes::kDownloadStorageFailed));
    }
    return {};
}

// Acknowledged records are hidden from the answer, but each listing tries again to release pins
// they still hold.
common::Result<json> list_downloads(const QueueContext& queue) {
    TRY_ASSIGN(std::vector<json> records, tq::load_queue(queue));
    json items = json::array();
    for (const json& record : records) {
        if (field_true(record, "acknowledged")) {
            // A pin this record cannot release (another transfer's, say) stays with the record;
            // the rest of the queue still lists.
            (void)release_download_pins(queue, record);
            continue;
        }
        items.push_back(download_list_item(record));
    }
    return items;
}

// Reads the record and scope from storage on each call, so a pause or scope change saved meanwhile
// is noticed.
common::Result<json> load_current_download(const QueueContext& queue, std::string_view id,
                                           std::uint64_t epoch) {
    TRY_ASSIGN(json record, tq::read_transfer_record(queue, id));
    TRY_ASSIGN(json scope, tq::read_transfer_scope(queue));
    TRY(check_current_download(record, scope, id, epoch));
    return record;
}

common::Result<void> check_current_download(const json& record, const json& scope,
                                            std::string_view id, std::uint64_t epoch) {
    // Tested before the contents, so work overtaken by a pause, cancel or scope change hears
    // "download_stopped" and not that its record is invalid.
    if (field_u64(record, "epoch") != epoch || !is_active(record) ||
        !tq::same_transfer_scope(record, scope))
        return fail("download_stopped");
    static const json null_value = nullptr;
    const json* descriptor = member(record, "descriptor");
    TRY_ASSIGN(json normalised,
               tq::validate_transfer_descriptor(descriptor ? *descriptor : null_value));
    const json* chunks = member(record, "downloadedChunks");
    // The stored parts must agree with one another: with a chunkCount of 4, four finished chunks
    // pass and five are refused, and the descriptor's length must equal the total.
    if (!chunks || !chunks->is_array() || field_str(normalised, "id") != id ||
        field_u64(normalised, "byteLength") != field_u64(record, "total") ||
        field_u64(normalised, "chunkCount") < chunks->size() ||
        !tq::check_downloaded_chunks(record, *chunks))
        return fail(codes::kDownloadInvalidState);
    return {};
}

common::Result<json> download_command(const QueueContext& queue, std::string_view operation,
                                      const json& request) {
    static const json empty = json::object();
    // A request that is not an object is treated as an empty one, so the lookups below find
    // missing fields and not a wrong type.
    const json& input = request.is_object() ? request : empty;
    if (operation == "setDownloadScope")
        return set_download_scope(queue, input);
    if (operation == "listDownloads")
        return list_downloads(queue);
    // The two operations above are answered without a destination; everything from here on works
    // on one download and needs it.
    TRY(tq::validate_destination(input, tq::ScopeAbsence::refused));
    if (operation == "enqueueDownload")
        return enqueue_download(queue, input);
    return record_operation(queue, operation, input);
}

} // namespace native_download
