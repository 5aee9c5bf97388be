/*
 * Classifies upload records, builds the marker for an id cancelled before it was queued, and
 * reduces a record to what the interface may list.
 */
#include "native_upload/upload_record.h"

#include "transfer_queue/transfer_progress.h"

#include <array>

namespace native_upload {

using transfer_queue::field_str;
using transfer_queue::member;

bool is_upload_terminal(const json& record) {
    std::string state = field_str(record, "state");
    return state == "uploaded" || state == "duplicate" || state == "cancelled";
}

json cancellation_marker(const json& id, const json& destination, const json& vault_id) {
    return json{
        {"id", id},   {"destination", destination}, {"vaultId", vault_id},   {"state", "cancelled"},
        {"epoch", 1}, {"notEnqueued", true},        {"acknowledged", false}, {"loaded", 0},
        {"total", 0}, {"nextAttemptAt", 0}};
}

common::Result<json> upload_list_item(const QueueContext& queue, const json& record) {
    // An allow list: a new record field stays out of the interface until it is named here, which
    // keeps serverToken, descriptor and chunks out.
    static constexpr std::array kListed{
        "id",       "destination", "vaultId",      "state",      "pauseReason",   "uploadedChunks",
        "loaded",   "total",       "lastError",    "updatedAt",  "nextAttemptAt", "attempts",
        "response", "receipt",     "acknowledged", "notEnqueued"};
    json item = json::object();
    for (const char* key : kListed)
        if (const json* field = member(record, key))
            item[key] = *field;
    // Must follow the copy, which would otherwise overwrite the merged progress with the record's
    // older values.
    transfer_queue::merge_transfer_progress(record, item);
    if (field_str(record, "state") == "cancelled") {
        // If the job's state cannot be determined, the whole item fails.
        TRY_ASSIGN(bool idle, transfer_queue::upload_job_idle(queue, record));
        item["transportStopped"] = idle;
    }
    return item;
}

} // namespace native_upload
