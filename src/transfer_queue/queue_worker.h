// The frame both queue workers run in: the queue folder opened and its worker.lock held for the
// whole run, so one worker serves a folder across processes (a second one simply ends), and
// the pass that reads the live records of the current scope under queue.lock.
#pragma once

#include "common/result.h"
#include "transfer_queue/queue_store.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace transfer_queue {

// Records queued, in transfer or waiting for the network, in the queue's scope.
common::Result<std::vector<json>> load_live_records(const QueueContext& queue);

// Runs `body(queue)` holding worker.lock; ends at once when another worker holds it.
template <typename Body>
common::Result<void> run_queue_worker(const std::filesystem::path& root, QueueKind kind,
                                      Body body) {
    TRY_ASSIGN(QueueContext queue, open_queue_dir(root, kind));
    TRY_ASSIGN(auto worker_lock,
               lock_file(queue.queue, "worker.lock", LockWait::try_only, storage_code(kind)));
    if (!worker_lock)
        return {};
    return body(queue);
}

} // namespace transfer_queue
