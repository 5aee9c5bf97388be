/*
 * Takes a snapshot of one queue for its worker. The scope and the records are read under one hold
 * of queue.lock, so no scope change falls between them; the lock ends on return, and the records
 * can be stale afterwards.
 */
#include "transfer_queue/queue_worker.h"

#include "transfer_queue/transfer_checks.h"

namespace transfer_queue {

common::Result<std::vector<json>> load_live_records(const QueueContext& queue) {
    TRY_ASSIGN(FileLock lock, lock_queue(queue));
    TRY_ASSIGN(json scope, read_transfer_scope(queue));
    TRY_ASSIGN(std::vector<json> records, load_queue(queue));
    const char* moving = queue.kind == QueueKind::upload ? "uploading" : "downloading";
    std::vector<json> live;
    for (json& record : records) {
        std::string state = field_str(record, "state");
        if ((state == "queued" || state == moving || state == "waiting_network") &&
            same_transfer_scope(record, scope))
            live.push_back(std::move(record));
    }
    return live;
}

} // namespace transfer_queue
