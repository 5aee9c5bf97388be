#pragma once

#include "shell/app.h"

namespace lib {

// The only handler of the program's own commands: matches the whole name exactly and answers
// false for a name it does not know, which the shell rejects with its not-found text.
bool command_dispatcher(shell::AppHandle& app, shell::Invocation& invocation);

} // namespace lib
