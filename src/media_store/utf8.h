// UTF-8 by scalar values, for the record's texts and the file-name rule.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace media_store {

// Decodes the scalar value at `pos` and moves past it. A malformed, overlong, surrogate or
// out-of-range sequence answers nothing and leaves `pos` where it was.
inline std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length;
    char32_t value;
    char32_t smallest;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - pos < length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80)
            return std::nullopt;
        value = value << 6 | (byte(pos + i) & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    pos += length;
    return value;
}

inline bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size())
        if (!next_scalar(text, pos))
            return false;
    return true;
}

inline void append_utf8(std::string& out, char32_t value) {
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out.push_back(static_cast<char>(0xC0 | value >> 6));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | value >> 12));
        out.push_back(static_cast<char>(0x80 | (value >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | value >> 18));
        out.push_back(static_cast<char>(0x80 | (value >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

// U+0000 to U+001F and U+007F to U+009F.
inline bool is_control_character(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Unicode White_Space.
inline bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The text's scalar values; a byte that does not start a valid sequence becomes U+FFFD.
inline std::u32string decode_scalars(std::string_view text) {
    std::u32string scalars;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto scalar = next_scalar(text, pos);
        if (!scalar) {
            ++pos;
            scalar = U'\uFFFD';
        }
        scalars.push_back(*scalar);
    }
    return scalars;
}

inline std::string encode_scalars(std::u32string_view scalars) {
    std::string text;
    for (char32_t scalar : scalars)
        append_utf8(text, scalar);
    return text;
}

} // namespace media_store
