#pragma once

#include "common/result.h"
#include "shell/app.h"

namespace native_media {

// Opens the native file cache under the data folder and registers MediaState, then DropState.
common::Result<void> setup_native_media_plugin(shell::AppHandle& app);

} // namespace native_media
