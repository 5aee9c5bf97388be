#include "media_store/file_io.h"
#include "media_store/file_operations.h"

#include <algorithm>
#include <vector>

namespace media_store {
namespace {

constexpr std::size_t kImportBufferBytes = 131072;
constexpr std::uint64_t kMaxImportRead = 2'000'000'000;

#ifdef TARNWICK_TEST_BUILD
std::function<void(std::uint64_t)>& import_copy_hook() {
    static std::function<void(std::uint64_t)> hook;
    return hook;
}
#endif

// Everything past the creation: the caller discards the new handle when this fails.
common::Result<MediaFile> fill_imported(const NativeFileStore& store, const MediaFile& record,
                                        int source, std::uint64_t size) {
    TRY_ASSIGN(std::filesystem::path bin, native_file_path(store.root(), record.handle, "bin"));
    int fd = ::open(bin.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return file_io::io_failure();
    common::UniqueFd content(fd);
    std::uint64_t copied = 0;
    // In the kernel first, as cp copies; a file system that cannot falls back to a buffer.
    bool in_kernel = true;
    std::vector<char> buffer;
    while (copied < kMaxImportRead) {
        auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(kImportBufferBytes * 64, kMaxImportRead - copied));
#ifdef TARNWICK_TEST_BUILD
        if (import_copy_hook())
            import_copy_hook()(copied);
#endif
        ssize_t count;
        if (in_kernel) {
            count = ::copy_file_range(source, nullptr, content.get(), nullptr, want, 0);
            // An end seen in the kernel is confirmed by a read: some files (procfs) copy
            // nothing there.
            bool unsupported =
                count < 0 && copied == 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP);
            if (count == 0 || unsupported) {
                in_kernel = false;
                continue;
            }
        } else {
            if (buffer.empty())
                buffer.resize(kImportBufferBytes);
            count = ::read(source, buffer.data(), std::min(want, buffer.size()));
            for (ssize_t done = 0; count > 0 && done < count;) {
                ssize_t written = ::write(content.get(), buffer.data() + done,
                                          static_cast<std::size_t>(count - done));
                if (written < 0 && errno == EINTR)
                    continue;
                if (written < 0)
                    return file_io::io_failure();
                done += written;
            }
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return file_io::io_failure();
        if (count == 0)
            break;
        copied += static_cast<std::uint64_t>(count);
    }
    if (::fsync(content.get()) != 0)
        return file_io::io_failure();
    if (copied != size)
        return common::make_error("file_size_changed");
    return finish_native_file(store, record.handle);
}

} // namespace

#ifdef TARNWICK_TEST_BUILD
void set_import_copy_hook(std::function<void(std::uint64_t)> hook) {
    import_copy_hook() = std::move(hook);
}
#endif

common::Result<MediaFile> import_file_into_store(const NativeFileStore& store,
                                                 const std::filesystem::path& source_path,
                                                 std::string_view name, std::string_view mime) {
    // A picked link is followed, but only to a regular file: a FIFO or a device would block
    // or never end while the caller holds the store's lock. O_NONBLOCK makes the open itself
    // return at once for a FIFO.
    int fd;
    do {
        fd = ::open(source_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return file_io::io_failure();
    common::UniqueFd source(fd);
    return import_open_file_into_store(store, source.get(), name, mime);
}

common::Result<MediaFile> import_open_file_into_store(const NativeFileStore& store, int source,
                                                      std::string_view name,
                                                      std::string_view mime) {
    struct stat info {};
    if (::fstat(source, &info) != 0)
        return file_io::io_failure();
    if (!S_ISREG(info.st_mode))
        return common::make_error(native_file_json_error("not a regular file"));
    TRY_ASSIGN(MediaFile record,
               create_native_file(store, name, mime, static_cast<std::uint64_t>(info.st_size),
                                  std::nullopt));
    auto imported = fill_imported(store, record, source, static_cast<std::uint64_t>(info.st_size));
    if (!imported)
        (void)discard_native_file(store, record.handle);
    return imported;
}

} // namespace media_store
