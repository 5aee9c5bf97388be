// Base64 runs sixteen characters at a time where the processor allows; its texts and its
// refusals must be those of the plain definition, at every length and for every byte anywhere.
#include "common/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace {

// A character's position is its six-bit value, which both the encoder and the decoder below rely
// on.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The definition, one bit at a time.
std::string plain_encode(std::string_view bytes) {
    std::string text;
    std::size_t bits = bytes.size() * 8;
    // One step per output character. The single byte "M" has 8 bits, so steps at 0 and 6 give
    // "TQ", then padded to "TQ==".
    for (std::size_t at = 0; at < bits; at += 6) {
        unsigned value = 0;
        for (std::size_t bit = at; bit < at + 6; ++bit) {
            // Bits are taken from the highest down, and those past the end read as 0. The cast
            // keeps a negative char from being shifted as a negative number.
            unsigned set =
                bit < bits ? (static_cast<unsigned char>(bytes[bit / 8]) >> (7 - bit % 8)) & 1 : 0;
            value = value << 1 | set;
        }
        text.push_back(kAlphabet[value]);
    }
    while (text.size() % 4 != 0)
        text.push_back('=');
    return text;
}

// The one text of some bytes decodes to them; anything else to nothing.
std::optional<std::string> plain_decode(std::string_view text) {
    std::size_t padding = 0;
    // Strips two signs at most; a third stays in the data, where the alphabet lookup refuses it.
    while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=')
        ++padding;
    std::string_view data = text.substr(0, text.size() - padding);
    if (text.size() % 4 != 0 || data.size() % 4 == 1)
        return std::nullopt;
    std::string bytes;
    unsigned long long buffer = 0;
    int held = 0;
    for (char c : data) {
        auto index = kAlphabet.find(c);
        if (index == std::string_view::npos)
            return std::nullopt;
        buffer = buffer << 6 | index;
        held += 6;
        if (held >= 8) {
            held -= 8;
            // Older bits still sit above the wanted eight and the cast cuts them off. For "TQ", 12
            // bits are held, 4 remain, and the shift leaves 0x4D, "M".
            bytes.push_back(static_cast<char>(buffer >> held));
        }
    }
    // Refuses texts whose unused bits are not zero: "AB==" yields one zero byte, whose own text is
    // "AA==".
    if (plain_encode(bytes) != text)
        return std::nullopt;
    return bytes;
}

std::string random_bytes(std::mt19937& random, std::size_t length) {
    std::string bytes(length, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

TEST(Base64, EncodesAsTheDefinitionAtEveryLength) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 300; ++length) {
        std::string bytes = random_bytes(random, length);
        EXPECT_EQ(common::base64_encode(bytes), plain_encode(bytes)) << length;
        EXPECT_EQ(common::base64_decode_strict(plain_encode(bytes)), bytes) << length;
    }
    // 1048583 bytes leave 2 over after groups of three, so this long text ends in one padding
    // sign.
    std::string piece = random_bytes(random, 1048576 + 7);
    EXPECT_EQ(common::base64_encode(piece), plain_encode(piece));
    EXPECT_EQ(common::base64_decode_strict(plain_encode(piece)), piece);
    // Appending must keep what the string already held.
    std::string appended = "head";
    common::base64_encode_to(appended, piece);
    EXPECT_EQ(appended, "head" + plain_encode(piece));
}

TEST(Base64, RefusesAsTheDefinitionForEveryByteAnywhere) {
    std::mt19937 random(11);
    // 46, 47 and 48 bytes all give 64 characters, with two, one and no padding signs; 60 bytes
    // give 80 characters without padding.
    for (std::size_t length :
         {std::size_t{46}, std::size_t{47}, std::size_t{48}, std::size_t{60}}) {
        const std::string text = plain_encode(random_bytes(random, length));
        for (std::size_t at = 0; at < text.size(); ++at) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string changed = text;
                changed[at] = static_cast<char>(byte);
                // Some changes still leave a valid text, so the plain decoder decides each case.
                // ASSERT stops at the first mismatch instead of reporting thousands.
                ASSERT_EQ(common::base64_decode_strict(changed), plain_decode(changed))
                    << length << " " << at << " " << byte;
            }
        }
    }
    // Short texts with misplaced or excess padding, leftover bits that are not zero, and
    // whitespace before or after.
    for (std::string_view text : {"", "=", "==", "A===", "AA=A", "AB==", "AAB=", " AAA", "AAAA\n"})
        EXPECT_EQ(common::base64_decode_strict(text), plain_decode(text)) << text;
}

// Into a caller's buffer: exactly the bytes, nothing past them, and no write at all where they
// would not fit.
TEST(Base64, DecodesIntoABufferOnlyWhereTheBytesFit) {
    std::mt19937 random(13);
    for (std::size_t length :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{100}, std::size_t{1048576}}) {
        const std::string bytes = random_bytes(random, length);
        const std::string text = plain_encode(bytes);
        // The eight extra bytes are a guard: a write past the decoded length would change them.
        std::string room(length + 8, '\xee');
        EXPECT_EQ(common::base64_decode_strict_to(text, room.data(), length), length) << length;
        EXPECT_EQ(room.substr(0, length), bytes) << length;
        EXPECT_EQ(room.substr(length), std::string(8, '\xee')) << length;
        // Length 0 is left out because length - 1 would wrap around to a huge size.
        if (length > 0) {
            std::string small(length, '\xee');
            EXPECT_EQ(common::base64_decode_strict_to(text, small.data(), length - 1),
                      std::nullopt);
            EXPECT_EQ(small, std::string(length, '\xee')) << length;
        }
    }
    char spare[4];
    // The buffer has room enough, so the refusal must come from the text's leftover bits.
    EXPECT_EQ(common::base64_decode_strict_to("AB==", spare, sizeof spare), std::nullopt);
}

} // namespace
