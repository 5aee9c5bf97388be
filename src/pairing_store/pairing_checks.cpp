// The request checks. The server address rule is the WHATWG URL Standard's: the text must parse
// as an https URL and equal the ASCII serialisation of its origin. Such a text is "https://", a
// host in its serialised form and an optional non-default port, so the parser is not needed in
// whole: this recognises exactly the texts that are their own serialisation, and refuses where it
// cannot be sure.
#include "common/unique_handle.h"
#include "pairing_store/pairing_store.h"

#include <nlohmann/json.hpp>
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pairing_store {
namespace {

constexpr size_t kMaxServerUrlBytes = 512;
constexpr size_t kMinTokenBytes = 32;
constexpr size_t kMaxTokenBytes = 512;
constexpr size_t kBase64Url32Chars = 43;

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_lower_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f');
}

int hex_value(char c) {
    return is_digit(c) ? c - '0' : c - 'a' + 10;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// Decimal digits without a leading zero (but "0" itself), at most `max`.
std::optional<uint32_t> canonical_decimal(std::string_view text, uint32_t max) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c))
            return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > max)
        return std::nullopt;
    return value;
}

// The port as serialised: a default port (443) is left out and an empty one too, so neither
// is its own serialisation.
bool is_serialised_port(std::string_view port) {
    auto value = canonical_decimal(port, 65535);
    return value && *value != 443;
}

// The bytes a serialised domain can hold: what domain-to-ASCII leaves of printable ASCII
// (upper case is mapped to lower case) minus the forbidden domain code points.
bool is_domain_byte(char c) {
    if ((c >= 'a' && c <= 'z') || is_digit(c))
        return true;
    switch (c) {
    case '!':
    case '"':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case ';':
    case '=':
    case '_':
    case '`':
    case '{':
    case '}':
    case '~':
        return true;
    default:
        return false;
    }
}

// The host parser treats a host whose last label is a number as an IPv4 address.
bool ends_in_a_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (last.empty())
        return false;
    bool digits = true;
    for (char c : last)
        digits = digits && is_digit(c);
    if (digits)
        return true;
    if (!last.starts_with("0x"))
        return false;
    for (char c : last.substr(2))
        if (!is_lower_hex(c))
            return false;
    return true;
}

// Every other form of an IPv4 address (fewer parts, octal, hex, a trailing dot) serialises as
// the four decimal parts, so only those are their own serialisation.
bool is_serialised_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.size() != 4)
        return false;
    for (auto part : parts)
        if (!canonical_decimal(part, 255))
            return false;
    return true;
}

using Idna = common::UniqueHandle<UIDNA, uidna_close>;

// domain-to-ASCII with the URL Standard's settings (not strict): no hyphen or length checks, no
// STD3 rules, nontransitional, bidi and joiner rules checked.
bool is_serialised_domain(std::string_view host) {
    constexpr uint32_t kIgnoredErrors =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    UErrorCode status = U_ZERO_ERROR;
    Idna idna(uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                  UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                              &status));
    if (U_FAILURE(status) || !idna)
        return false;
    std::array<char, kMaxServerUrlBytes + 1> ascii{};
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length =
        uidna_nameToASCII_UTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()),
                               ascii.data(), static_cast<int32_t>(ascii.size()), &info, &status);
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0 || length < 0)
        return false;
    return std::string_view(ascii.data(), static_cast<size_t>(length)) == host;
}

bool is_serialised_name(std::string_view host) {
    if (host.empty())
        return false;
    for (char c : host)
        if (!is_domain_byte(c))
            return false;
    if (ends_in_a_number(host))
        return is_serialised_ipv4(host);
    return is_serialised_domain(host);
}

