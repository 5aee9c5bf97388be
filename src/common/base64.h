// Standard base64 (RFC 4648 alphabet, "=" padding), as the command channel carries file bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// The length of the padded text for `byte_count` bytes.
constexpr std::size_t base64_encoded_length(std::size_t byte_count) {
    return (byte_count + 2) / 3 * 4;
}

// Appends the padded text of `bytes` to `out`.
void base64_encode_to(std::string& out, std::string_view bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding: a length that is a multiple of 4, only the standard alphabet, padding only
// at the end, unused bits zero; no white space. Anything else answers nothing.
std::optional<std::string> base64_decode_strict(std::string_view text);
// The same into `out`, which has room for `room` bytes: the count written, or nothing where the
// text is refused or its bytes do not fit (what was written before the fault is left).
std::optional<std::size_t> base64_decode_strict_to(std::string_view text, char* out,
                                                   std::size_t room);

} // namespace common
