/*
 * Applies a new scope to a whole queue in one pass over its records, saving each changed record on
 * its own.
 */
#include "transfer_queue/scope_change.h"

#include "transfer_queue/transfer_checks.h"

namespace transfer_queue {

common::Result<void> change_transfer_scope(const QueueContext& queue, const json& request,
                                           ScopeRules rules) {
    TRY(validate_destination(request, ScopeAbsence::allowed));
    json scope = {
        {"destination",
         field_null(request, "destination") ? json(nullptr) : request.at("destination")},
        {"vaultId", field_null(request, "vaultId") ? json(nullptr) : request.at("vaultId")}};
    // Written before any record. If a later save fails, records not yet paused keep their state,
    // but load_live_records compares them with the new scope and leaves them out.
    TRY(write_json_atomic(queue.queue, "scope.json", scope));
    TRY_ASSIGN(std::vector<json> records, load_queue(queue));
    for (json& record : records) {
        if (rules.finished(record) || field_str(record, "state") == "blocked" ||
            field_str(record, "pauseReason") == "user")
            continue;
        // False for every record when the scope was cleared, so all records reaching this test are
        // then paused.
        if (same_transfer_scope(record, scope)) {
            if (field_str(record, "pauseReason") != "scope")
                continue;
            rules.resume(record);
        } else {
            record["state"] = "paused";
            record["pauseReason"] = "scope";
        }
        // Also raised for a record that the scope had already paused and that stays outside.
        record["epoch"] = field_u64(record, "epoch") + 1;
        TRY(save_transfer_record(queue, record));
    }
    return {};
}

} // namespace transfer_queue
