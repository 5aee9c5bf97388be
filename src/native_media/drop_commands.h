// The drop commands: list the queued drop tickets, and claim one to copy what it names into
// the file cache, each dropped file as itself and each folder as a stored ZIP.
#pragma once

#include "common/result.h"
#include "media_store/media_file.h"
#include "media_store/native_file_store.h"
#include "shell/app.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace native_media {

common::Result<nlohmann::ordered_json> native_drop_peek(shell::AppHandle& app,
                                                        std::string_view window_label);
common::Result<nlohmann::ordered_json>
native_drop_import(shell::AppHandle& app, std::string_view window_label, std::string drop_id);

common::Result<std::vector<media_store::MediaFile>>
run_drop_import_task(shell::AppHandle& app, const std::vector<std::string>& paths);

// All or nothing: every source is measured before any is packed, and a packing failure
// discards what this import already made.
common::Result<std::vector<media_store::MediaFile>>
import_dropped_paths(const media_store::NativeFileStore& store,
                     const std::vector<std::string>& paths);

#ifdef TARNWICK_TEST_BUILD
// Runs once after the whole batch is measured, before the first source is packed.
void set_drop_import_hook(std::function<void()> hook);
#endif

} // namespace native_media
