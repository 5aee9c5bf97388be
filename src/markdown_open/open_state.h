#pragma once

#include "common/result.h"
#include "shell/app.h"

namespace markdown_open {

// Registers OpenState, the open-with ticket queue, empty. Cannot fail.
common::Result<void> setup_native_markdown_open_plugin(shell::AppHandle& app);

} // namespace markdown_open
