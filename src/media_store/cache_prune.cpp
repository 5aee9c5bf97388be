// The cache prune. Every running instance holds a shared flock on .cache-sessions.lock, so the
// exclusive lock is had only when no other instance uses this cache: the prune trades its own
// shared lock for a try at the exclusive one and back. .cache-prune.lock lets only one instance
// at a time give up its shared lock. While the shared lock is given up the session is
// unavailable; if it cannot be taken back, it stays so until the program starts again.
#include "media_store/file_operations.h"

#include "media_store/file_io.h"

#include <dirent.h>
#include <sys/file.h>

#include <algorithm>
#include <array>
#include <memory>

namespace media_store {
namespace {

using namespace file_io;

constexpr std::string_view kPruneLockFileName = ".cache-prune.lock";
constexpr std::array<std::string_view, 3> kSideFiles = {"recording.json", "shared.json",
                                                        "upload-pin.json"};

PruneResult skipped_result() {
    return PruneResult{{}, 0, 1};
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The handle of a name "<handle>.json", or nothing.
std::optional<std::string_view> record_handle(std::string_view name) {
    constexpr std::string_view kSuffix = ".json";
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix))
        return std::nullopt;
    std::string_view handle = name.substr(0, name.size() - kSuffix.size());
    if (!is_valid_file_handle(handle))
        return std::nullopt;
    return handle;
}

bool in_live_set(const NativeFileStore& store, const std::string& handle) {
    LiveSet& live = store.live_set();
    auto guard = live.mutex.lock();
    // A poisoned live set keeps the file too.
    return !guard || live.handles.contains(handle);
}

bool has_side_file(const NativeFileStore& store, std::string_view handle) {
    for (std::string_view extension : kSideFiles) {
        auto path = native_file_path(store.root(), handle, extension);
        if (!path || is_present(*path))
            return true;
    }
    return false;
}

// The record of a file that may go, or nothing.
std::optional<MediaFile> prunable_record(const NativeFileStore& store, std::string_view handle,
                                         std::uint64_t now_ms) {
    auto record = load_native_file_record(store.root(), handle);
    if (!record || !is_stale_cache_entry(now_ms, store.cache_session_id(), *record) ||
        has_side_file(store, handle))
        return std::nullopt;
    return std::move(record).value();
}

// Deletes one stale entry's files; answers the bytes file's size, or nothing to keep it.
std::optional<std::uint64_t> prune_entry(const NativeFileStore& store, const std::string& handle,
                                         const std::unordered_set<std::string>& referenced,
                                         std::uint64_t now_ms) {
    if (referenced.contains(handle) || in_live_set(store, handle))
        return std::nullopt;
    // Checked twice: the second time just before deleting.
    if (!prunable_record(store, handle, now_ms))
        return std::nullopt;
    auto record = prunable_record(store, handle, now_ms);
    if (!record)
        return std::nullopt;
    auto bytes_path = native_file_path(store.root(), handle, "bin");
    if (!bytes_path)
        return std::nullopt;
    std::uint64_t size = 0;
    struct stat info {};
    if (::lstat(bytes_path->c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_size) > record->byte_length)
            return std::nullopt;
        size = static_cast<std::uint64_t>(info.st_size);
    } else if (errno != ENOENT) {
        return std::nullopt;
    }
    if (!remove_file(*bytes_path))
        return std::nullopt;
    auto record_path = native_file_path(store.root(), handle, "json");
    if (!record_path || ::unlink(record_path->c_str()) != 0)
        return std::nullopt;
    return size;
}

common::Result<void> lock_file(int fd, int operation) {
    while (store_system().flock(fd, operation) != 0) {
        if (errno != EINTR)
            return io_failure();
    }
    return {};
}

} // namespace

bool is_stale_cache_entry(std::uint64_t now_ms, std::string_view current_session_id,
                          const MediaFile& record) {
    if (!record.cache_purpose || !record.cache_created_at || *record.cache_created_at == 0)
        return false;
    std::uint64_t created = *record.cache_created_at;
    std::uint64_t age = now_ms > created ? now_ms - created : 0;
    if (age < kStaleAfterMs)
        return false;
    return record.cache_session_id && is_valid_file_handle(*record.cache_session_id) &&
           *record.cache_session_id != current_session_id;
}

common::Result<PruneResult> scan_native_store(const NativeFileStore& store,
                                              const std::unordered_set<std::string>& referenced,
                                              std::uint64_t now_ms) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(store.root().c_str()));
    if (!dir)
        return io_failure();
    PruneResult result;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) {
            // A listing that breaks off counts once; what it listed so far has been handled.
            if (errno != 0)
                ++result.skipped;
            break;
        }
        auto handle = record_handle(entry->d_name);
        if (!handle)
            continue;
        std::string key(*handle);
        auto size = prune_entry(store, key, referenced, now_ms);
        if (!size) {
            ++result.skipped;
            continue;
        }
        result.pruned_handles.push_back(std::move(key));
        result.pruned_bytes += *size;
    }
    std::sort(result.pruned_handles.begin(), result.pruned_handles.end());
    return result;
}

common::Result<PruneResult> prune_native_cache(const NativeFileStore& store,
                                               const std::vector<std::string>& referenced_handles) {
    std::uint64_t now_ms = store_system().now_ms();
    if (!store.session_available().load())
        return common::make_error(std::string(kCacheSessionUnavailable));
    if (referenced_handles.size() > kMaxCacheReferences)
        return common::make_error("invalid_cache_references");
    for (const std::string& handle : referenced_handles)
        if (!is_valid_file_handle(handle))
            return common::make_error("invalid_cache_references");

    std::filesystem::path prune_lock_path = store.root() / kPruneLockFileName;
    if (is_symbolic_link(prune_lock_path))
        return common::make_error(std::string(kInvalidCacheSessionLock));
    TRY_ASSIGN(common::UniqueFd prune_lock,
               open_owned_file(prune_lock_path, O_RDWR | O_CREAT, kInvalidCacheSessionLock));
    if (store_system().flock(prune_lock.get(), LOCK_EX | LOCK_NB) != 0)
        return skipped_result();

    SessionLockFile& session = store.session_lock_file();
    auto guard = session.mutex.lock();
    if (!guard)
        return common::make_error(native_file_poison_error());
    int session_fd = session.file.get();

    store.session_available().store(false);
    TRY(lock_file(session_fd, LOCK_UN));
    common::Result<PruneResult> result = skipped_result();
    if (store_system().flock(session_fd, LOCK_EX | LOCK_NB) == 0) {
        std::unordered_set<std::string> referenced(referenced_handles.begin(),
                                                   referenced_handles.end());
        result = scan_native_store(store, referenced, now_ms);
        TRY(lock_file(session_fd, LOCK_UN));
    }
    // Waits as long as needed; only then may cache files be used again.
    TRY(lock_file(session_fd, LOCK_SH));
    store.session_available().store(true);
    return result;
}

} // namespace media_store
