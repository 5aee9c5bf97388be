/*
 * Runs the upload queue's control operations on JSON records, one per upload id. upload_command is
 * the entry: for an enqueue it first does the slow chunk hashing, then it takes the queue lock and
 * picks the handler by name. Pause, resume, cancel and acknowledge share one path that loads the
 * record, checks that it belongs to the requested destination and vault, changes it, saves it and
 * answers with its list item. Pins on chunk files are released once an upload is over, and listing
 * tries again for terminal records.
 */
#include "native_upload/upload_commands.h"

#include "native_upload/upload_enqueue.h"
#include "native_upload/upload_record.h"
#include "transfer_queue/clock.h"
#include "transfer_queue/queue_codes.h"
#include "transfer_queue/scope_change.h"
#include "transfer_queue/transfer_checks.h"

namespace native_upload {
namespace {

namespace codes = transfer_queue::codes;
namespace tq = transfer_queue;
using tq::fail;
using tq::field_str;
using tq::field_u64;
using tq::member;

// In milliseconds, like now_millis(), so 86400000 is 24 hours.
constexpr std::uint64_t kServerWaitLimit = 86400000;

void bump_epoch(json& record) {
    record["epoch"] = field_u64(record, "epoch") + 1;
}

common::Result<json> set_upload_scope(const QueueContext& queue, const json& request) {
    TRY(tq::change_transfer_scope(queue, request, {is_upload_terminal, normalize_retry_state}));
    return list_uploads(queue);
}

// Cancelled and no job runs on it: its pins can go.
common::Result<void> release_if_stopped(const QueueContext& queue, const json& record) {
    if (field_str(record, "state") != "cancelled")
        return {};
    // A job may still be using the chunks of a cancelled upload. The pins then stay and the call
    // still succeeds; a repeated cancel or a later listing tries again.
    TRY_ASSIGN(bool idle, tq::upload_job_idle(queue, record));
    if (!idle)
        return {};
    return tq::release_upload_pins(queue, record);
}

common::Result<json> record_operation(const QueueContext& queue, std::string_view operation,
                                      const json& request) {
    TRY(tq::validate_destination(request, tq::ScopeAbsence::refused));
    std::string id = field_str(request, "id");
    TRY_ASSIGN(std::string name, tq::transfer_record_name(id));
    // A cancel can come before its enqueue. The saved marker occupies the id, so a later
    // enqueueUpload finds a record and does not start a new upload. The marker is one more record,
    // hence the capacity check.
    if (operation == "cancelUpload" && !tq::file_exists(queue.queue, name)) {
        TRY(tq::ensure_upload_capacity(queue));
        json marker = cancellation_marker(id, request.at("destination"), request.at("vaultId"));
        TRY(tq::save_transfer_record(queue, marker));
        return upload_list_item(queue, marker);
    }
    TRY_ASSIGN(json record, tq::read_transfer_record(queue, id));
    if (!tq::field_equal(record, "destination", request, "destination") ||
        !tq::field_equal(record, "vaultId", request, "vaultId"))
        return fail(codes::kScopeChanged);

    if (operation == "acknowledgeUpload") {
        if (!is_upload_terminal(record))
            return fail(codes::kUploadNotComplete);
        // Pins are released while the record still lists its chunks, and a failure here leaves the
        // saved record unchanged. The fingerprint is not erased below, so a repeated enqueue of
        // this id can still be compared with it.
        TRY(tq::release_upload_pins(queue, record));
        for (const char* key : {"serverToken", "chunks", "response", "descriptor"})
            record.erase(key);
        record["acknowledged"] = true;
        TRY(tq::save_transfer_record(queue, record));
        return upload_list_item(queue, record);
    }
    // Pause, resume and cancel leave a terminal record as it is, with no new epoch, but may still
    // release pins that a running job held back.
    if (is_upload_terminal(record)) {
        TRY(release_if_stopped(queue, record));
        return upload_list_item(queue, record);
    }
    if (operation == "pauseUpload") {
        record["state"] = "paused";
        record["pauseReason"] = "user";
        record["lastError"] = nullptr;
    } else if (operation == "cancelUpload") {
        record["state"] = "cancelled";
        record["pauseReason"] = nullptr;
        record["lastError"] = nullptr;
        record["nextAttemptAt"] = 0;
    } else {
        // Of the four operations upload_command sends here, just resumeUpload is left. It needs
        // the queue's current scope to match the record's and replaces the stored token.
        TRY_ASSIGN(json scope, tq::read_transfer_scope(queue));
        if (!tq::same_transfer_scope(record, scope))
            return fail(codes::kScopeChanged);
        TRY(tq::validate_transfer_token(request));
        record["serverToken"] = request.at("serverToken");
        // May leave the record waiting or blocked: resuming does not cut short a wait set by the
        // server.
        normalize_retry_state(record);
        record["attempts"] = 0;
    }
    // An enqueued record starts at 1, so a pause makes it 2 and a resume after that 3.
    bump_epoch(record);
    TRY(tq::save_transfer_record(queue, record));
    // Runs after the save, so that pins are dropped once the cancelled state is stored; if the
    // save fails, they stay.
    TRY(release_if_stopped(queue, record));
    return upload_list_item(queue, record);
}

} // namespace

void normalize_retry_state(json& record) {
    record["pauseReason"] = nullptr;
    std::uint64_t now = tq::now_millis();
    std::uint64_t retry_at = field_u64(record, "serverRetryAt");
    // This test also keeps the unsigned subtraction from wrapping. A retry time 60000 ahead gives
    // waiting_network; one 90000000 ahead is over the limit and gives blocked.
    if (retry_at > now) {
        record["state"] = retry_at - now <= kServerWaitLimit ? "waiting_network" : "blocked";
        record["nextAttemptAt"] = retry_at;
        const json* code = member(record, "serverRetryCode");
        record["lastError"] = code && code->is_string() ? *code : json("transfer_http_429");
        return;
    }
    record["state"] = "queued";
    record["nextAttemptAt"] = 0;
    record["lastError"] = nullptr;
    record["serverRetryAt"] = 0;
    record["serverRetryBlocked"] = false;
}

common::Result<json> list_uploads(const QueueContext& queue) {
    TRY_ASSIGN(std::vector<json> records, tq::load_queue(queue));
    json items = json::array();
    for (const json& record : records) {
        // One record whose pins cannot be released (a cancelled upload whose job still runs
        // included) keeps them and still lists: the rest of the queue stays visible.
        if (is_upload_terminal(record))
            (void)tq::release_upload_pins(queue, record);
        // Checked after the release attempt, so acknowledged records get that attempt too although
        // they are not listed.
        if (tq::field_true(record, "acknowledged"))
            continue;
        TRY_ASSIGN(json item, upload_list_item(queue, record));
        items.push_back(std::move(item));
    }
    return items;
}

common::Result<json> upload_command(const QueueContext& queue, std::string_view operation,
                                    const json& request) {
    static const json empty = json::object();
    const json& input = request.is_object() ? request : empty;
    HashedChunks ahead;
    // Hashing reads whole chunk files, so it runs before the lock to keep other holders from
    // waiting on it. The result is a hint that enqueue_upload checks against the files again.
    if (operation == "enqueueUpload")
        ahead = hash_upload_chunks_ahead(queue, input);
    TRY_ASSIGN(tq::FileLock lock, tq::lock_queue(queue));
    if (operation == "setUploadScope")
        return set_upload_scope(queue, input);
    if (operation == "enqueueUpload")
        return enqueue_upload(queue, input, ahead);
    if (operation == "listUploads")
        return list_uploads(queue);
    if (operation == "pauseUpload" || operation == "resumeUpload" || operation == "cancelUpload" ||
        operation == "acknowledgeUpload")
        return record_operation(queue, operation, input);
    return fail("invalid_upload_control");
}

} // namespace native_upload
