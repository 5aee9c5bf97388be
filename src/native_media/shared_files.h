// Files shared into the program by other applications. This build receives none: the list is
// always empty and consuming always fails. Neither command keeps state, touches the file cache
// or takes its lock.
#pragma once

#include "common/result.h"
#include "lib/requests/records.h"
#include "shell/app.h"

#include <nlohmann/json.hpp>

namespace native_media {

// [] on every call.
common::Result<nlohmann::ordered_json> native_file_shared_list(shell::AppHandle& app);

// "invalid_share_id" for an id that is not a canonical handle text, else the media bridge's
// answer ("native_recording_unsupported").
common::Result<nlohmann::ordered_json> native_file_shared_consume(shell::AppHandle& app,
                                                                  requests::ShareRequest request);

} // namespace native_media
