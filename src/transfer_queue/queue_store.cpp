/*
 * Keeps each queue as a folder of JSON files, one record per transfer. open_queue_dir checks the
 * paths and opens the root and queue folders; after that, files are opened, renamed and removed
 * relative to those descriptors. Upload pins lie in the root folder and tie a file handle to the
 * transfer that uses it. Capacity checks load the whole queue, prune finished records and refuse
 * when it is still full. Only lock_queue takes the queue lock, so holding it across a read and the
 * write that depends on it is up to the caller.
 */
#include "transfer_queue/queue_store.h"

#include "common/json_depth.h"
#include "common/uuid.h"
#include "media_store/native_file_store.h"
#include "transfer_queue/clock.h"
#include "transfer_queue/queue_codes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace transfer_queue {
namespace {

namespace fs = std::filesystem;

// Access for the owner only; the process umask can narrow these modes but not widen them.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;
constexpr std::string_view kScopeName = "scope.json";
constexpr std::string_view kQueueLockName = "queue.lock";

std::string_view folder_name(QueueKind kind) {
    return kind == QueueKind::upload ? "upload-queue" : "download-queue";
}

std::string_view unsafe_code(QueueKind kind) {
    return kind == QueueKind::upload ? codes::kUploadUnsafePath : codes::kDownloadUnsafePath;
}

std::string name_text(std::string_view name) {
    return std::string(name);
}

// O_NOFOLLOW makes a link in the last component fail with ELOOP, which read_json_text and
// lock_file report as an unsafe path. The mode matters only when `flags` contains O_CREAT.
int open_at(const Folder& folder, std::string_view name, int flags) {
    std::string text = name_text(name);
    int fd;
    do {
        fd = ::openat(folder.fd.get(), text.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The components of a path without empty and "." ones, so "/a//b/./c/" equals "/a/b/c".
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        std::string text = part.string();
        if (text.empty() || text == ".")
            continue;
        parts.push_back(std::move(text));
    }
    return parts;
}

common::Result<common::UniqueFd> open_folder(int at, const char* name) {
    int fd;
    do {
        fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // The text is empty because open_queue_dir puts its own code in place of this error.
    if (fd < 0)
        return common::make_error("");
    return common::UniqueFd(fd);
}

common::Result<void> write_all(int fd, std::string_view bytes) {
    // write may take only part of the bytes or be interrupted, so the loop carries on with the
    // rest. A result of 0 counts as a failure, which keeps the loop from spinning.
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return fail(codes::kUploadStorageError);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

bool is_upload_terminal_state(const std::string& state) {
    return state == "uploaded" || state == "duplicate" || state == "cancelled";
}

bool compare_updated_at(const json& a, const json& b) {
    return field_u64(a, "updatedAt") < field_u64(b, "updatedAt");
}

} // namespace

std::string storage_code(QueueKind kind) {
    return std::string(kind == QueueKind::upload ? codes::kUploadStorageError
                                                 : codes::kDownloadStorageFailed);
}

// Looks at the last component only, since lstat follows links in the folders above it. A path that
// does not exist passes, because callers go on to create files there.
common::Result<void> check_path_safety(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        return fail(codes::kUploadStorageError);
    }
    if (S_ISLNK(info.st_mode))
        return fail(codes::kUploadUnsafePath);
    return {};
}

common::Result<QueueContext> open_queue_dir(const fs::path& root, QueueKind kind) {
    // Must precede the stat below, which follows a link and would report on its target.
    TRY(check_path_safety(root));
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail(unsafe_code(kind));
    // Given a null buffer, realpath allocates the result, which has to be freed once it is copied.
    char* resolved = ::realpath(root.c_str(), nullptr);
    if (!resolved)
        return common::make_error(storage_code(kind));
    fs::path canonical(resolved);
    std::free(resolved);
    // realpath resolves links in all components, so a difference means a link somewhere above, a
    // "..", or a relative root. With "/var" linked to "/private/var", the root "/var/x" is
    // refused, while "/private/var/x" passes.
    if (components(canonical) != components(root))
        return fail(unsafe_code(kind));

    fs::path queue_path = root / folder_name(kind);
    TRY(check_path_safety(queue_path));
    auto root_fd = open_folder(AT_FDCWD, root.c_str());
    if (!root_fd)
        return common::make_error(storage_code(kind));
    std::string queue_name(folder_name(kind));
    struct stat queue_info {};
    // Creates the folder only when it is missing. EEXIST means another process made it between the
    // two calls, which serves as well. An entry that is not a folder gets past this step and fails
    // in the open below.
    if (::fstatat(root_fd->get(), queue_name.c_str(), &queue_info, AT_SYMLINK_NOFOLLOW) != 0 &&
        ::mkdirat(root_fd->get(), queue_name.c_str(), kFolderMode) != 0 && errno != EEXIST)
        return common::make_error(storage_code(kind));
    auto queue_fd = open_folder(root_fd->get(), queue_name.c_str());
    if (!queue_fd) {
        // A link planted after the check is still a link.
        if (errno == ELOOP)
            return fail(codes::kUploadUnsafePath);
        return common::make_error(storage_code(kind));
    }
    return QueueContext{kind, Folder{root, std::move(root_fd).value()},
                        Folder{queue_path, std::move(queue_fd).value()}};
}

common::Result<std::string> transfer_record_name(std::string_view id) {
    // The id becomes part of a file name, so nothing is built from it before this check.
    if (!media_store::is_valid_file_handle(id))
        return fail(codes::kInvalidTransferId);
    return std::string(id) + ".json";
}

bool file_exists(const Folder& folder, std::string_view name) {
    struct stat info {};
    // A link counts as existing even when its target is gone, since the link itself is examined.
    return ::fstatat(folder.fd.get(), name_text(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

common::Result<std::string> read_json_text(const Folder& folder, std::string_view name) {
    TRY(check_path_safety(folder.path / name));
    // Non-blocking so a FIFO planted in the folder cannot hold the open.
    common::UniqueFd file(open_at(folder, name, O_RDONLY | O_NONBLOCK));
    if (!file.valid())
        return fail(errno == ELOOP ? codes::kUploadUnsafePath : codes::kUploadStorageError);
    struct stat info {};
    // Asks the open descriptor and not the path, so the file checked is the file read. Folders,
    // FIFOs and devices are turned away.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return fail(codes::kUploadStorageError);
    // Refused before the buffer is allocated, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(info.st_size) > kFileLimit)
        return fail(codes::kUploadInvalidState);
    // Sized by the file, one byte over to see it grow while read; the limit still holds. A
    // download reads its record once per block, so a buffer of the whole limit would cost.
    std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t filled = 0;
    // A file of 100 bytes gets a buffer of 101: one read typically brings the 100, and the next
    // returns 0 and ends the loop. Should the file grow, the buffer doubles up to kFileLimit + 1,
    // and filling that last byte ends the loop as too large.
    while (filled <= kFileLimit) {
        // Without more room the next read would ask for 0 bytes, and its answer of 0 would pass
        // for the end of the file.
        if (filled == bytes.size())
            bytes.resize(std::min(bytes.size() * 2, kFileLimit + 1));
        ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(codes::kUploadStorageError);
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > kFileLimit)
        return fail(codes::kUploadInvalidState);
    bytes.resize(filled);
    return bytes;
}

common::Result<json> parse_json_text(std::string_view text) {
    // The reader would skip a byte-order mark; our files never carry one.
    if (text.starts_with("\xEF\xBB\xBF") || common::nests_deeper_than(text))
        return fail(codes::kUploadInvalidState);
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return fail(codes::kUploadInvalidState);
    return value;
}

common::Result<json> read_json_file(const Folder& folder, std::string_view name) {
    TRY_ASSIGN(std::string text, read_json_text(folder, name));
    return parse_json_text(text);
}

// Replaces the file as a whole, so a reader finds either the old text or the new. An error does
// not prove that the old text is still there: when the final flush of the folder fails, the rename
// has already taken place.
common::Result<void> write_json_atomic(const Folder& folder, std::string_view name,
                                       const json& value) {
    TRY(check_path_safety(folder.path / name));
    // The text is made and measured before any file is created, so a value that cannot be written
    // leaves nothing behind.
    TRY_ASSIGN(std::string text, compact_json(value));
    if (text.size() > kFileLimit)
        return fail(codes::kUploadInvalidState);

    std::string target = name_text(name);
    // For "ab.json" the temporary file is "ab.", a fresh UUID and ".tmp". It shares the folder
    // because a rename cannot cross file systems, and without the ".json" ending load_queue passes
    // over one that a crash left behind.
    std::size_t dot = target.rfind('.');
    std::string stem = dot == std::string::npos ? target : target.substr(0, dot);
    std::string temp = stem + "." + common::new_uuid_v4() + ".tmp";

    common::UniqueFd file(open_at(folder, temp, O_WRONLY | O_CREAT | O_EXCL));
    if (!file.valid())
        return fail(codes::kUploadStorageError);
    auto written = [&]() -> common::Result<void> {
        TRY(write_all(file.get(), text));
        // The contents must be on disk before the rename gives them the real name; otherwise a
        // power loss could leave that name on an empty or partial file.
        if (::fsync(file.get()) != 0)
            return fail(codes::kUploadStorageError);
        // Ownership is given up before the close, so `file` cannot close the same number again,
        // whatever close returns.
        if (::close(file.release()) != 0)
            return fail(codes::kUploadStorageError);
        if (::renameat(folder.fd.get(), temp.c_str(), folder.fd.get(), target.c_str()) != 0)
            return fail(codes::kUploadStorageError);
        return {};
    }();
    if (!written) {
        // The descriptor is still open here when the write or the flush failed. The target has not
        // been touched at this point, so removing the temporary file undoes everything.
        file.reset();
        ::unlinkat(folder.fd.get(), temp.c_str(), 0);
        return written;
    }
    // The rename is durable only once the folder itself is flushed.
    if (::fsync(folder.fd.get()) != 0)
        return fail(codes::kUploadStorageError);
    return {};
}

common::Result<void> remove_file(const Folder& folder, std::string_view name,
                                 std::string_view failure_code) {
    // A file that is already gone counts as removed, so an interrupted clean-up can be run again.
    if (::unlinkat(folder.fd.get(), name_text(name).c_str(), 0) != 0 && errno != ENOENT)
        return fail(failure_code);
    return {};
}

common::Result<json> read_transfer_record(const QueueContext& queue, std::string_view id) {
    TRY_ASSIGN(std::string name, transfer_record_name(id));
    return read_json_file(queue.queue, name);
}

common::Result<void> save_transfer_record(const QueueContext& queue, json& record) {
    // Stamps the caller's own object, and does so before the id is checked, so the field changes
    // even when the save then fails. Pruning uses this time to find the oldest records.
    record["updatedAt"] = now_millis();
    TRY_ASSIGN(std::string name, transfer_record_name(field_str(record, "id")));
    return write_json_atomic(queue.queue, name, record);
}

common::Result<std::optional<std::string>> read_transfer_scope_text(const QueueContext& queue) {
    struct stat info {};
    // Having no scope file is a normal state: it gives an empty optional, which
    // parse_transfer_scope turns into an empty object.
    if (::lstat((queue.queue.path / kScopeName).c_str(), &info) != 0)
        return std::optional<std::string>();
    TRY_ASSIGN(std::string text, read_json_text(queue.queue, kScopeName));
    return std::optional<std::string>(std::move(text));
}

common::Result<json> parse_transfer_scope(const std::optional<std::string>& text) {
    if (!text)
        return json::object();
    return parse_json_text(*text);
}

common::Result<json> read_transfer_scope(const QueueContext& queue) {
    TRY_ASSIGN(std::optional<std::string> text, read_transfer_scope_text(queue));
    return parse_transfer_scope(text);
}

// Records due at the same time are ordered by id, which keeps the order the same from load to
// load. A record without "nextAttemptAt" reads as 0 and so comes first.
bool compare_next_attempt(const json& a, const json& b) {
    std::uint64_t na = field_u64(a, "nextAttemptAt");
    std::uint64_t nb = field_u64(b, "nextAttemptAt");
    if (na != nb)
        return na < nb;
    return field_str(a, "id") < field_str(b, "id");
}

// One record that cannot be read fails the whole load instead of being skipped, so callers never
// work from a partial list.
common::Result<std::vector<json>> load_queue(const QueueContext& queue) {
    const bool upload = queue.kind == QueueKind::upload;
    // closedir also closes the descriptor it was given, so it gets a duplicate and the context
    // keeps its own. The two share one read position, hence the rewind below: without it a second
    // listing would start where the first one stopped.
    int listing_fd = ::dup(queue.queue.fd.get());
    DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (!listing) {
        if (listing_fd >= 0)
            ::close(listing_fd);
        return common::make_error(storage_code(queue.kind));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    ::rewinddir(listing);

    std::vector<json> records;
    while (true) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // has to be cleared before each call.
        errno = 0;
        dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0)
                return common::make_error(storage_code(queue.kind));
            break;
        }
        std::string_view name(entry->d_name);
        if (name.size() < 5 || !name.ends_with(".json"))
            continue;
        std::string_view stem = name.substr(0, name.size() - 5);
        if (!media_store::is_valid_file_handle(stem))
            continue;
        TRY_ASSIGN(json record, read_json_file(queue.queue, name));
        const json* id = member(record, "id");
        // Saving derives the file name from the id in the record. If the two differed, an update
        // would land in another file and leave this one stale.
        if (!id || !id->is_string() || id->get_ref<const std::string&>() != stem)
            return fail(upload ? codes::kUploadInvalidState : codes::kDownloadInvalidState);
        records.push_back(std::move(record));
        // Checked inside the loop, so an overfull folder stops the load early. Exactly kLoadLimit
        // records still load.
        if (records.size() > kLoadLimit)
            return fail(upload ? codes::kUploadQueueFull : codes::kDownloadQueueFull);
    }
    std::stable_sort(records.begin(), records.end(), compare_next_attempt);
    return records;
}

// Being finished and acknowledged is not enough: while one of the four fields below is present,
// even as null, the record stays.
bool is_prunable_upload(const json& record) {
    if (!field_true(record, "acknowledged") ||
        !is_upload_terminal_state(field_str(record, "state")))
        return false;
    for (std::string_view key : {"serverToken", "chunks", "descriptor", "response"})
        if (member(record, key))
            return false;
    return true;
}

bool is_prunable_download(const json& record) {
    std::string state = field_str(record, "state");
    return field_true(record, "acknowledged") && (state == "downloaded" || state == "cancelled");
}

std::size_t count_unacknowledged(const std::vector<json>& records) {
    // A record without the field counts as unacknowledged, as field_true accepts nothing but the
    // boolean true.
    return static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(),
                      [](const json& r) { return !field_true(r, "acknowledged"); }));
}

namespace {

common::Result<void> prune_upload(const QueueContext& queue, const json& record) {
    // is_prunable_upload lets no record with "chunks" through, so for those this call frees no pin
    // and only makes sure that a cancelled job has stopped. Its own probe of the active lock is
    // over by the time the lock is taken below.
    TRY(release_upload_pins(queue, record));
    std::string id = field_str(record, "id");
    TRY_ASSIGN(std::string name, transfer_record_name(id));
    std::string active = id + ".active.lock";
    // Getting this lock shows that no job holds it, and keeps out one that asks for it while the
    // files are being removed.
    TRY_ASSIGN(auto lock,
               lock_file(queue.queue, active, LockWait::try_only, codes::kUploadStorageError));
    if (!lock)
        return fail(codes::kUploadStopping);
    // The record goes first. If the process stops in between, only a lock file is left, and
    // load_queue ignores it for want of the ".json" ending.
    TRY(remove_file(queue.queue, name, codes::kUploadStorageError));
    TRY(remove_file(queue.queue, active, codes::kUploadStorageError));
    return {};
}

common::Result<void> prune_download(const QueueContext& queue, const json& record) {
    TRY_ASSIGN(std::string name, transfer_record_name(field_str(record, "id")));
    return remove_file(queue.queue, name, codes::kDownloadStorageFailed);
}

// Prunes the oldest acknowledged finished records down to the kept number once the queue has
// grown to the pruning size, then refuses a queue that is still full.
common::Result<void> ensure_capacity(const QueueContext& queue) {
    const bool upload = queue.kind == QueueKind::upload;
    const std::string_view full = upload ? codes::kUploadQueueFull : codes::kDownloadQueueFull;
    TRY_ASSIGN(std::vector<json> records, load_queue(queue));
    if (records.size() >= kPruneFrom) {
        // Points into `records`, which therefore must not change until the pruning loop is done;
        // the reload afterwards leaves these pointers dangling.
        std::vector<const json*> prunable;
        for (const json& record : records)
            if (upload ? is_prunable_upload(record) : is_prunable_download(record))
                prunable.push_back(&record);
        std::stable_sort(prunable.begin(), prunable.end(),
                         [](const json* a, const json* b) { return compare_updated_at(*a, *b); });
        // With kKeptAcknowledged + 3 prunable records the excess is 3, and the sort has put the
        // three oldest in front. The comparison guards the unsigned subtraction, which would wrap
        // to a huge count when there are fewer.
        std::size_t excess =
            prunable.size() > kKeptAcknowledged ? prunable.size() - kKeptAcknowledged : 0;
        for (std::size_t i = 0; i < excess; ++i)
            TRY(upload ? prune_upload(queue, *prunable[i]) : prune_download(queue, *prunable[i]));
        TRY_ASSIGN(records, load_queue(queue));
        // A queue of exactly kLoadLimit records still loads, but one record more would make every
        // later load fail, so it is refused here while there is no room for another.
        if (records.size() >= kLoadLimit)
            return fail(full);
    }
    // Unacknowledged records are never pruned, so they have a limit of their own, checked whether
    // or not pruning ran.
    if (count_unacknowledged(records) >= kUnacknowledgedLimit)
        return fail(full);
    return {};
}

} // namespace

// Which rules and codes apply follows from `queue.kind`, not from which of the two wrappers is
// called.
common::Result<void> ensure_upload_capacity(const QueueContext& queue) {
    return ensure_capacity(queue);
}

common::Result<void> ensure_download_capacity(const QueueContext& queue) {
    return ensure_capacity(queue);
}

// The explicit unlock frees the lock even when a forked child still has a copy of the descriptor;
// closing this one alone would not.
FileLock::~FileLock() {
    if (fd_.valid())
        ::flock(fd_.get(), LOCK_UN);
}

// Has three outcomes: a held lock, an empty optional when try_only finds the lock taken, and an
// error for the rest. The lock file is created when missing and stays behind after the lock is
// released.
common::Result<std::optional<FileLock>> lock_file(const Folder& folder, std::string_view name,
                                                  LockWait wait, std::string_view failure_code) {
    TRY(check_path_safety(folder.path / name));
    common::UniqueFd file(open_at(folder, name, O_RDWR | O_CREAT));
    if (!file.valid())
        return fail(errno == ELOOP ? codes::kUploadUnsafePath : failure_code);
    int operation = LOCK_EX | (wait == LockWait::try_only ? LOCK_NB : 0);
    while (::flock(file.get(), operation) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK && wait == LockWait::try_only)
            return std::optional<FileLock>();
        return fail(failure_code);
    }
    return std::optional<FileLock>(FileLock(std::move(file)));
}

