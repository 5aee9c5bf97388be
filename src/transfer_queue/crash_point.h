// Test builds only: a named point between two writes where the process can die as kill -9
// would make it die, for tests of what a restart finds there.
#pragma once

#include <string_view>

namespace transfer_queue {

#ifdef TARNWICK_TEST_BUILD
// Ends the process at once with SIGKILL when TARNWICK_TEST_CRASH_AT names `point`.
void crash_point(std::string_view point);
#else
inline void crash_point(std::string_view) {}
#endif

} // namespace transfer_queue
