// The recording-source commands. Ids are checked before any task starts; each body then runs
// on the blocking pool under the MediaState lock for its whole work. Adding shows the folder
// dialog first, with no lock held.
#pragma once

#include "common/result.h"
#include "lib/requests/records.h"
#include "shell/app.h"

#include <nlohmann/json.hpp>

namespace native_media {

common::Result<nlohmann::ordered_json>
native_recording_sources_add(shell::AppHandle& app, requests::SourceAddRequest request);
common::Result<nlohmann::ordered_json> native_recording_sources_list(shell::AppHandle& app);
common::Result<nlohmann::ordered_json>
native_recording_sources_remove(shell::AppHandle& app, requests::SourceRequest request);
common::Result<nlohmann::ordered_json>
native_recording_sources_scan(shell::AppHandle& app, requests::SourceRequest request);
common::Result<nlohmann::ordered_json>
native_recording_sources_import(shell::AppHandle& app, requests::SourceImportRequest request);

} // namespace native_media