// Not re-entrant: each call opens the lock file anew, and flock treats the two opens as rivals, so
// a thread that already holds the lock would wait for itself forever.
common::Result<FileLock> lock_queue(const QueueContext& queue) {
    TRY_ASSIGN(auto lock,
               lock_file(queue.queue, kQueueLockName, LockWait::block, storage_code(queue.kind)));
    // A blocking lock_file never gives the empty optional, so there is a lock to move out.
    return std::move(*lock);
}

// The job counts as idle when its active lock can be taken. That lock is dropped again on return,
// so the answer describes a moment; a caller that needs the job to stay idle holds the lock
// itself, as prune_upload does.
common::Result<bool> upload_job_idle(const QueueContext& queue, const json& record) {
    std::string id = field_str(record, "id");
    if (!media_store::is_valid_file_handle(id))
        return fail(codes::kInvalidTransferId);
    TRY_ASSIGN(auto lock, lock_file(queue.queue, id + ".active.lock", LockWait::try_only,
                                    codes::kUploadStorageError));
    return lock.has_value();
}

common::Result<std::string> upload_pin_name(std::string_view handle) {
    if (!media_store::is_valid_file_handle(handle))
        return fail(codes::kInvalidFileHandle);
    return std::string(handle) + ".upload-pin.json";
}

