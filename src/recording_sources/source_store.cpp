/*
 * Loads and saves one record per recording source as a file directly under a root folder. Both
 * directions turn the id into a path through the same check, so an id that is not a valid file
 * handle never reaches an open or a rename. Loading opens the file, examines it through the open
 * descriptor, reads no more than the size found there and then decodes it. Saving fills and syncs
 * a temporary file beside the record before renaming it into place, and that order keeps a
 * half-written record from taking the final name.
 */
#include "recording_sources/source_store.h"

#include "common/unique_fd.h"
#include "common/uuid.h"
#include "media_store/native_file_store.h"
#include "media_store/store_system.h"
#include "recording_sources/source_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace recording_sources {
namespace {

constexpr std::string_view kInvalidSourceId = "invalid_recording_source_id";
constexpr std::string_view kInvalidSource = "invalid_recording_source";

common::Result<std::string> read_record(int fd, std::uint64_t size) {
    std::string text(static_cast<std::size_t>(size), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
        // An interrupted read moved nothing, so `filled` is unchanged and the retry asks for the
        // same range.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return source_error(kSourceUnavailable);
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    // A record cut short while it was read simply fails to decode.
    text.resize(filled);
    return text;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = media_store::store_system().write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too; otherwise a descriptor that accepts nothing would keep
        // this loop running forever.
        if (written <= 0)
            return false;
        // A write may take only part: if 4 of 10 bytes went out, the next round offers the last 6.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// After the rename the new record is in place whatever happens here; a folder that cannot be
// flushed only weakens durability against power loss, so the save still succeeds.
void flush_folder(const std::filesystem::path& root) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    common::UniqueFd folder(fd);
    (void)media_store::store_system().fsync(folder.get());
}

} // namespace

common::Result<std::filesystem::path> recording_source_file_path(const std::filesystem::path& root,
                                                                 std::string_view source_id) {
    if (!media_store::is_valid_file_handle(source_id))
        return source_error(kInvalidSourceId);
    std::filesystem::path path = root / (std::string(source_id) + std::string(kRecordEnding));
    struct stat info {};
    // lstat looks at the name itself, not at a link's target. A name that does not exist yet
    // passes, which a first save needs.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return source_error(kInvalidSource);
    return path;
}

common::Result<Stored> load_recording_source(const std::filesystem::path& root,
                                             std::string_view source_id) {
    TRY_ASSIGN(std::filesystem::path path, recording_source_file_path(root, source_id));
    int fd;
    do {
        // O_NOFOLLOW repeats the link check at the moment of opening, as the name may have changed
        // since lstat. O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO.
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return source_error(errno == ELOOP ? kInvalidSource : kSourceUnavailable);
    common::UniqueFd file(fd);
    struct stat info {};
    // Checking the descriptor instead of the path means that the file examined is the file read.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return source_error(kSourceUnavailable);
    // This comes before read_record, which allocates the whole size at once.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxRecordBytes)
        return source_error(kInvalidSource);
    TRY_ASSIGN(std::string text, read_record(file.get(), static_cast<std::uint64_t>(info.st_size)));
    auto stored = decode_stored(text);
    if (!stored)
        return source_error(kSourceUnavailable);
    // The id inside must match the one asked for, so a record copied to another source's name is
    // refused.
    if (stored->source.source_id != source_id || stored->items.size() > kMaxRecordItems)
        return source_error(kInvalidSource);
    return std::move(*stored);
}

common::Result<void> save_recording_source(const std::filesystem::path& root,
                                           const Stored& stored) {
    TRY_ASSIGN(std::filesystem::path path,
               recording_source_file_path(root, stored.source.source_id));
    std::filesystem::path temp =
        root / (stored.source.source_id + ".source." + common::new_uuid_v4() + ".tmp");
    int fd = media_store::store_system().open(
        temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return source_error(kSourceUnavailable);
    common::UniqueFd file(fd);
    auto text = write_stored_json(stored);
    // The chain stops at the first failure, so the rename runs only after every byte is written
    // and synced.
    bool saved = text && write_all(file.get(), *text) &&
                 media_store::store_system().fsync(file.get()) == 0 &&
                 media_store::store_system().rename(temp.c_str(), path.c_str()) == 0;
    file.reset();
    if (!saved) {
        (void)::unlink(temp.c_str());
        return source_error(kSourceUnavailable);
    }
    flush_folder(root);
    return {};
}

} // namespace recording_sources
