#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// A new random version-4 UUID in canonical lower-case hyphenated form.
std::string new_uuid_v4();

// Parses the textual forms of a UUID (hyphenated, 32 digits, braces, "urn:uuid:", any case)
// and answers its canonical lower-case hyphenated form.
std::optional<std::string> parse_uuid(std::string_view text);

} // namespace common
