#include "common/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TARNWICK_BASE64_SSSE3 1
#endif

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

// Sixteen characters at a time where the processor has SSSE3 (chosen when the program runs):
// a file piece's megabyte in a tenth of the time the loops below take. Both give exactly the
// loops' results; the loops do the ends (and everything elsewhere).
#if TARNWICK_BASE64_SSSE3
bool has_ssse3() {
    static const bool supported = __builtin_cpu_supports("ssse3");
    return supported;
}

// Twelve bytes (of sixteen loaded) to sixteen characters. Returns the bytes consumed.
__attribute__((target("ssse3"))) std::size_t encode_blocks(const unsigned char* in,
                                                           std::size_t length, char* out) {
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    const __m128i shift_table =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    std::size_t i = 0;
    for (; i + 16 <= length; i += 12, out += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        bytes = _mm_shuffle_epi8(bytes, spread);
        // The four six-bit values of each three bytes, one per byte, in the text's order.
        const __m128i high = _mm_mulhi_epu16(_mm_and_si128(bytes, _mm_set1_epi32(0x0fc0fc00)),
                                             _mm_set1_epi32(0x04000040));
        const __m128i low = _mm_mullo_epi16(_mm_and_si128(bytes, _mm_set1_epi32(0x003f03f0)),
                                            _mm_set1_epi32(0x01000010));
        const __m128i values = _mm_or_si128(high, low);
        // Each value's range picks the offset to its letter: 0-25, 26-51, 52-61, 62, 63.
        __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
        const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
        range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
        const __m128i text = _mm_add_epi8(_mm_shuffle_epi8(shift_table, range), values);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
    }
    return i;
}

// Sixteen characters of the alphabet to twelve bytes, as long as all are of the alphabet.
// Returns the characters consumed; a block with anything else is left to the loop.
__attribute__((target("ssse3"))) std::size_t decode_blocks(const char* in, std::size_t length,
                                                           char* out) {
    auto in_range = [](__m128i c, char first, char last) {
        return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(first - 1))),
                             _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(last + 1))));
    };
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::size_t i = 0;
    for (; i + 16 <= length; i += 16, out += 12) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        // Bytes from 0x80 up are negative here and fall in no range.
        const __m128i upper = in_range(c, 'A', 'Z');
        const __m128i lower = in_range(c, 'a', 'z');
        const __m128i digit = in_range(c, '0', '9');
        const __m128i plus = _mm_cmpeq_epi8(c, _mm_set1_epi8('+'));
        const __m128i slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
        const __m128i valid = _mm_or_si128(_mm_or_si128(upper, lower),
                                           _mm_or_si128(digit, _mm_or_si128(plus, slash)));
        if (_mm_movemask_epi8(valid) != 0xFFFF)
            break;
        __m128i shift = _mm_and_si128(upper, _mm_set1_epi8(-65));
        shift = _mm_or_si128(shift, _mm_and_si128(lower, _mm_set1_epi8(-71)));
        shift = _mm_or_si128(shift, _mm_and_si128(digit, _mm_set1_epi8(4)));
        shift = _mm_or_si128(shift, _mm_and_si128(plus, _mm_set1_epi8(19)));
        shift = _mm_or_si128(shift, _mm_and_si128(slash, _mm_set1_epi8(16)));
        const __m128i values = _mm_add_epi8(c, shift);
        // Four six-bit values to 24 bits per lane, then the three bytes in order.
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        alignas(16) char block[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(block), _mm_shuffle_epi8(groups, pack));
        std::memcpy(out, block, 12);
    }
    return i;
}
#endif

} // namespace

void base64_encode_to(std::string& out, std::string_view bytes) {
    std::size_t start = out.size();
    out.resize(start + base64_encoded_length(bytes.size()));
    char* dest = out.data() + start;
    auto byte = [&](std::size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]));
    };
    std::size_t i = 0;
#if TARNWICK_BASE64_SSSE3
    if (has_ssse3()) {
        i = encode_blocks(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), dest);
        dest += i / 3 * 4;
    }
#endif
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

namespace {
// Bytes `text` decodes to, where its length allows a strict text at all.
std::optional<std::size_t> decoded_length(std::string_view text, std::size_t& padding) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    return text.size() / 4 * 3 - padding;
}
} // namespace

std::optional<std::string> base64_decode_strict(std::string_view text) {
    std::size_t padding = 0;
    auto length = decoded_length(text, padding);
    if (!length)
        return std::nullopt;
    std::string bytes;
    bytes.resize(*length);
    if (!base64_decode_strict_to(text, bytes.data(), bytes.size()))
        return std::nullopt;
    return bytes;
}

std::optional<std::size_t> base64_decode_strict_to(std::string_view text, char* out,
                                                   std::size_t room) {
    std::size_t padding = 0;
    auto length = decoded_length(text, padding);
    if (!length || *length > room)
        return std::nullopt;
    char* dest = out;
    std::size_t data_length = text.size() - padding;
    auto value = [&](std::size_t i) { return kValues[static_cast<unsigned char>(text[i])]; };
    std::size_t i = 0;
#if TARNWICK_BASE64_SSSE3
    if (has_ssse3()) {
        i = decode_blocks(text.data(), data_length, dest);
        dest += i / 4 * 3;
    }
#endif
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
        return *length;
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
    return *length;
}

} // namespace common
