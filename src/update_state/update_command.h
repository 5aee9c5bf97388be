// In-app update. This build has none: the command answers by the calling window alone and never
// sends anything on its event channel.
#pragma once

#include "common/result.h"
#include "lib/requests/records.h"
#include "shell/app.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace update_state {

// A progress channel the page created for one call (the argument `onEvent`).
struct EventChannel {
    uint64_t id = 0;
};

// "update_unsupported" from the window "main", "update_window_denied" from any other; the
// request and the channel are dropped unread.
common::Result<nlohmann::ordered_json> native_app_update(shell::AppHandle& app,
                                                         const shell::Caller& caller,
                                                         requests::UpdateRequest request,
                                                         std::optional<EventChannel> on_event);

} // namespace update_state
