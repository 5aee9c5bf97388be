// The on-disk layer of both relay queues, in the file-store root (the native file cache folder):
//
//   <root>/upload-queue/, <root>/download-queue/      folders 0700
//     <id>.json        one record per transfer, named by its canonical lower-case UUID id
//     scope.json       {"destination":…,"vaultId":…}, the queue's scope; absent reads as {}
//     queue.lock       flock'ed around every read or change of the queue's files
//     worker.lock      flock'ed by the queue's worker for its run
//     <id>.active.lock flock'ed by a running upload job (upload queue only)
//     <stem>.<uuid4>.tmp  transient file of one atomic write
//   <root>/<handle>.upload-pin.json   {"handle","id"} (upload) or with "direction":"download"
//
// Every file is one compact JSON value with keys in byte order, at most 300,000 bytes, mode
// 0600: records carry the relay token until acknowledged. A file that nests deeper than the
// bound of outside JSON reads as one that does not parse. Files are reached through the
// folder's descriptor without following links, besides the link check whose codes callers
// see. Locks are flock(2) on a fresh open each time, so threads of one process exclude each
// other as processes do. The operations here take no lock themselves: callers hold queue.lock.
#pragma once

#include "common/result.h"
#include "common/unique_fd.h"
#include "transfer_queue/queue_json.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transfer_queue {

inline constexpr std::size_t kFileLimit = 300000;
inline constexpr std::size_t kLoadLimit = 2000;
inline constexpr std::size_t kPruneFrom = 1900;
inline constexpr std::size_t kKeptAcknowledged = 1000;
inline constexpr std::size_t kUnacknowledgedLimit = 100;

enum class QueueKind { upload, download };

// An open folder: its path (for the link checks and messages) and its descriptor.
struct Folder {
    std::filesystem::path path;
    common::UniqueFd fd;
};

// The store root and one queue folder inside it.
struct QueueContext {
    QueueKind kind;
    Folder root;
    Folder queue;
};

// "native_upload_storage_error" or "native_download_storage_failed".
std::string storage_code(QueueKind kind);

// Refuses a path that is a symbolic link ("native_upload_unsafe_path"); a missing path is safe.
common::Result<void> check_path_safety(const std::filesystem::path& path);

// Checks the root (a directory, given in canonical form) and opens the queue folder, creating it.
common::Result<QueueContext> open_queue_dir(const std::filesystem::path& root, QueueKind kind);

// "<id>.json", or "invalid_transfer_id".
common::Result<std::string> transfer_record_name(std::string_view id);

// True when `name` exists in the folder (a name that cannot be examined counts as absent).
bool file_exists(const Folder& folder, std::string_view name);

common::Result<json> read_json_file(const Folder& folder, std::string_view name);
// read_json_file in two halves: the bytes under the reader's rules, then their value.
common::Result<std::string> read_json_text(const Folder& folder, std::string_view name);
common::Result<json> parse_json_text(std::string_view text);
common::Result<void> write_json_atomic(const Folder& folder, std::string_view name,
                                       const json& value);
// Removes `name`; a missing file is no error. Failures answer `failure_code`.
common::Result<void> remove_file(const Folder& folder, std::string_view name,
                                 std::string_view failure_code);

common::Result<json> read_transfer_record(const QueueContext& queue, std::string_view id);
// Stamps updatedAt and writes <id>.json from the record's own id.
common::Result<void> save_transfer_record(const QueueContext& queue, json& record);
common::Result<json> read_transfer_scope(const QueueContext& queue);
// The same in two halves: scope.json's bytes (none when it is missing), then their value.
common::Result<std::optional<std::string>> read_transfer_scope_text(const QueueContext& queue);
common::Result<json> parse_transfer_scope(const std::optional<std::string>& text);

// Every record in queue order (nextAttemptAt, then id; stable).
common::Result<std::vector<json>> load_queue(const QueueContext& queue);
bool compare_next_attempt(const json& a, const json& b);

bool is_prunable_upload(const json& record);
bool is_prunable_download(const json& record);
std::size_t count_unacknowledged(const std::vector<json>& records);
common::Result<void> ensure_upload_capacity(const QueueContext& queue);
common::Result<void> ensure_download_capacity(const QueueContext& queue);

// A held flock; released and closed on destruction.
class FileLock {
public:
    explicit FileLock(common::UniqueFd fd) : fd_(std::move(fd)) {}
    FileLock(FileLock&&) = default;
    FileLock& operator=(FileLock&&) = default;
    ~FileLock();

private:
    common::UniqueFd fd_;
};

enum class LockWait { block, try_only };

// The lock on `name` in the folder, or nullopt when another holder has it (try_only). Open and
// lock failures answer `failure_code`; a link answers the link check's code.
common::Result<std::optional<FileLock>> lock_file(const Folder& folder, std::string_view name,
                                                  LockWait wait, std::string_view failure_code);
// queue.lock, waiting for it.
common::Result<FileLock> lock_queue(const QueueContext& queue);
// True when no upload job holds the record's <id>.active.lock.
common::Result<bool> upload_job_idle(const QueueContext& queue, const json& record);

// "<handle>.upload-pin.json", or "invalid_file_handle".
common::Result<std::string> upload_pin_name(std::string_view handle);
// The pin of `handle`, or nullopt when there is none.
common::Result<std::optional<json>> read_pin(const QueueContext& queue, std::string_view handle);
// Writes {"handle","id"} unless the handle is pinned by another id or by a download.
common::Result<void> write_upload_pin(const QueueContext& queue, std::string_view handle,
                                      std::string_view id);
// Removes the record's own pins; "native_upload_stopping" for a cancelled record whose job runs.
common::Result<void> release_upload_pins(const QueueContext& queue, const json& record);

} // namespace transfer_queue
