/*
 * Measures how deep brackets nest by walking the raw bytes once with a counter. When the walk
 * meets a quote it jumps to the literal's closing quote, so brackets inside strings are not
 * counted.
 */
#include "common/json_depth.h"

#include <cstring>

namespace common {

// The quotes and backslashes are found with memchr, so a long literal (a base64 piece of a
// megabyte) costs little.
std::size_t json_string_end(std::string_view text, std::size_t start) {
    const char* base = text.data();
    auto find = [&](char wanted, std::size_t from, std::size_t to) -> std::size_t {
        if (from >= to)
            return std::string_view::npos;
        const void* found = std::memchr(base + from, wanted, to - from);
        return found ? static_cast<std::size_t>(static_cast<const char*>(found) - base)
                     : std::string_view::npos;
    };
    std::size_t quote = find('"', start, text.size());
    std::size_t at = start;
    for (;;) {
        if (quote == std::string_view::npos)
            return quote;
        std::size_t backslash = find('\\', at, quote);
        if (backslash == std::string_view::npos)
            return quote;
        // The backslash and its partner are skipped together. In a\"b" the quote at 2 is passed
        // (at becomes 3), so the search moves on to 4.
        at = backslash + 2;
        if (at > quote)
            quote = find('"', at, text.size());
    }
}

bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
        case '"':
            i = json_string_end(text, i + 1);
            // Nothing after an unclosed quote can nest. Going on would let ++i wrap npos to 0 and
            // restart the scan.
            if (i == std::string_view::npos)
                return false;
            break;
        case '[':
        case '{':
            if (++depth > limit)
                return true;
            break;
        case ']':
        case '}':
            // A stray closing bracket is ignored, since the unsigned depth would wrap below 0.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

} // namespace common
