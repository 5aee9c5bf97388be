// The native file cache store: its root folder, its cache session and the operations every
// file command is built from. Each file is named by an opaque handle and lives as
// <handle>.bin (its bytes) and <handle>.json (its MediaFile record) in the root.
#pragma once

#include "common/result.h"
#include "common/unique_fd.h"
#include "media_store/media_file.h"
#include "media_store/poisonable_mutex.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

namespace media_store {

// The error texts of this layer.
inline constexpr std::string_view kNativeFileLockFailed = "native_file_lock_failed";
inline constexpr std::string_view kInvalidFileHandle = "invalid_file_handle";
inline constexpr std::string_view kSymbolicLinkRefused =
    "invalid_file_handle: symbolic links are not owned files";
inline constexpr std::string_view kInvalidFileMetadata = "invalid_file_metadata";
inline constexpr std::string_view kInvalidCacheSessionLock = "invalid_cache_session_lock";
inline constexpr std::string_view kCacheSessionUnavailable =
    "cache_session_unavailable_restart_required";

// Created by the first process that opens the store; never written, truncated or deleted.
inline constexpr std::string_view kSessionLockFileName = ".cache-sessions.lock";

// The open session lock file. While the session is available this process holds a shared
// flock on it, so no other instance's prune can run; only our own prune trades it for an
// exclusive lock and back, under `mutex`.
struct SessionLockFile {
    PoisonableMutex mutex;
    common::UniqueFd file;
};

// Handles of cache files that this process created or loaded through stat. The prune never
// removes them; a discard takes its handle out. Never stored.
struct LiveSet {
    PoisonableMutex mutex;
    std::unordered_set<std::string> handles;
};

// A copy keeps its own root and session id and shares the lock file, the session flag and the
// live set with the store it was copied from, so long work on a copy (folder pick, drop
// import) stays consistent with the commands and the prune meanwhile.
class NativeFileStore {
public:
    const std::filesystem::path& root() const { return root_; }
    const std::string& cache_session_id() const { return cache_session_id_; }
    SessionLockFile& session_lock_file() const { return *session_lock_file_; }
    // Off while the prune has given up the shared lock, and for good if it failed to take it back.
    std::atomic<bool>& session_available() const { return *session_available_; }
    LiveSet& live_set() const { return *live_set_; }

private:
    friend common::Result<NativeFileStore> open_native_file_store(const std::filesystem::path&);
    NativeFileStore(std::filesystem::path root, std::string cache_session_id,
                    common::UniqueFd lock_file);

    std::filesystem::path root_;
    std::string cache_session_id_;
    std::shared_ptr<SessionLockFile> session_lock_file_;
    std::shared_ptr<std::atomic<bool>> session_available_;
    std::shared_ptr<LiveSet> live_set_;
};

// Creates the folder with its parents, resolves it, and takes a shared lock on its session lock
// file, waiting while another instance's prune holds the exclusive lock.
common::Result<NativeFileStore> open_native_file_store(const std::filesystem::path& folder);

// True for a UUID in canonical form: 8-4-4-4-12 lower-case hexadecimal digits. Any version.
bool is_valid_file_handle(std::string_view text);

// <root>/<handle>.<extension>; refuses a handle that is not canonical and a path that exists
// as a symbolic link. Whether the file exists is not tested.
common::Result<std::filesystem::path> native_file_path(const std::filesystem::path& root,
                                                       std::string_view handle,
                                                       std::string_view extension);

// Replaces the record named by `record.handle` atomically: temporary file, flush, rename.
common::Result<void> write_native_file_record(const std::filesystem::path& root,
                                              const MediaFile& record);

// Reads at most the record's first 16,384 bytes and checks that it is this handle's, owned and
// below 2,000,000,000 bytes.
common::Result<MediaFile> load_native_file_record(const std::filesystem::path& root,
                                                  std::string_view handle);

// Adds a cache file's handle to the live set; refused while the session is unavailable.
common::Result<void> register_session_handle(const NativeFileStore& store, std::string_view handle);

// A display name: control characters, "/" and "\" dropped, at most 180 characters, never
// blank ("未命名文件" instead).
std::string limit_file_name(std::string_view text);

std::string native_file_io_error(std::error_code error);
std::string native_file_json_error(std::string_view description);
// For a poisoned inner mutex; PoisonableMutex has already released it.
std::string native_file_poison_error();

} // namespace media_store
