/*
 * Counts kicks in a process-wide map keyed by queue kind and root path text, with one mutex around
 * each read and write.
 */
#include "transfer_queue/worker_kicks.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace transfer_queue {
namespace {

struct KickCounts {
    std::mutex mutex;
    std::map<std::pair<QueueKind, std::string>, std::uint64_t> counts;
};

KickCounts& kick_counts() {
    static KickCounts counts;
    return counts;
}

} // namespace

void kick_queue_worker(QueueKind kind, const std::filesystem::path& root) {
    KickCounts& counts = kick_counts();
    std::lock_guard lock(counts.mutex);
    // A new pair starts at 0, so its first kick makes it 1.
    ++counts.counts[{kind, root.string()}];
}

std::uint64_t queue_worker_kicks(QueueKind kind, const std::filesystem::path& root) {
    KickCounts& counts = kick_counts();
    std::lock_guard lock(counts.mutex);
    // Looked up with find, so asking about an unknown root adds no entry.
    auto found = counts.counts.find({kind, root.string()});
    return found == counts.counts.end() ? 0 : found->second;
}

} // namespace transfer_queue
