/*
 * In test builds, raises SIGKILL at the point an environment variable names, and otherwise simply
 * returns.
 */
#include "transfer_queue/crash_point.h"

#ifdef TARNWICK_TEST_BUILD
#include <csignal>
#include <cstdlib>

namespace transfer_queue {

void crash_point(std::string_view point) {
    const char* wanted = std::getenv("TARNWICK_TEST_CRASH_AT");
    if (wanted && point == wanted)
        std::raise(SIGKILL);
}

} // namespace transfer_queue
#endif
