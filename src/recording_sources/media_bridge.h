// The media bridge: the one way from the recorder, photo, shortcut and shared-file commands to
// the platform's media services, by an operation name ("startRecording", "consumeSharedFile",
// ...) and an argument value. This build has no recorder behind it, so every operation answers
// "native_recording_unsupported" at once, reads nothing and keeps nothing. Header-only so that
// the file cache's shared-file commands can reach it without a link dependency.
#pragma once

#include "common/result.h"
#include "shell/app.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace recording_sources {

inline common::Result<nlohmann::ordered_json> media_bridge_unsupported(shell::AppHandle&,
                                                                       nlohmann::json) {
    return common::make_error("native_recording_unsupported");
}

inline common::Result<nlohmann::ordered_json>
run_media_bridge(shell::AppHandle& app, std::string_view /*operation*/, nlohmann::json argument) {
    return media_bridge_unsupported(app, std::move(argument));
}

} // namespace recording_sources
