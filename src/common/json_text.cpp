#include "common/json_text.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace common {
namespace detail {
namespace {

// Bytes that end a run of plain characters: controls, '"', '\\' and everything from 0x80 up.
bool is_special(unsigned char c) {
    return c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
}

#if defined(__SSE2__)
// As signed bytes, everything from 0x80 up is below 0x20 too.
__m128i special_bytes(const unsigned char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
                        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
}
#endif

// Where the next special byte is, from `at`. Sixteen bytes at a time where SSE2 is there, and
// long plain runs (a file piece's megabyte of base64) sixty-four at a time.
const unsigned char* next_special(const unsigned char* at, const unsigned char* end) {
#if defined(__SSE2__)
    for (; end - at >= 64; at += 64) {
        __m128i any = _mm_or_si128(_mm_or_si128(special_bytes(at), special_bytes(at + 16)),
                                   _mm_or_si128(special_bytes(at + 32), special_bytes(at + 48)));
        if (_mm_movemask_epi8(any) != 0)
            break;
    }
    for (; end - at >= 16; at += 16) {
        if (int mask = _mm_movemask_epi8(special_bytes(at)))
            return at + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    while (at != end && !is_special(*at))
        ++at;
    return at;
}

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence starting at `at` (its lead byte from 0x80 up),
// or 0: no overlong forms, no surrogates, nothing past U+10FFFF, nothing cut off.
std::size_t sequence_length(const unsigned char* at, const unsigned char* end) {
    unsigned char lead = at[0];
    std::size_t left = static_cast<std::size_t>(end - at);
    if (lead >= 0xC2 && lead <= 0xDF)
        return left >= 2 && is_continuation(at[1]) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !is_continuation(at[1]) || !is_continuation(at[2]))
            return 0;
        if ((lead == 0xE0 && at[1] < 0xA0) || (lead == 0xED && at[1] > 0x9F))
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !is_continuation(at[1]) || !is_continuation(at[2]) ||
            !is_continuation(at[3]))
            return 0;
        if ((lead == 0xF0 && at[1] < 0x90) || (lead == 0xF4 && at[1] > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

void append_escaped_ascii(std::string& out, unsigned char c) {
    switch (c) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\r':
        out += "\\r";
        return;
    default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
    }
    }
}

} // namespace

bool append_json_string(std::string& out, std::string_view text) {
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = at + text.size();
    // Plain characters and checked multi-byte sequences are copied as one run, up to the next
    // byte that needs escaping.
    const unsigned char* copied = at;
    out += '"';
    for (;;) {
        at = next_special(at, end);
        if (at == end)
            break;
        if (*at >= 0x80) {
            std::size_t length = sequence_length(at, end);
            if (length == 0)
                return false;
            at += length;
            continue;
        }
        out.append(reinterpret_cast<const char*>(copied), static_cast<std::size_t>(at - copied));
        append_escaped_ascii(out, *at);
        copied = ++at;
    }
    out.append(reinterpret_cast<const char*>(copied), static_cast<std::size_t>(at - copied));
    out += '"';
    return true;
}

} // namespace detail

bool is_plain_json_text(std::string_view text) {
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    return detail::next_special(at, at + text.size()) == at + text.size();
}

} // namespace common