// The URL Standard's IPv6 parser, less the dotted IPv4 tail, which never survives serialisation.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view text) {
    std::array<uint16_t, 8> address{};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t at = 0;
    auto current = [&]() -> char { return at < text.size() ? text[at] : '\0'; };
    if (current() == ':') {
        if (text.substr(at, 2) != "::")
            return std::nullopt;
        at += 2;
        compress = ++piece;
    }
    while (at < text.size()) {
        if (piece == 8)
            return std::nullopt;
        if (current() == ':') {
            if (compress)
                return std::nullopt;
            ++at;
            compress = ++piece;
            continue;
        }
        uint32_t value = 0;
        size_t length = 0;
        while (length < 4 && at < text.size() && is_lower_hex(current())) {
            value = value * 16 + static_cast<uint32_t>(hex_value(current()));
            ++at;
            ++length;
        }
        if (at < text.size()) {
            if (current() != ':')
                return std::nullopt;
            ++at;
            if (at == text.size())
                return std::nullopt;
        }
        address[piece++] = static_cast<uint16_t>(value);
    }
    if (compress) {
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialise_ipv6(const std::array<uint16_t, 8>& address) {
    // The first longest run of more than one zero piece is compressed.
    std::optional<size_t> compress;
    size_t longest = 1;
    for (size_t start = 0; start < 8;) {
        size_t end = start;
        while (end < 8 && address[end] == 0)
            ++end;
        if (end - start > longest) {
            longest = end - start;
            compress = start;
        }
        start = end == start ? start + 1 : end;
    }
    std::string text;
    bool ignore_zero = false;
    for (size_t piece = 0; piece < 8; ++piece) {
        if (ignore_zero && address[piece] == 0)
            continue;
        ignore_zero = false;
        if (compress == piece) {
            text += piece == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string digits;
        for (uint16_t value = address[piece]; value != 0; value >>= 4)
            digits.insert(digits.begin(), kDigits[value & 0xf]);
        text += digits.empty() ? "0" : digits;
        if (piece != 7)
            text += ':';
    }
    return text;
}

bool is_serialised_ipv6(std::string_view inside_brackets) {
    auto address = parse_ipv6(inside_brackets);
    return address && serialise_ipv6(*address) == inside_brackets;
}

bool is_https_origin(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() > kMaxServerUrlBytes || !url.starts_with(kScheme))
        return false;
    std::string_view authority = url.substr(kScheme.size());
    std::string_view host = authority;
    std::optional<std::string_view> port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return false;
            port = after.substr(1);
        }
        if (!is_serialised_ipv6(host.substr(1, host.size() - 2)))
            return false;
    } else {
        auto colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (!is_serialised_name(host))
            return false;
    }
    return !port || is_serialised_port(*port);
}

bool is_server_token(std::string_view token) {
    if (token.size() < kMinTokenBytes || token.size() > kMaxTokenBytes)
        return false;
    for (char c : token)
        if (c < 0x21 || c > 0x7e)
            return false;
    return true;
}

bool is_vault_key(std::string_view key) {
    if (key.size() <= 4)
        return false;
    std::string_view prefix = key.substr(0, 5);
    if (prefix != "twk1." && prefix != "qxk1.")
        return false;
    return is_canonical_base64url_32(key.substr(5));
}

} // namespace

bool is_canonical_base64url_32(std::string_view text) {
    if (text.size() != kBase64Url32Chars)
        return false;
    for (char c : text)
        if (base64url_value(c) < 0)
            return false;
    // 43 characters carry 258 bits; the last character's two low bits are beyond the 32 bytes.
    return (base64url_value(text.back()) & 0x3) == 0;
}

bool validate_pairing_config(const requests::ImportRequest& request) {
    return is_canonical_base64url_32(request.session_id) && is_https_origin(request.server_url) &&
           is_server_token(request.server_token) && is_vault_key(request.vault_key);
}

common::Result<std::string> encode_pairing_value_json(std::string_view value) {
    // nlohmann's writer escapes exactly what the page's JSON.stringify escapes: the quote, the
    // backslash and control characters (\b \t \n \f \r, else \u00xx); it refuses text that is
    // not UTF-8.
    try {
        return nlohmann::json(std::string(value))
            .dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return common::make_error(kStorageFailed);
    }
}

} // namespace pairing_store
