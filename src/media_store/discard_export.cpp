#include "media_store/file_operations.h"

#include "common/process_setup.h"
#include "media_store/file_io.h"

#include <sys/stat.h>

#include <vector>

namespace media_store {
namespace {

using namespace file_io;

constexpr std::size_t kCopyBufferSize = 1 << 20;

common::Error fail(std::string_view code) {
    return common::make_error(std::string(code));
}

// Copies from the current positions to the end of `from`; answers the number of bytes copied.
// The kernel copies where it can; the fixed buffer is the fallback, so memory never grows
// with the file.
common::Result<std::uint64_t> copy_to_end(int from, int to) {
    std::uint64_t copied = 0;
    bool in_kernel = true;
    std::vector<char> buffer;
    for (;;) {
        if (in_kernel) {
            ssize_t moved = ::copy_file_range(from, nullptr, to, nullptr, kCopyBufferSize * 8, 0);
            if (moved > 0) {
                copied += static_cast<std::uint64_t>(moved);
                continue;
            }
            if (moved == 0)
                return copied;
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                return io_failure();
            in_kernel = false;
            buffer.resize(kCopyBufferSize);
        }
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return io_failure();
        }
        if (got == 0)
            return copied;
        TRY(write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got))));
        copied += static_cast<std::uint64_t>(got);
    }
}

} // namespace

common::Result<void> discard_native_file(const NativeFileStore& store, std::string_view handle) {
    const std::filesystem::path& root = store.root();
    TRY_ASSIGN(std::filesystem::path recording, native_file_path(root, handle, "recording.json"));
    if (is_present(recording))
        return fail("use_recording_discard: 录音必须经完成状态检查后清理");
    TRY_ASSIGN(std::filesystem::path pin, native_file_path(root, handle, "upload-pin.json"));
    if (is_present(pin))
        return fail("native_upload_chunk_in_use");
    TRY_ASSIGN(std::filesystem::path record_path, native_file_path(root, handle, "json"));
    if (!is_present(record_path)) {
        TRY_ASSIGN(std::filesystem::path bytes_path, native_file_path(root, handle, "bin"));
        if (!is_present(bytes_path))
            return {};
    }
    // A .bin without a valid record is not ours to remove.
    TRY(stat_native_file(store, handle));
    TRY_ASSIGN(std::filesystem::path bytes_path, native_file_path(root, handle, "bin"));
    TRY(remove_file(bytes_path));
    if (::unlink(record_path.c_str()) != 0)
        return io_failure();
    LiveSet& live = store.live_set();
    auto guard = live.mutex.lock();
    if (!guard)
        return common::make_error(native_file_poison_error());
    live.handles.erase(std::string(handle));
    return {};
}

common::Result<void> export_native_file(const NativeFileStore& store, std::string_view handle,
                                        const std::filesystem::path& destination) {
    // The lock was released while the dialog was open: this sees the file as it is now.
    TRY_ASSIGN(MediaFile record, stat_native_file(store, handle));
    if (!record.complete)
        return fail("file_not_complete");
    TRY_ASSIGN(std::filesystem::path bytes_path, native_file_path(store.root(), handle, "bin"));
    TRY_ASSIGN(common::UniqueFd bytes, open_owned_file(bytes_path, O_RDONLY, kSymbolicLinkRefused));
    // Never overwrites: O_EXCL fails on any existing name, a symbolic link included.
    int created;
    do {
        created = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (created < 0 && errno == EINTR);
    if (created < 0)
        return io_failure();
    common::UniqueFd copy(created);
    // The process umask keeps the data folder private; a file at the user's place gets the mode
    // the user's own programs give. Where the file system takes no modes it stays as created.
    (void)::fchmod(copy.get(), common::user_file_mode());

    // Mended: a copy that fails after creating the destination removes it again, so a short or
    // wrong-length file never stands at the user's chosen place looking like a saved export.
    auto remove_copy = [&](common::Error error) -> common::Error {
        copy.reset();
        ::unlink(destination.c_str());
        return error;
    };
    auto copied = copy_to_end(bytes.get(), copy.get());
    if (!copied)
        return remove_copy(common::make_error(copied.error()));
    if (auto flushed = flush(copy.get()); !flushed)
        return remove_copy(common::make_error(flushed.error()));
    if (copied.value() != record.byte_length)
        return remove_copy(fail("file_size_changed"));
    if (::close(copy.release()) != 0)
        return remove_copy(io_failure());
    return {};
}

} // namespace media_store
