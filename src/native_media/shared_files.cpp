/*
 * Answers the shared-file list with a constant and forwards a consume request to the media bridge
 * once its id has the form of a file handle.
 */
#include "native_media/shared_files.h"

#include "media_store/native_file_store.h"
#include "recording_sources/media_bridge.h"

namespace native_media {

common::Result<nlohmann::ordered_json> native_file_shared_list(shell::AppHandle&) {
    return nlohmann::ordered_json::array();
}

common::Result<nlohmann::ordered_json> native_file_shared_consume(shell::AppHandle& app,
                                                                  requests::ShareRequest request) {
    // Checked here so that a malformed id does not reach the bridge.
    if (!media_store::is_valid_file_handle(request.share_id))
        return common::make_error("invalid_share_id");
    return recording_sources::run_media_bridge(app, "consumeSharedFile",
                                               nlohmann::json{{"shareId", request.share_id}});
}

} // namespace native_media
