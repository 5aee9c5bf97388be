/*
 * Reads the system wall clock in milliseconds, with times before 1970 clamped to 0. Test builds
 * can pin it through two atomics.
 */
#include "transfer_queue/clock.h"

#include <atomic>
#include <chrono>

namespace transfer_queue {
namespace {

#ifdef TARNWICK_TEST_BUILD
std::atomic<bool> clock_pinned{false};
std::atomic<std::int64_t> pinned_millis{0};
#endif

std::int64_t system_millis() {
#ifdef TARNWICK_TEST_BUILD
    if (clock_pinned.load())
        return pinned_millis.load();
#endif
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

std::uint64_t now_millis() {
    std::int64_t millis = system_millis();
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

#ifdef TARNWICK_TEST_BUILD
void set_test_clock(std::optional<std::int64_t> millis) {
    // When a running clock is pinned, the value goes in before the flag, so a reader that sees the
    // flag finds it.
    pinned_millis.store(millis.value_or(0));
    clock_pinned.store(millis.has_value());
}
#endif

} // namespace transfer_queue
