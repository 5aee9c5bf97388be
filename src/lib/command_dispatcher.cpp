#include "lib/command_dispatcher.h"

namespace lib {

bool command_dispatcher(shell::AppHandle&, shell::Invocation&) { return false; }

} // namespace lib
