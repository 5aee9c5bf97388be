// The file and folder pickers: a system dialog, then one new complete cache file made from the
// choice. Cancelling answers null.
#pragma once

#include "common/result.h"
#include "shell/app.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace native_media {

common::Result<nlohmann::ordered_json> native_file_pick(shell::AppHandle& app);
common::Result<nlohmann::ordered_json> native_folder_pick(shell::AppHandle& app,
                                                          std::string_view window_label);

} // namespace native_media
