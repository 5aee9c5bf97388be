// The typed request records of the native commands. The page sends each as the value under the
// argument key `request`; the command's task decodes it before the body runs, so a body only ever
// sees a whole record.
//
// Decoding checks kinds and presence, nothing else (no lengths, no id formats, no ranges):
// - a record is a JSON object (keys in camelCase, unknown keys skipped unless the record refuses
//   them) or a JSON array of its fields in declaration order;
// - integers keep the reader's three number kinds: 1.0 and 1e3 are floats and never integers;
// - an optional field takes absent or null as none; `Note::server_revision` alone is defaulted
//   (absent is 0, null is refused);
// - a fault names fields, keys, records and kinds, never a value: the records carry secrets.
#pragma once

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace requests {

enum class CachePurpose { chunk, download };

struct Note {
    std::string id;
    std::string body;
    int64_t created_at = 0;
    int64_t updated_at = 0;
    std::optional<int64_t> deleted_at;
    bool pinned = false;
    int64_t server_revision = 0;
    std::optional<std::string> synced_body;
    std::optional<int64_t> purged_at;
};

struct SaveRequest {
    Note note;
    std::string operation_json;
    std::optional<std::string> expected_operation_json;
};

struct SyncCommitRequest {
    Note note;
    std::optional<Note> expected_note;
    std::optional<std::string> expected_operation_json;
    std::optional<std::string> next_operation_json;
};

struct ImportRequest {
    std::string session_id;
    std::string server_url;
    std::string server_token;
    std::string vault_key;
};

struct DropRequest {
    std::string drop_id;
};

struct HandleRequest {
    std::string handle;
};

struct CreateRequest {
    std::string name;
    std::string mime;
    uint64_t byte_length = 0;
    std::optional<CachePurpose> purpose;
};

struct PruneRequest {
    std::vector<std::string> referenced_handles;
};

struct ShareRequest {
    std::string share_id;
};

struct RecordingRequest {
    std::string recording_id;
    std::optional<std::string> shortcut_request_id;
};

struct PhotoRequest {
    std::string recording_id;
    std::string photo_id;
};

struct SourceAddRequest {
    std::string kind;
};

struct SourceRequest {
    std::string source_id;
};

struct SourceImportRequest {
    std::string source_id;
    std::string item_id;
};

struct UpdateRequest {
    std::string action;
    std::optional<std::string> version;
    std::optional<std::string> intent;
    std::optional<std::string> code;
};

struct DefaultHandlerRequest {
    std::string action;
};

struct OpenRequest {
    std::string ticket_id;
};

struct ConfigRequest {
    std::string action;
};

struct RootRequest {
    std::string root_id;
};

struct TrashRequest {
    std::string root_id;
    std::string path;
    std::string expected_hash;
};

struct RenameRequest {
    std::string root_id;
    std::string path;
    std::string expected_hash;
    std::string new_path;
};

struct RevealNoteRequest {
    std::string note_id;
};

// The file cache's piece records.
namespace native_media {

struct WriteRequest {
    std::string handle;
    uint64_t offset = 0;
    std::string data_base64;
};

struct ReadRequest {
    std::string handle;
    uint64_t offset = 0;
    uint64_t length = 0;
};

} // namespace native_media

// The Markdown folder's records of the same names.
namespace markdown_store {

struct ReadRequest {
    std::string root_id;
    std::string path;
    std::optional<std::string> expected_version;
};

struct WriteRequest {
    std::string root_id;
    std::string path;
    std::string body;
    std::optional<std::string> expected_hash;
};

} // namespace markdown_store

// Decodes one record, or answers the first fault met. Defined for the 26 records above.
template <typename Record> common::Result<Record> decode(const nlohmann::json& value);
// The same from a tree the caller gives up: strings are moved out of it, not copied.
template <typename Record> common::Result<Record> decode(nlohmann::json&& value);

// The kind of `CreateRequest::purpose`: "chunk" or "download", or an object whose one member is
// named so and holds null. Absent (nullptr) and null are none.
common::Result<std::optional<CachePurpose>> visit_cache_purpose(const nlohmann::json* value);

} // namespace requests
