// One record file per recording source in the file cache's root: <sourceId>.source.json, at
// most 16,777,216 bytes and 2,000 items. A save writes <sourceId>.source.<new uuid>.tmp
// (created exclusively, 0600, never through a link), flushes it, renames it over the record
// and flushes the folder, so the record is always the old one or the new one. Errors are bare
// codes. Callers hold the MediaState lock; the store keeps nothing between calls.
#pragma once

#include "common/result.h"
#include "recording_sources/source_records.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace recording_sources {

inline constexpr std::string_view kRecordEnding = ".source.json";
inline constexpr std::uint64_t kMaxRecordBytes = 16'777'216;
inline constexpr std::size_t kMaxRecordItems = 2000;

// "invalid_recording_source_id" for an id that is not canonical, "invalid_recording_source"
// for a link at the record's name.
common::Result<std::filesystem::path> recording_source_file_path(const std::filesystem::path& root,
                                                                 std::string_view source_id);
common::Result<Stored> load_recording_source(const std::filesystem::path& root,
                                             std::string_view source_id);
common::Result<void> save_recording_source(const std::filesystem::path& root, const Stored& stored);

} // namespace recording_sources
