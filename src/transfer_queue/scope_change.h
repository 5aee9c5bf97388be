// A change of a queue's scope: the new scope.json, then every record that may still run is
// paused ("scope") when it lies outside the new scope, or resumed when the new scope is its own
// again and the scope had paused it; each such change raises the record's epoch. Records that
// finished, are blocked or were paused by the user are left alone. The two queues differ only
// in what finished means and how a record resumes.
#pragma once

#include "common/result.h"
#include "transfer_queue/queue_store.h"

namespace transfer_queue {

struct ScopeRules {
    bool (*finished)(const json& record);
    void (*resume)(json& record);
};

// The caller holds queue.lock.
common::Result<void> change_transfer_scope(const QueueContext& queue, const json& request,
                                           ScopeRules rules);

} // namespace transfer_queue
