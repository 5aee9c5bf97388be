/*
 * Turns each recorder, photo and shortcut command into one media bridge call: an operation name
 * and a JSON argument. Commands with a typed request test its ids first and stop at the first
 * failure, so the bridge sees only canonical ids from them. Commands without a request send an
 * empty object. Nothing is kept between calls.
 */
#include "recording_sources/recorder_commands.h"

#include "common/uuid.h"
#include "media_store/native_file_store.h"
#include "recording_sources/media_bridge.h"

#include <string>
#include <string_view>

namespace recording_sources {
namespace {

using nlohmann::json;

// Recording and photo ids follow the file cache's handle rule.
bool is_canonical_id(std::string_view text) {
    return media_store::is_valid_file_handle(text);
}

json recording_argument(const std::string& recording_id) {
    // The outer braces hold a list of one key and value pair, which nlohmann reads as an object;
    // with a single pair of braces this would become an array of two strings.
    return json{{"recordingId", recording_id}};
}

// The operation name is passed on untested, so a misspelt one still compiles.
Answer with_recording_id(shell::AppHandle& app, std::string_view operation,
                         const requests::RecordingRequest& request) {
    if (!is_canonical_id(request.recording_id))
        return common::make_error("invalid_recording_id");
    return run_media_bridge(app, operation, recording_argument(request.recording_id));
}

// The new photo id goes only into the bridge's argument; the caller learns it only if the bridge's
// answer carries it.
Answer with_new_photo(shell::AppHandle& app, std::string_view operation,
                      const requests::RecordingRequest& request) {
    if (!is_canonical_id(request.recording_id))
        return common::make_error("invalid_recording_id");
    json argument = recording_argument(request.recording_id);
    argument["photoId"] = common::new_uuid_v4();
    return run_media_bridge(app, operation, std::move(argument));
}

} // namespace

Answer native_recording_start(shell::AppHandle& app,
                              std::optional<requests::RecordingRequest> request) {
    std::string recording_id;
    std::optional<std::string> shortcut_request_id;
    // A request that is present but has an empty recording id gets no new one: it keeps the empty
    // text and fails the test below.
    if (request) {
        recording_id = std::move(request->recording_id);
        shortcut_request_id = std::move(request->shortcut_request_id);
    } else {
        recording_id = common::new_uuid_v4();
    }
    // Tested before the shortcut id, so when both are malformed the answer is
    // "invalid_recording_id".
    if (!is_canonical_id(recording_id))
        return common::make_error("invalid_recording_id");
    // Presence decides, not content: an empty shortcut id still enters this branch and answers
    // "recording_shortcut_expired".
    if (shortcut_request_id) {
        if (!is_canonical_id(*shortcut_request_id))
            return common::make_error("recording_shortcut_expired");
        return common::make_error("native_recording_unsupported");
    }
    return run_media_bridge(app, "startRecording", recording_argument(recording_id));
}

Answer native_recording_pause(shell::AppHandle& app) {
    return run_media_bridge(app, "pauseRecording", json::object());
}

Answer native_recording_resume(shell::AppHandle& app) {
    return run_media_bridge(app, "resumeRecording", json::object());
}

Answer native_recording_stop(shell::AppHandle& app) {
    return run_media_bridge(app, "stopRecording", json::object());
}

Answer native_recording_status(shell::AppHandle& app) {
    return run_media_bridge(app, "recordingStatus", json::object());
}

Answer native_recording_list(shell::AppHandle& app) {
    return run_media_bridge(app, "listRecordings", json::object());
}

Answer native_recording_cancel(shell::AppHandle& app, requests::RecordingRequest request) {
    return with_recording_id(app, "cancelRecording", request);
}

Answer native_recording_discard(shell::AppHandle& app, requests::RecordingRequest request) {
    return with_recording_id(app, "discardRecording", request);
}

Answer native_recording_photos(shell::AppHandle& app, requests::RecordingRequest request) {
    return with_recording_id(app, "recordingPhotos", request);
}

Answer native_recording_photo_capture(shell::AppHandle& app, requests::RecordingRequest request) {
    return with_new_photo(app, "captureRecordingPhoto", request);
}

Answer native_recording_photo_pick(shell::AppHandle& app, requests::RecordingRequest request) {
    return with_new_photo(app, "pickRecordingPhoto", request);
}

Answer native_recording_photo_discard(shell::AppHandle& app, requests::PhotoRequest request) {
    if (!is_canonical_id(request.recording_id) || !is_canonical_id(request.photo_id))
        return common::make_error("invalid_recording_photo");
    // The key names must stay the same as those with_new_photo sends.
    return run_media_bridge(
        app, "discardRecordingPhoto",
        json{{"recordingId", request.recording_id}, {"photoId", request.photo_id}});
}

Answer native_recording_shortcut_peek(shell::AppHandle& app) {
    return run_media_bridge(app, "peekRecordingShortcut", json::object());
}

// The request is raw JSON rather than a typed record, so no id in it is tested here.
Answer native_recording_shortcut_ack(shell::AppHandle& app, nlohmann::json request) {
    return run_media_bridge(app, "ackRecordingShortcut", std::move(request));
}

} // namespace recording_sources
