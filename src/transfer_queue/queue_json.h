// How the queues read and write JSON. Records are untyped objects: fields are read by the two
// conventions below, compared by a type-strict equality (nlohmann's own == holds 5 == 5.0,
// which the echo, scope and descriptor checks must not), and written compactly with object keys
// in byte order (nlohmann::json keeps its keys in a std::map, which sorts them that way).
#pragma once

#include "common/json_depth.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace transfer_queue {

using nlohmann::json;

// The member `key` of an object, or nullptr (absent, or `value` is not an object).
const json* member(const json& value, std::string_view key);

// The field as an unsigned 64-bit integer: a JSON integer from 0 to 2^64 - 1, else 0.
std::uint64_t field_u64(const json& value, std::string_view key);
// The field when it is a JSON string, else the empty text.
std::string field_str(const json& value, std::string_view key);
// True when the field is the boolean true.
bool field_true(const json& value, std::string_view key);
// True when the field is absent or null.
bool field_null(const json& value, std::string_view key);

// Equality of JSON values where an integer never equals a number with a fraction or exponent.
bool json_equal(const json& a, const json& b);
// json_equal of two fields, an absent field counting as null.
bool field_equal(const json& a, std::string_view a_key, const json& b, std::string_view b_key);

// An upload keeps its relay's final answer whole, one level down in its record: answers may nest
// one level less than the files they land in, so every record written reads back.
inline constexpr std::size_t kAnswerDepth = common::kMaxJsonDepth - 1;

// A relay answer's value, or "invalid_transfer_response" for a body that is not one JSON value
// or nests deeper than kAnswerDepth (refused before it is parsed).
common::Result<json> parse_relay_answer(std::string_view body);

// Compact text, keys in byte order, non-ASCII unescaped; fails on text that is not UTF-8.
common::Result<std::string> compact_json(const json& value);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// True when every byte is A-Z, a-z, 0-9, "-" or "_".
bool all_base64url(std::string_view text);

} // namespace transfer_queue
