// Live byte counts of running transfers. Transfer threads report what has moved; the list
// operations merge a fresh entry (at most 1500 ms old, same epoch) into the record's list item.
// Process-wide, one mutex, never held while a file is locked by this map itself: callers take
// it under their queue.lock, never the reverse.
#pragma once

#include "transfer_queue/queue_json.h"

#include <cstdint>

namespace transfer_queue {

inline constexpr std::uint64_t kProgressFreshMillis = 1500;

void record_transfer_progress(const json& record, std::uint64_t loaded);
// Sets transferredLoaded and progressUpdatedAt on `item` from a fresh entry of the same epoch;
// drops the record's entry when it is neither uploading nor downloading.
void merge_transfer_progress(const json& record, json& item);

} // namespace transfer_queue
