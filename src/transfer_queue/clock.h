// The wall clock every queue record is stamped with.
#pragma once

#include <cstdint>
#include <optional>

namespace transfer_queue {

// Milliseconds since the Unix epoch; 0 while the clock reads before 1970.
std::uint64_t now_millis();

#ifdef TARNWICK_TEST_BUILD
// Test builds only: pins the clock at `millis` (negative reads as before 1970), or lets it run
// again with nullopt. Affects every thread of the process.
void set_test_clock(std::optional<std::int64_t> millis);
#endif

} // namespace transfer_queue
