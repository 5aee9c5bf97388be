#pragma once

#include "common/result.h"
#include "shell/app.h"

namespace markdown_store {

// Registers the mirror's small state; nothing reads it on this build. Cannot fail.
common::Result<void> setup_native_markdown_plugin(shell::AppHandle& app);

} // namespace markdown_store
