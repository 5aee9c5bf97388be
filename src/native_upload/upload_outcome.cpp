/*
 * Turns the end of an upload job into the record's next state. Success becomes "uploaded" or
 * "duplicate", and failure becomes "waiting_network" with a time for the next attempt, or
 * "blocked". Each write takes queue.lock, reads the record afresh and compares the epoch before
 * changing it, so the caller must pass the epoch the job started with.
 */
#include "native_upload/upload_outcome.h"

#include "native_upload/upload_job.h"
#include "transfer_queue/clock.h"
#include "transfer_queue/transfer_checks.h"

#include <algorithm>
#include <limits>

namespace native_upload {
namespace {

namespace tq = transfer_queue;
using tq::field_str;
using tq::field_u64;

constexpr std::uint64_t kMaxAttempts = 8;
constexpr std::uint64_t kDelayCap = 30000;

bool running_state(const std::string& state) {
    return state == "queued" || state == "uploading" || state == "waiting_network";
}

bool epoch_matches(const json& record, std::uint64_t epoch) {
    return field_u64(record, "epoch") == epoch;
}

} // namespace

bool is_retryable_upload_error(std::string_view code) {
    return tq::is_retryable_transfer_error(code);
}

// Deterministic, so an id gets the same delay for the same attempt while different ids spread out.
// For id "ab" and attempt 1, h goes 1, 128, 4066; the jitter is 4066 mod 251 = 50 and the delay
// 1000 + 50 = 1050 ms.
std::uint64_t upload_retry_delay(std::string_view id, std::uint64_t attempts) {
    std::uint64_t h = attempts;
    for (unsigned char byte : id)
        h = h * 31 + byte;
    std::uint64_t jitter = h % 251;
    // 500 << 6 is already 32000, above the cap. Branching there also keeps a large attempts value
    // from shifting past the width of the type.
    std::uint64_t base =
        attempts >= 6 ? kDelayCap : std::min<std::uint64_t>(500ULL << attempts, kDelayCap);
    return std::min(base + jitter, kDelayCap);
}

common::Result<json> record_upload_success(const QueueContext& queue, std::string_view id,
                                           std::uint64_t epoch, const json& result) {
    TRY_ASSIGN(tq::FileLock lock, tq::lock_queue(queue));
    TRY_ASSIGN(json record, check_upload_continue(queue, id, epoch));
    // run_upload_job returns a receipt when the relay already holds the recording; loaded then
    // stays as it was, since this job did not finish the transfer.
    if (const json* receipt = tq::member(result, "receipt")) {
        record["state"] = "duplicate";
        record["receipt"] = *receipt;
    } else {
        record["state"] = "uploaded";
        record["response"] = result;
        record["loaded"] = field_u64(record, "total");
    }
    record["nextAttemptAt"] = 0;
    record["lastError"] = nullptr;
    record["attempts"] = 0;
    TRY(tq::save_transfer_record(queue, record));
    return record;
}

common::Result<void> record_upload_failure(const QueueContext& queue, std::string_view code,
                                           std::string_view id, std::uint64_t epoch) {
    TRY_ASSIGN(tq::FileLock lock, tq::lock_queue(queue));
    TRY_ASSIGN(json record, tq::read_transfer_record(queue, id));
    // An overtaken failure returns success without writing, leaving the command's state in place.
    if (!epoch_matches(record, epoch) || !running_state(field_str(record, "state")))
        return {};
    TRY_ASSIGN(json scope, tq::read_transfer_scope(queue));
    if (!tq::same_transfer_scope(record, scope))
        return {};
    std::uint64_t attempts = std::min(field_u64(record, "attempts") + 1, kMaxAttempts);
    // Stored attempts of 6 become 7 and still retry; 7 become 8 and block.
    bool retry = is_retryable_upload_error(code) && attempts <= kMaxAttempts - 1 &&
                 !tq::field_true(record, "serverRetryBlocked");
    record["attempts"] = attempts;
    record["state"] = retry ? "waiting_network" : "blocked";
    record["lastError"] = std::string(code);
    std::uint64_t next = 0;
    if (retry) {
        std::uint64_t now = tq::now_millis();
        std::uint64_t delay = upload_retry_delay(id, attempts);
        std::uint64_t at = delay > std::numeric_limits<std::uint64_t>::max() - now
                               ? std::numeric_limits<std::uint64_t>::max()
                               : now + delay;
        // A server wait that is already past loses to the computed time; a blocked record keeps 0.
        next = std::max(at, field_u64(record, "serverRetryAt"));
    }
    record["nextAttemptAt"] = next;
    return tq::save_transfer_record(queue, record);
}

common::Result<void> cancel_upload_record(const QueueContext& queue, std::string_view code,
                                          std::string_view id, std::uint64_t epoch) {
    TRY_ASSIGN(tq::FileLock lock, tq::lock_queue(queue));
    TRY_ASSIGN(json record, tq::read_transfer_record(queue, id));
    if (!epoch_matches(record, epoch))
        return {};
    record["state"] = "cancelled";
    record["lastError"] = std::string(code);
    return tq::save_transfer_record(queue, record);
}

common::Result<void> unpin_upload_chunks(const QueueContext& queue, const json& record) {
    TRY_ASSIGN(tq::FileLock lock, tq::lock_queue(queue));
    return tq::release_upload_pins(queue, record);
}

} // namespace native_upload
