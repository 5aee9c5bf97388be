// How deep arrays and objects may nest in a JSON text taken from outside: messages of the
// command channel, relay answers, files read back from disk. nlohmann's copy, dump and
// conversions recurse once per level, so a text past the bound is refused before it is parsed.
// What the program writes itself stays within it.
#pragma once

#include <cstddef>
#include <string_view>

namespace common {

inline constexpr std::size_t kMaxJsonDepth = 256;

// True when arrays and objects in the JSON text `text` nest deeper than `limit`. One pass over
// the bytes, no tree: text that is not JSON is measured the same way.
bool nests_deeper_than(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Where the string literal whose content starts at `start` ends (its closing quote), or npos when
// the text ends first. A backslash takes the byte after it along, as the parser reads escapes.
std::size_t json_string_end(std::string_view text, std::size_t start);

} // namespace common
