// Reading an operation text. Only the note commands look inside one, and only to check it; what
// they store is always the text as received.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace note_store::detail {

// One JSON value, white space around it allowed and nothing else; discarded when the text is no
// such value.
nlohmann::json parse_operation(std::string_view text);

// A missing key, and every key of a value that is not an object, reads as null.
const nlohmann::json& member(const nlohmann::json& value, const char* key);

bool is_string_equal(const nlohmann::json& value, const std::string& expected);

} // namespace note_store::detail
