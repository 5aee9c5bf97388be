// MediaFile: the record of one file of the native file cache. It is stored as <handle>.json,
// answered by the file commands and embedded in larger answers; all of them use this one form.
#pragma once

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace media_store {

// Why a file sits in the cache; a file without one stays until its user discards it.
enum class CachePurpose {
    chunk,    // an encrypted relay chunk
    download, // a file staged on its way out or in
};

std::string_view cache_purpose_text(CachePurpose purpose);

// The summary of a packed folder; carried only in answers, never stored.
struct FolderManifest {
    std::uint8_t version = 1;
    std::string name;
    std::uint64_t entry_count = 0;
    std::uint64_t file_count = 0;
    std::uint64_t directory_count = 0;
};

struct MediaFile {
    std::string handle;
    std::string name;
    std::string mime;
    std::uint64_t byte_length = 0;
    bool owned = true;
    bool complete = false;
    // The three cache fields are stamped together at creation and never change.
    std::optional<CachePurpose> cache_purpose;
    std::optional<std::uint64_t> cache_created_at; // ms since the Unix epoch
    std::optional<std::string> cache_session_id;
    std::optional<FolderManifest> folder;
};

// Compact JSON of the record without `folder`: the stored form and the answer of create, stat,
// finish and file pick. Fails only for a text that is not UTF-8; the error is the fault's text.
common::Result<std::string> serialize_media_file(const MediaFile& file);

// The same, with `folder` appended when the record carries one: the items of the folder pick.
common::Result<std::string> serialize_media_file_with_folder(const MediaFile& file);

// The object form inside a larger generic JSON answer (drop import): nlohmann::json keeps its
// keys in ascending byte order, which is the order that form asks for.
nlohmann::json embedded_media_file(const MediaFile& file);

// Decodes one stored record. The error is the reader's description of the fault, with its
// line and column (both counted from 1; the column in bytes).
common::Result<MediaFile> decode_media_file(std::string_view text);

} // namespace media_store
