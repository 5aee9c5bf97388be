/*
 * Keeps one JSON record per cache file under a resolved root and builds every record path from a
 * checked handle. Opening a store takes a shared flock on the session lock file and draws a new
 * session id, both of which then live in the store. Records go out through a temporary file and a
 * rename; they come back through a bounded read, a decode and a comparison with the handle asked
 * for. Failures travel as texts in common::Result, and a step that fails ends its operation there.
 */
#include "media_store/native_file_store.h"

#include "common/uuid.h"
#include "media_store/file_io.h"
#include "media_store/store_system.h"
#include "media_store/utf8.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace media_store {
namespace {

using namespace file_io;

// A longer file is not reported as such: the decoder simply receives its first 16,384 bytes.
constexpr std::size_t kRecordReadLimit = 16384;
// Exclusive: a record of 1,999,999,999 bytes loads, one of 2,000,000,000 is refused.
constexpr std::uint64_t kByteLengthLimit = 2'000'000'000;
// Counted in scalar values, not bytes: 180 three-byte characters give a name of 540 bytes.
constexpr std::size_t kFileNameLimit = 180;
constexpr std::string_view kBlankFileName = "未命名文件";

// Loops because read() may deliver fewer bytes than asked for; ends at the limit or at the end of
// the file, whichever comes first.
common::Result<std::string> read_prefix(int fd, std::size_t limit) {
    std::string bytes(limit, '\0');
    std::size_t filled = 0;
    while (filled < limit) {
        ssize_t got = ::read(fd, bytes.data() + filled, limit - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return io_failure();
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    // The buffer began as `limit` zero bytes; without this cut the unread ones would reach the
    // decoder as part of the text.
    bytes.resize(filled);
    return bytes;
}

} // namespace

// The session starts available because the lock file handed in already carries the shared flock.
NativeFileStore::NativeFileStore(std::filesystem::path root, std::string cache_session_id,
                                 common::UniqueFd lock_file)
    : root_(std::move(root)), cache_session_id_(std::move(cache_session_id)),
      session_lock_file_(std::make_shared<SessionLockFile>()),
      session_available_(std::make_shared<std::atomic<bool>>(true)),
      live_set_(std::make_shared<LiveSet>()) {
    session_lock_file_->file = std::move(lock_file);
}

common::Result<NativeFileStore> open_native_file_store(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return io_failure(error);
    // Needs an existing folder, so it follows the creation. Links above the root are resolved here
    // once, leaving later link tests to look at the last path component.
    std::filesystem::path root = std::filesystem::canonical(folder, error);
    if (error)
        return io_failure(error);

    std::filesystem::path lock_path = root / kSessionLockFileName;
    if (is_symbolic_link(lock_path))
        return common::make_error(std::string(kInvalidCacheSessionLock));
    TRY_ASSIGN(common::UniqueFd lock_file,
               open_owned_file(lock_path, O_RDWR | O_CREAT, kInvalidCacheSessionLock));
    // Waits only while another instance's prune holds the exclusive lock.
    while (store_system().flock(lock_file.get(), LOCK_SH) != 0) {
        // A signal can break the wait without the lock having been granted, so only EINTR asks
        // again.
        if (errno != EINTR)
            return io_failure();
    }
    // The descriptor moves into the store because closing it would give up the flock.
    return NativeFileStore(std::move(root), common::new_uuid_v4(), std::move(lock_file));
}

// Comparing with the parsed form leaves one spelling per UUID, so the same file cannot be reached
// under two handles.
bool is_valid_file_handle(std::string_view text) {
    auto canonical = common::parse_uuid(text);
    return canonical && *canonical == text;
}

common::Result<std::filesystem::path> native_file_path(const std::filesystem::path& root,
                                                       std::string_view handle,
                                                       std::string_view extension) {
    // Comes before the join: a canonical handle has no slash or dots, which keeps the path
    // directly inside the root.
    if (!is_valid_file_handle(handle))
        return common::make_error(std::string(kInvalidFileHandle));
    std::filesystem::path path = root / (std::string(handle) + "." + std::string(extension));
    if (is_symbolic_link(path))
        return common::make_error(std::string(kSymbolicLinkRefused));
    return path;
}

common::Result<void> write_native_file_record(const std::filesystem::path& root,
                                              const MediaFile& record) {
    TRY_ASSIGN(std::filesystem::path final_path, native_file_path(root, record.handle, "json"));
    TRY_ASSIGN(std::filesystem::path temp_path, native_file_path(root, record.handle, "json.tmp"));
    // O_TRUNC empties a temporary left by an earlier failed write, so none of its bytes can trail
    // the new text.
    TRY_ASSIGN(common::UniqueFd temp,
               open_owned_file(temp_path, O_WRONLY | O_CREAT | O_TRUNC, kSymbolicLinkRefused));
    auto text = serialize_media_file(record);
    if (!text)
        return common::make_error(native_file_json_error(text.error()));
    TRY(write_all(temp.get(), *text));
    // Flushed before the rename, so that after a power loss the final name does not stand for
    // contents that were never written out.
    if (store_system().fsync(temp.get()) != 0)
        return io_failure();
    temp.reset();
    // Until here the old record is untouched; a failure leaves only the temporary behind.
    if (store_system().rename(temp_path.c_str(), final_path.c_str()) != 0)
        return io_failure();
    return {};
}

common::Result<MediaFile> load_native_file_record(const std::filesystem::path& root,
                                                  std::string_view handle) {
    TRY_ASSIGN(std::filesystem::path path, native_file_path(root, handle, "json"));
    TRY_ASSIGN(common::UniqueFd file, open_owned_file(path, O_RDONLY, kSymbolicLinkRefused));
    TRY_ASSIGN(std::string bytes, read_prefix(file.get(), kRecordReadLimit));
    auto record = decode_media_file(bytes);
    if (!record)
        return common::make_error(native_file_json_error(record.error()));
    // The handle inside the record must match the file's name; a record copied to another handle's
    // name is refused.
    if (record->handle != handle || !record->owned || record->byte_length >= kByteLengthLimit)
        return common::make_error(std::string(kInvalidFileMetadata));
    // Only the refusal matters here, the path is dropped. A missing .bin file passes.
    TRY(native_file_path(root, handle, "bin"));
    return std::move(record).value();
}

common::Result<void> register_session_handle(const NativeFileStore& store,
                                             std::string_view handle) {
    if (!store.session_available().load())
        return common::make_error(std::string(kCacheSessionUnavailable));
    LiveSet& live = store.live_set();
    auto guard = live.mutex.lock();
    if (!guard)
        return common::make_error(native_file_poison_error());
    live.handles.emplace(handle);
    return {};
}

// Dropped characters do not use up the limit: "a/b" becomes "ab" with a count of 2. White space is
// kept and counted, but a name made of nothing else, like an empty one, gets the fallback.
std::string limit_file_name(std::string_view text) {
    std::string kept;
    std::size_t count = 0;
    bool blank = true;
    std::size_t pos = 0;
    while (pos < text.size() && count < kFileNameLimit) {
        auto scalar = next_scalar(text, pos);
        if (!scalar) {
            // Callers pass UTF-8; a stray byte still gives a UTF-8 name.
            ++pos;
            scalar = U'\uFFFD';
        }
        if (is_control_character(*scalar) || *scalar == U'/' || *scalar == U'\\')
            continue;
        append_utf8(kept, *scalar);
        ++count;
        if (!is_white_space(*scalar))
            blank = false;
    }
    if (blank)
        return std::string(kBlankFileName);
    return kept;
}

std::string native_file_io_error(std::error_code error) {
    return "native_file: " + error.message();
}

std::string native_file_json_error(std::string_view description) {
    return "native_file: " + std::string(description);
}

std::string native_file_poison_error() {
    return "native_file: poisoned lock: another task failed inside";
}

} // namespace media_store
