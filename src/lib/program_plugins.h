#pragma once

#include "shell/app.h"

namespace lib {

// Registers, in order, everything the program adds to the shell: the SQL plugin with the client
// database's migrations, the opener, the three native plugins, the command table, the process
// plugin and the two drag-and-drop hooks.
void register_program(shell::Builder& builder);

} // namespace lib
