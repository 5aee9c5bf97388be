// Whole reads and writes of the memory files a call's piece and long answer cross in, shared by
// the web process and the UI process sides of the channel.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace shell::gtk {

// `length` bytes from offset `at`; false on an error or an early end of file.
inline bool read_memory_file(int fd, void* into, size_t length, off_t at = 0) {
    auto* out = static_cast<char*>(into);
    for (size_t done = 0; done < length;) {
        ssize_t got = pread(fd, out + done, length - done, at + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// All of `length` bytes at offset `at`.
inline bool write_memory_file(int fd, const void* bytes, size_t length, off_t at = 0) {
    const auto* in = static_cast<const char*>(bytes);
    for (size_t done = 0; done < length;) {
        ssize_t written = pwrite(fd, in + done, length - done, at + static_cast<off_t>(done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

} // namespace shell::gtk
