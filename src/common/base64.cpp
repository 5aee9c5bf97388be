#include "common/base64.h"

#include <array>
#include <cstdint>

namespace common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_values() {
    std::array<int8_t, 256> values{};
    for (auto& value : values)
        value = -1;
    for (int i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return values;
}

constexpr std::array<int8_t, 256> kValues = make_values();

} // namespace

void base64_encode_to(std::string& out, std::string_view bytes) {
    std::size_t start = out.size();
    out.resize(start + base64_encoded_length(bytes.size()));
    char* dest = out.data() + start;
    auto byte = [&](std::size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]));
    };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        *dest++ = kAlphabet[group >> 18];
        *dest++ = kAlphabet[group >> 12 & 0x3F];
        *dest++ = kAlphabet[group >> 6 & 0x3F];
        *dest++ = kAlphabet[group & 0x3F];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 0)
        return;
    uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    *dest++ = kAlphabet[group >> 18];
    *dest++ = kAlphabet[group >> 12 & 0x3F];
    *dest++ = rest == 2 ? kAlphabet[group >> 6 & 0x3F] : '=';
    *dest++ = '=';
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    base64_encode_to(out, bytes);
    return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::string bytes;
    bytes.resize(text.size() / 4 * 3 - padding);
    char* dest = bytes.data();
    std::size_t data_length = text.size() - padding;
    auto value = [&](std::size_t i) { return kValues[static_cast<unsigned char>(text[i])]; };
    std::size_t i = 0;
    for (; i + 4 <= data_length; i += 4) {
        int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
        if ((a | b | c | d) < 0)
            return std::nullopt;
        uint32_t group = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        *dest++ = static_cast<char>(group >> 16);
        *dest++ = static_cast<char>(group >> 8);
        *dest++ = static_cast<char>(group);
    }
    if (padding == 0)
        return bytes;
    // The last group: 2 or 3 data characters, then the padding; the bits they leave unused
    // must be zero, so one byte sequence has exactly one text.
    int a = value(i), b = value(i + 1);
    int c = padding == 1 ? value(i + 2) : 0;
    if ((a | b | c) < 0)
        return std::nullopt;
    uint32_t group = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
    if (padding == 2 ? (group & 0xFFFF) != 0 : (group & 0xFF) != 0)
        return std::nullopt;
    *dest++ = static_cast<char>(group >> 16);
    if (padding == 1)
        *dest++ = static_cast<char>(group >> 8);
    return bytes;
}

} // namespace common
