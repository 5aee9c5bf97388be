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

} // namespace common
