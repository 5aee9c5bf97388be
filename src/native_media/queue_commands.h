// The fourteen relay queue commands: each copies the store root under MediaState's mutex, then
// runs its queue's operation on the blocking pool (the download queue's under queue.lock, which
// the upload operations take themselves), then asks for the queue's worker after a successful
// list, resume, enqueue or set-scope.
#pragma once

#include "common/result.h"
#include "shell/app.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

namespace native_media {

common::Result<nlohmann::ordered_json>
dispatch_upload_command(shell::AppHandle& app, std::string_view operation, nlohmann::json request);
common::Result<nlohmann::ordered_json> dispatch_download_command(shell::AppHandle& app,
                                                                 std::string_view operation,
                                                                 nlohmann::json request);

// The blocking runners of one operation.
common::Result<nlohmann::json> spawn_upload_worker(const std::filesystem::path& root,
                                                   std::string_view operation,
                                                   const nlohmann::json& request);
common::Result<nlohmann::json> spawn_download_worker(const std::filesystem::path& root,
                                                     std::string_view operation,
                                                     const nlohmann::json& request);

} // namespace native_media
