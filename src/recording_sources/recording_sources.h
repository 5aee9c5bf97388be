// Recording folders the user registered for read-only use: registering, listing and removing
// them, scanning one (find and fingerprint its audio files, reusing the fingerprint of a file
// whose path and version are unchanged) and importing one scanned item into the file cache
// once it is proven to be exactly the indexed file. Nothing here ever writes into a registered
// folder. Every operation runs under the MediaState lock and takes the file cache's root.
#pragma once

#include "common/result.h"
#include "media_store/media_file.h"
#include "media_store/native_file_store.h"
#include "recording_sources/source_records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace recording_sources {

inline constexpr std::size_t kRecordingSourceLimit = 20;
inline constexpr std::string_view kFolderDialogTitle = "授权只读扫描此录音文件夹（不会删除原件）";
inline constexpr std::string_view kFolderKind = "folder";
inline constexpr std::string_view kVoiceMemosKind = "voiceMemos";

common::Result<Source> add_recording_source(const std::filesystem::path& root,
                                            std::string_view picked_path, std::string_view kind);
// createdAt ascending, equal times in listing order; records that do not load are left out.
common::Result<std::vector<Source>> list_recording_sources(const std::filesystem::path& root);
// Removing an id without a record succeeds; the folder itself is never touched.
common::Result<void> remove_recording_source(const std::filesystem::path& root,
                                             std::string_view source_id);

struct SourceScanResult {
    std::string source_id;
    std::vector<Candidate> items;
    std::uint64_t skipped = 0;
    bool truncated = false;
};

common::Result<SourceScanResult> scan_recording_source(const std::filesystem::path& root,
                                                       std::string_view source_id);
// {items, skipped, sourceId, truncated}, keys in byte order.
nlohmann::json serialize_source_scan(const SourceScanResult& result);

// The SHA-256 of a link-free file, as 64 lower-case hex digits, provided its version text is
// `expected_version` before and after reading.
common::Result<std::string> hash_recording_item(std::string_view path,
                                                std::string_view expected_version);

common::Result<media_store::MediaFile>
import_recording_item(const media_store::NativeFileStore& store, std::string_view source_id,
                      std::string_view item_id);

} // namespace recording_sources
