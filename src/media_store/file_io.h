// Small POSIX helpers of the store's operations (private to this folder). Every descriptor is
// opened O_CLOEXEC; per-handle files also O_NOFOLLOW, so a link planted after the path rule's
// check is still refused.
#pragma once

#include "common/result.h"
#include "common/unique_fd.h"
#include "media_store/native_file_store.h"
#include "media_store/store_system.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace media_store::file_io {

// Records, bytes and lock files hold nothing for other users.
inline constexpr mode_t kFileMode = 0600;

inline std::error_code last_error() {
    return {errno, std::system_category()};
}

inline common::Error io_failure(std::error_code error = last_error()) {
    return common::make_error(native_file_io_error(error));
}

inline bool is_symbolic_link(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// "Presence" of a side file: its metadata can be read, without following a link.
inline bool is_present(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

inline common::Result<common::UniqueFd> open_owned_file(const std::filesystem::path& path,
                                                        int flags, std::string_view link_refusal) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP)
            return common::make_error(std::string(link_refusal));
        return io_failure();
    }
    return common::UniqueFd(fd);
}

inline common::Result<std::uint64_t> file_size(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return io_failure();
    return static_cast<std::uint64_t>(info.st_size);
}

inline common::Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = store_system().write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return io_failure();
        }
        if (written == 0)
            return io_failure(std::make_error_code(std::errc::io_error));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Reads exactly `count` bytes at `offset`; an early end of file is an input/output error.
inline common::Result<void> read_exactly(int fd, char* into, std::size_t count,
                                         std::uint64_t offset) {
    std::size_t filled = 0;
    while (filled < count) {
        ssize_t got =
            ::pread(fd, into + filled, count - filled, static_cast<off_t>(offset + filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return io_failure();
        }
        if (got == 0)
            return io_failure(std::make_error_code(std::errc::io_error));
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

// Copies `count` bytes at `offset` of `from` to the start of `to`, in the kernel: no buffer of
// ours holds them. `to`'s file position is used and moved; its other bytes stay.
inline common::Result<void> copy_range(int from, std::uint64_t offset, int to, std::size_t count) {
    if (::lseek(to, 0, SEEK_SET) != 0)
        return io_failure();
    auto at = static_cast<off_t>(offset);
    for (std::size_t copied = 0; copied < count;) {
        ssize_t moved = ::sendfile(to, from, &at, count - copied);
        if (moved < 0) {
            if (errno == EINTR)
                continue;
            return io_failure();
        }
        if (moved == 0)
            return io_failure(std::make_error_code(std::errc::io_error));
        copied += static_cast<std::size_t>(moved);
    }
    return {};
}

inline common::Result<void> flush(int fd) {
    if (store_system().fsync(fd) != 0)
        return io_failure();
    return {};
}

// Removes a file; one that is already gone counts as removed.
inline common::Result<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return io_failure();
    return {};
}

} // namespace media_store::file_io
