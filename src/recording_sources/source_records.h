// The records of a registered recording folder and of what a scan found in it.
//
// A record file holds one Stored as compact JSON, keys in field order, every field present:
//   {"source":{"sourceId","kind","name","createdAt"},"directory",
//    "items":[{"item":{"itemId","name","mime","byteLength","modifiedAt","sha256"},
//              "path","version"}, ...]}
// Integers are unsigned 64-bit decimals; strings are UTF-8 with only '"', '\' and the controls
// escaped. The reader is strict: exactly one value (no byte-order mark), every field required,
// a field named twice is an error, unknown keys are skipped, integers only as plain unsigned
// digits, and each record may also come as a positional array of exactly its field count.
// `path`, `directory` and `name` holding NUL are refused: the system would read a shorter path.
#pragma once

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace recording_sources {

struct Source {
    std::string source_id;
    std::string kind;
    std::string name;
    std::uint64_t created_at = 0;

    bool operator==(const Source&) const = default;
};

struct Candidate {
    std::string item_id;
    std::string name;
    std::string mime;
    std::uint64_t byte_length = 0;
    std::uint64_t modified_at = 0;
    std::string sha256;

    bool operator==(const Candidate&) const = default;
};

struct Indexed {
    Candidate item;
    std::string path;
    std::string version;

    bool operator==(const Indexed&) const = default;
};

struct Stored {
    Source source;
    std::string directory;
    std::vector<Indexed> items;

    bool operator==(const Stored&) const = default;
};

// Append one record to an object being written in field order. They fail only on a text that is
// not UTF-8; the failure is seen when the whole record is written (write_stored_json).
void write_source_json(nlohmann::ordered_json& out, const Source& source);
void write_candidate_json(nlohmann::ordered_json& out, const Candidate& candidate);
void write_indexed_json(nlohmann::ordered_json& out, const Indexed& indexed);

// The record file's whole content; nothing for a text that is not UTF-8.
std::optional<std::string> write_stored_json(const Stored& stored);

// Answer forms: plain objects, keys in ascending byte order.
nlohmann::json source_to_value(const Source& source);
nlohmann::json candidate_to_value(const Candidate& candidate);

// Nothing when the text breaks any reading rule; which rule is not reported.
std::optional<Stored> decode_stored(std::string_view text);

} // namespace recording_sources
