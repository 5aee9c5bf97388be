// The native recorder, photo and shortcut commands. Each checks the ids of its request and then
// asks the media bridge, whose answer it returns unchanged; no command reads the window label.
// Ids must be canonical: a UUID in lower-case hyphenated form, the file cache's handle rule.
#pragma once

#include "common/result.h"
#include "lib/requests/records.h"
#include "shell/app.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace recording_sources {

using Answer = common::Result<nlohmann::ordered_json>;

// No request makes a new recording id. "invalid_recording_id", then for a shortcut request id
// "recording_shortcut_expired" when it is not canonical, else "native_recording_unsupported"
// without asking the bridge.
Answer native_recording_start(shell::AppHandle& app,
                              std::optional<requests::RecordingRequest> request);
Answer native_recording_pause(shell::AppHandle& app);
Answer native_recording_resume(shell::AppHandle& app);
Answer native_recording_stop(shell::AppHandle& app);
Answer native_recording_status(shell::AppHandle& app);
Answer native_recording_list(shell::AppHandle& app);
// "invalid_recording_id"; the shortcut request id is neither tested nor passed on.
Answer native_recording_cancel(shell::AppHandle& app, requests::RecordingRequest request);
Answer native_recording_discard(shell::AppHandle& app, requests::RecordingRequest request);

// "invalid_recording_id"; capture and pick make the new photo's id after the check.
Answer native_recording_photos(shell::AppHandle& app, requests::RecordingRequest request);
Answer native_recording_photo_capture(shell::AppHandle& app, requests::RecordingRequest request);
Answer native_recording_photo_pick(shell::AppHandle& app, requests::RecordingRequest request);
// "invalid_recording_photo" when either id is not canonical.
Answer native_recording_photo_discard(shell::AppHandle& app, requests::PhotoRequest request);

Answer native_recording_shortcut_peek(shell::AppHandle& app);
// Hands the request value to the bridge as it was sent, null included.
Answer native_recording_shortcut_ack(shell::AppHandle& app, nlohmann::json request);

} // namespace recording_sources
