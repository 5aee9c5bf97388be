#pragma once

#include "shell/app.h"

namespace process {

// Exit and restart of the process; the main window's grants include neither.
shell::Plugin build_process_plugin();

} // namespace process
