#include "common/process_setup.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>

namespace common {
namespace {

constexpr mode_t kUserFileBits = 0666;
constexpr mode_t kPrivateUmask = 077;
constexpr int kMallocArenas = 2;

std::atomic<int> started_umask{-1};

// The umask without changing it, which umask(2) cannot do; the fallback is the private one.
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Umask:")) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
            } catch (...) {
                break;
            }
        }
    }
    return kPrivateUmask;
}

} // namespace

void narrow_umask() {
    mode_t previous = ::umask(kPrivateUmask);
    int unset = -1;
    started_umask.compare_exchange_strong(unset, static_cast<int>(previous));
}

mode_t user_file_mode() {
    int started = started_umask.load();
    mode_t mask = started >= 0 ? static_cast<mode_t>(started) : current_umask();
    return kUserFileBits & ~mask;
}

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    // On failure the soft limit stays; a walk that needs more fails on its own.
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void limit_malloc_arenas() {
    // Each thread that moves file pieces would otherwise get an arena of its own, and every arena
    // keeps a few MiB of freed pieces: some twenty of them are most of what a large send has the
    // process hold. Shared arenas reuse those pieces instead.
    (void)::mallopt(M_ARENA_MAX, kMallocArenas);
}

} // namespace common
