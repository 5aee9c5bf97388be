// The system calls of the file cache that tests make fail on purpose, and its wall clock. The
// store reaches them only through store_system(); tests install their own with
// ScopedStoreSystem. Nothing outside the program's code can swap them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace media_store {

class StoreSystem {
public:
    virtual ~StoreSystem() = default;
    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t write(int fd, const void* bytes, std::size_t count);
    virtual int fsync(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int flock(int fd, int operation);
    // Milliseconds since the Unix epoch; 0 for a clock before 1970.
    virtual std::uint64_t now_ms();
};

StoreSystem& store_system();

// Installs `system` for the life of the guard (tests only; not thread-safe against calls in
// flight, so install before the calls start).
class ScopedStoreSystem {
public:
    explicit ScopedStoreSystem(StoreSystem& system);
    ~ScopedStoreSystem();
    ScopedStoreSystem(const ScopedStoreSystem&) = delete;
    ScopedStoreSystem& operator=(const ScopedStoreSystem&) = delete;

private:
    StoreSystem* previous_;
};

} // namespace media_store