common::Result<std::optional<json>> read_pin(const QueueContext& queue, std::string_view handle) {
    TRY_ASSIGN(std::string name, upload_pin_name(handle));
    // Comes before the existence test, so a link in the pin's place is reported as unsafe.
    TRY(check_path_safety(queue.root.path / name));
    if (!file_exists(queue.root, name))
        return std::optional<json>();
    TRY_ASSIGN(json pin, read_json_file(queue.root, name));
    return std::optional<json>(std::move(pin));
}

common::Result<void> write_upload_pin(const QueueContext& queue, std::string_view handle,
                                      std::string_view id) {
    TRY_ASSIGN(std::string name, upload_pin_name(handle));
    TRY_ASSIGN(std::optional<json> existing, read_pin(queue, handle));
    // A pin that already names this id may be written again, so the step can be repeated after an
    // interruption. A pin marked as a download's is refused even when the id matches.
    if (existing) {
        const json* pin_id = member(*existing, "id");
        bool same_id = pin_id && pin_id->is_string() && pin_id->get_ref<const std::string&>() == id;
        const json* direction = member(*existing, "direction");
        bool download = direction && direction->is_string() && *direction == "download";
        if (!same_id || download)
            return fail(codes::kChunkAlreadyQueued);
    }
    // No "direction" is written, and the check above reads a pin without one as an upload's.
    return write_json_atomic(queue.root, name, json{{"handle", handle}, {"id", id}});
}

common::Result<void> release_upload_pins(const QueueContext& queue, const json& record) {
    // A cancelled job may still be at work on its files, so its pins stay until its active lock is
    // free.
    if (field_str(record, "state") == "cancelled") {
        TRY_ASSIGN(bool idle, upload_job_idle(queue, record));
        if (!idle)
            return fail(codes::kUploadStopping);
    }
    const json* chunks = member(record, "chunks");
    if (!chunks || !chunks->is_array())
        return {};
    for (const json& chunk : *chunks) {
        // A chunk without a valid handle ends the release with an error; pins of the chunks before
        // it are gone by then.
        std::string handle = field_str(chunk, "handle");
        TRY_ASSIGN(std::optional<json> pin, read_pin(queue, handle));
        // A pin that is gone or names another transfer is left alone. The release can thus run
        // twice, and it never frees a file that another transfer has pinned since.
        if (!pin || !field_equal(*pin, "id", record, "id"))
            continue;
        TRY_ASSIGN(std::string name, upload_pin_name(handle));
        TRY(remove_file(queue.root, name, codes::kUploadStorageError));
    }
    return {};
}

} // namespace transfer_queue
