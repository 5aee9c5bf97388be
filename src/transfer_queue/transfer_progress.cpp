/*
 * Keeps the latest byte count of each reported transfer in one process-wide hash map and copies it
 * into list items on request. A report builds a key from the record and overwrites the entry
 * stored under it; a merge builds the key the same way, so the two meet only when destination,
 * vault id, id and direction agree. A merge is also what removes entries, once the record's state
 * is no longer a running one.
 */
#include "transfer_queue/transfer_progress.h"

#include "transfer_queue/clock.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace transfer_queue {
namespace {

struct ProgressKey {
    std::string destination;
    std::string vault_id;
    std::string id;
    std::string direction;
    bool operator==(const ProgressKey&) const = default;
};

struct ProgressKeyHash {
    std::size_t operator()(const ProgressKey& key) const {
        std::hash<std::string> h;
        std::size_t seed = h(key.destination);
        for (const std::string* part : {&key.vault_id, &key.id, &key.direction})
            seed ^= h(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        return seed;
    }
};

struct ProgressEntry {
    std::uint64_t epoch = 0;
    std::uint64_t loaded = 0;
    std::uint64_t updated_at = 0;
};

struct ProgressMap {
    std::mutex mutex;
    std::unordered_map<ProgressKey, ProgressEntry, ProgressKeyHash> entries;
};

// Created by the first report; a merge before any report touches nothing.
std::atomic<ProgressMap*> created{nullptr};

ProgressMap& progress_map() {
    static ProgressMap map;
    created.store(&map);
    return map;
}

// The direction is read off the record's shape: having downloadedChunks makes it a download. An
// upload and a download with the same ids thus keep separate entries.
ProgressKey transfer_progress_key(const json& record) {
    return {field_str(record, "destination"), field_str(record, "vaultId"), field_str(record, "id"),
            member(record, "downloadedChunks") ? "download" : "upload"};
}

} // namespace

void record_transfer_progress(const json& record, std::uint64_t loaded) {
    ProgressMap& map = progress_map();
    ProgressEntry entry;
    entry.epoch = field_u64(record, "epoch");
    const json* total = member(record, "total");
    // A signed total counts only if not negative. With total 10, loaded 15 is stored as 10; with a
    // missing, negative or fractional total, 0 is stored whatever was loaded.
    bool has_total = total && total->is_number_integer() &&
                     (total->is_number_unsigned() || total->get<std::int64_t>() >= 0);
    entry.loaded = has_total ? std::min(loaded, field_u64(record, "total")) : 0;
    entry.updated_at = now_millis();
    ProgressKey key = transfer_progress_key(record);
    std::lock_guard lock(map.mutex);
    map.entries.insert_or_assign(std::move(key), entry);
}

void merge_transfer_progress(const json& record, json& item) {
    ProgressMap* map = created.load();
    if (!map)
        return;
    ProgressKey key = transfer_progress_key(record);
    std::string state = field_str(record, "state");
    std::lock_guard lock(map->mutex);
    if (state != "uploading" && state != "downloading") {
        map->entries.erase(key);
        return;
    }
    auto found = map->entries.find(key);
    if (found == map->entries.end())
        return;
    const ProgressEntry& entry = found->second;
    std::uint64_t now = now_millis();
    // If the clock stepped back, the unsigned difference would wrap to a huge age, so such an
    // entry counts as age 0. At now 10000, an entry from 8500 is still fresh and one from 8499 is
    // not.
    std::uint64_t age = entry.updated_at > now ? 0 : now - entry.updated_at;
    if (entry.epoch != field_u64(record, "epoch") || age > kProgressFreshMillis)
        return;
    item["transferredLoaded"] = entry.loaded;
    item["progressUpdatedAt"] = entry.updated_at;
}

} // namespace transfer_queue
