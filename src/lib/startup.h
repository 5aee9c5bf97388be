#pragma once

namespace lib {

// Assembles the shell, builds the configuration on its own thread, sets up every plugin and runs
// the event loop. Answers the loop's exit code, or 101 when start-up failed.
int run(int argc, char** argv);

} // namespace lib
