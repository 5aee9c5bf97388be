/*
 * Makes random UUIDs and brings the accepted spellings of existing ones to a single form. Both
 * paths go through a 16-byte array and the same formatter, so equal UUIDs give equal text.
 */
#include "common/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string format_uuid(const std::array<unsigned char, 16>& bytes) {
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits: 32 digits
        // and 4 hyphens make the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0xF]);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::array<unsigned char, 16>> parse_digits(std::string_view text, bool hyphenated) {
    std::array<unsigned char, 16> bytes{};
    size_t pos = 0;
    for (size_t i = 0; i < 16; ++i) {
        if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
            if (pos >= text.size() || text[pos] != '-')
                return std::nullopt;
            ++pos;
        }
        // Both digits must be there before either is read.
        if (pos + 2 > text.size())
            return std::nullopt;
        int hi = hex_value(text[pos]);
        int lo = hex_value(text[pos + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
        pos += 2;
    }
    // Text left over after the sixteenth byte refuses the whole.
    if (pos != text.size())
        return std::nullopt;
    return bytes;
}

} // namespace

std::string new_uuid_v4() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("system random source failed");
    // The high four bits become version 4 and the low four stay random: 0xAB turns into 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // The top two bits become 10, the RFC variant, so 0xFF turns into 0xBF.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    return format_uuid(bytes);
}

std::optional<std::string> parse_uuid(std::string_view text) {
    std::optional<std::array<unsigned char, 16>> bytes;
    // The length picks the one form to try. Braces add 2 to the 36 characters and the "urn:uuid:"
    // prefix adds 9, hence 38 and 45. Any other length leaves bytes empty.
    if (text.size() == 32) {
        bytes = parse_digits(text, false);
    } else if (text.size() == 36) {
        bytes = parse_digits(text, true);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        bytes = parse_digits(text.substr(1, 36), true);
    } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
        bytes = parse_digits(text.substr(9), true);
    }
    if (!bytes)
        return std::nullopt;
    return format_uuid(*bytes);
}

} // namespace common
