// Where a successful list, resume, enqueue or set-scope asks for the queue's worker. The
// workers themselves come later; for now a kick is counted per queue and store root.
#pragma once

#include "transfer_queue/queue_store.h"

#include <cstdint>
#include <filesystem>

namespace transfer_queue {

void kick_queue_worker(QueueKind kind, const std::filesystem::path& root);
std::uint64_t queue_worker_kicks(QueueKind kind, const std::filesystem::path& root);

} // namespace transfer_queue
