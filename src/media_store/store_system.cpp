/*
 * Forwards the file cache's system calls and clock to the platform unless a substitute is
 * installed. One atomic pointer chooses the target on each store_system() call, with null meaning
 * the real system. ScopedStoreSystem swaps that pointer and later restores the value it found, so
 * nested guards must end in reverse order.
 */
#include "media_store/store_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace media_store {
namespace {

// Built on first use, so it is ready even for a call made during static initialisation.
StoreSystem& real_system() {
    static StoreSystem system;
    return system;
}

std::atomic<StoreSystem*> installed{nullptr};

} // namespace

int StoreSystem::open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

ssize_t StoreSystem::write(int fd, const void* bytes, std::size_t count) {
    return ::write(fd, bytes, count);
}

int StoreSystem::fsync(int fd) {
    return ::fsync(fd);
}

int StoreSystem::rename(const char* from, const char* to) {
    return std::rename(from, to);
}

int StoreSystem::flock(int fd, int operation) {
    return ::flock(fd, operation);
}

std::uint64_t StoreSystem::now_ms() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

StoreSystem& store_system() {
    StoreSystem* system = installed.load();
    return system ? *system : real_system();
}

ScopedStoreSystem::ScopedStoreSystem(StoreSystem& system)
    : previous_(installed.exchange(&system)) {}

ScopedStoreSystem::~ScopedStoreSystem() {
    installed.store(previous_);
}

} // namespace media_store
