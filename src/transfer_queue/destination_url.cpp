/*
 * Takes a relay address apart from left to right (characters, scheme, host, port, path) and gives
 * up with nullopt at the first thing it refuses. The host goes one of three ways: text in brackets
 * to the IPv6 reader, a host that ends in a number to the IPv4 reader, the rest to the domain
 * reader. Each reader returns the host as it is to be stored, so the caller copies it unchanged.
 * The only shared state is the IDNA object, opened on first use.
 */
#include "transfer_queue/destination_url.h"

#include "common/unique_handle.h"

#include <unicode/uidna.h>

#include <array>
#include <cctype>
#include <cstdint>

namespace transfer_queue {
namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Printable ASCII that the standard leaves as it is in a path; "%" is left out on purpose.
bool is_path_char(char c) {
    if (is_alpha(c) || is_digit(c))
        return true;
    static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/[]^|";
    return kKept.find(c) != std::string_view::npos;
}

// Four decimal parts 0..255 without leading zeros; anything else that the standard would read
// as an address (hex, octal, fewer parts) is refused by the caller.
std::optional<std::string> parse_ipv4(std::string_view host) {
    int parts = 0;
    std::size_t pos = 0;
    // `pos` may equal the size, so a trailing dot yields an empty last part and is refused: in
    // "1.2.3." the fourth part starts at 6, the length of the text, and is empty.
    while (pos <= host.size()) {
        std::size_t end = host.find('.', pos);
        if (end == std::string_view::npos)
            end = host.size();
        std::string_view part = host.substr(pos, end - pos);
        // At most three digits also keeps `value` at 999 or below, so the sum cannot overflow.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return std::nullopt;
        int value = 0;
        for (char c : part) {
            if (!is_digit(c))
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255)
            return std::nullopt;
        ++parts;
        pos = end + 1;
        if (end == host.size())
            break;
    }
    if (parts != 4)
        return std::nullopt;
    return std::string(host);
}

// The host parser's "ends in a number": the last label, or the one before a final empty label,
// is decimal digits or "0x" and hex digits. Such a host is read as an IPv4 address or refused.
bool ends_in_number(std::string_view host) {
    // Only this copy loses its final dot. "1.2.3.4." therefore counts as a number here, and
    // parse_ipv4, which gets the host with the dot, refuses it.
    if (host.ends_with('.') && host.size() > 1)
        host.remove_suffix(1);
    std::size_t dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty())
        return false;
    bool all_digits = true;
    for (char c : last)
        all_digits = all_digits && is_digit(c);
    if (all_digits)
        return true;
    // "0x" with nothing after it counts as a number too, as the loop then finds no byte to object
    // to.
    if (last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x') {
        for (char c : last.substr(2))
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                return false;
        return true;
    }
    return false;
}

// What domain-to-ASCII leaves of printable ASCII without the STD3 rules, upper case already
// lowered, minus the forbidden domain code points ("%" among them: a host is never decoded here).
bool is_domain_byte(char c) {
    if ((c >= 'a' && c <= 'z') || is_digit(c))
        return true;
    static constexpr std::string_view kKept = "!\"$&'()*+,-.;=_`{}~";
    return kKept.find(c) != std::string_view::npos;
}

using Idna = common::UniqueHandle<UIDNA, uidna_close>;

// The standard's domain-to-ASCII (not strict): nontransitional, bidi and joiner rules checked;
// no hyphen, length or empty-label checks, no STD3 rules. Shared by every thread: an open IDNA
// object is immutable.
const UIDNA* url_idna() {
    // Opened once, and safely so when several threads arrive together. A failed open is kept as
    // well: the handle stays null and parse_domain then refuses every domain.
    static const Idna idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        Idna opened(uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                        UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status));
        return U_FAILURE(status) ? Idna() : std::move(opened);
    }();
    return idna.get();
}

// An ASCII domain is kept only when domain-to-ASCII gives it back unchanged: so an "xn--" label
// passes exactly when it is the valid encoding of a valid label, as the page's parser has it.
std::optional<std::string> parse_domain(std::string_view host) {
    std::string lowered;
    for (char c : host) {
        c = lower(c);
        if (!is_domain_byte(c))
            return std::nullopt;
        lowered.push_back(c);
    }
    const UIDNA* idna = url_idna();
    if (lowered.empty() || !idna)
        return std::nullopt;
    // ICU reports these length and hyphen errors whatever the options, so they are masked out
    // here. An error outside the mask, such as a malformed "xn--" label, still refuses the host.
    constexpr std::uint32_t kIgnoredErrors =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // An output that does not fit sets a failing status and so refuses the host; it is never cut
    // short.
    std::string ascii(lowered.size() * 2 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::int32_t length = uidna_nameToASCII_UTF8(
        idna, lowered.data(), static_cast<std::int32_t>(lowered.size()), ascii.data(),
        static_cast<std::int32_t>(ascii.size()), &info, &status);
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0 || length < 0)
        return std::nullopt;
    ascii.resize(static_cast<std::size_t>(length));
    if (ascii != lowered)
        return std::nullopt;
    return lowered;
}

std::optional<int> hex_digit(char c) {
    if (is_digit(c))
        return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return std::nullopt;
}

// RFC 4291 text without an embedded IPv4 part or zone, serialised as the standard does:
// lower-case pieces without leading zeros, the first longest run of two or more zero pieces
// as "::".
std::optional<std::string> parse_ipv6(std::string_view text) {
    // `count` is the number of pieces read so far, `compress` the index of the piece at which "::"
    // stood, or -1 while there was none.
    std::array<std::uint16_t, 8> pieces{};
    int count = 0;
    int compress = -1;
    std::size_t pos = 0;
    if (text.starts_with("::")) {
        compress = 0;
        pos = 2;
        if (pos == text.size())
            count = 0;
    } else if (text.starts_with(":")) {
        return std::nullopt;
    }
    while (pos < text.size()) {
        if (count == 8)
            return std::nullopt;
        // The colon that ends a piece is consumed further down, so a colon met here is the second
        // of a pair. A second "::" is refused, as the split of the zeros would be ambiguous.
        if (text[pos] == ':') {
            if (compress >= 0)
                return std::nullopt;
            ++pos;
            compress = count;
            continue;
        }
        int value = 0;
        int digits = 0;
        // Four hex digits at most keep the value within 16 bits, so the cast below loses nothing.
        // A fifth digit fails the colon test that follows.
        while (pos < text.size() && digits < 4) {
            auto digit = hex_digit(text[pos]);
            if (!digit)
                break;
            value = value * 16 + *digit;
            ++pos;
            ++digits;
        }
        if (digits == 0)
            return std::nullopt;
        pieces[count++] = static_cast<std::uint16_t>(value);
        if (pos == text.size())
            break;
        if (text[pos] != ':')
            return std::nullopt;
        ++pos;
        // A single colon at the end is refused, while "1::" passes: its first colon is consumed
        // here, and the next turn of the loop takes the second as the gap.
        if (pos == text.size())
            return std::nullopt;
    }
    if (compress >= 0) {
        // Shifts the pieces after the gap to the end and zeroes the gap. For "1::2:3", `count` is
        // 3, `compress` 1 and `moved` 2: the 3 goes to index 7, the 2 to index 6, and 1 to 5
        // become zero. Copying from the back keeps a piece from being overwritten before it has
        // moved.
        int moved = count - compress;
        for (int i = 0; i < moved; ++i)
            pieces[7 - i] = pieces[compress + moved - 1 - i];
        for (int i = compress; i < 8 - moved; ++i)
            pieces[i] = 0;
    } else if (count != 8) {
        return std::nullopt;
    }

    // Starting from length 1 leaves a lone zero piece written out, and the strict comparison below
    // keeps the first of two equally long runs.
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0)
            ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore_zero && pieces[i] == 0)
            continue;
        ignore_zero = false;
        if (i == best_start) {
            // The piece before the run has already written its own colon, so one more completes
            // "::"; a run at the very start has to write both.
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string piece;
        std::uint16_t v = pieces[i];
        // The body runs at least once, so a zero piece outside the chosen run comes out as "0" and
        // not as nothing.
        do {
            piece.insert(piece.begin(), kHex[v & 0xF]);
            v >>= 4;
        } while (v);
        out += piece;
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

} // namespace

std::optional<DestinationUrl> parse_destination_url(std::string_view text) {
    // Runs before anything is split, so all later steps deal with visible ASCII only and need not
    // think of a backslash standing in for a slash.
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '\\')
            return std::nullopt;
    }
    DestinationUrl url;
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0]))
        return std::nullopt;
    for (char c : text.substr(0, colon))
        url.scheme.push_back(lower(c));
    if (url.scheme != "http" && url.scheme != "https")
        return std::nullopt;
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//") || rest.starts_with("///"))
        return std::nullopt;
    rest.remove_prefix(2);

    // What follows the host is either empty or begins with the "/", "?" or "#" found here; the
    // path code below relies on that.
    std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view after =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos)
        return std::nullopt;

    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    if (authority.starts_with("[")) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host_text = authority.substr(0, close + 1);
        std::string_view tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail[0] != ':')
                return std::nullopt;
            has_port = true;
            port_text = tail.substr(1);
        }
        auto host = parse_ipv6(host_text.substr(1, host_text.size() - 2));
        if (!host)
            return std::nullopt;
        url.host = *host;
    } else {
        // Splits at the first colon, so a second one ends up in the port text and is refused there
        // as a non-digit.
        std::size_t port_colon = authority.find(':');
        if (port_colon != std::string_view::npos) {
            host_text = authority.substr(0, port_colon);
            has_port = true;
            port_text = authority.substr(port_colon + 1);
        }
        // An empty host does not end in a number, so it goes to parse_domain, which refuses it.
        if (ends_in_number(host_text)) {
            auto host = parse_ipv4(host_text);
            if (!host)
                return std::nullopt;
            url.host = *host;
        } else {
            auto host = parse_domain(host_text);
            if (!host)
                return std::nullopt;
            url.host = *host;
        }
    }
    if (has_port) {
        // A colon without digits is refused. Five digits give 99999 at most, which fits the 32-bit
        // sum before the range check. Leading zeros pass: "0080" is read as 80.
        if (port_text.empty() || port_text.size() > 5)
            return std::nullopt;
        std::uint32_t port = 0;
        for (char c : port_text) {
            if (!is_digit(c))
                return std::nullopt;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (port > 65535)
            return std::nullopt;
        std::uint32_t default_port = url.scheme == "http" ? 80 : 443;
        if (port != default_port)
            url.port = static_cast<std::uint16_t>(port);
    }

    std::size_t query = after.find('?');
    std::size_t fragment = after.find('#');
    // npos is the largest size, so the comparison also holds when there is no "#". A "?" after the
    // "#" belongs to the fragment and does not count as a query.
    url.has_query = query != std::string_view::npos && query < fragment;
    url.has_fragment = fragment != std::string_view::npos;
    std::string_view path = after.substr(0, std::min(query, fragment));
    if (path.empty())
        path = "/";
    std::size_t segment_start = 1;
    // Runs one step past the last byte so that the final segment is checked too: in "/a/.." the
    // ".." is only seen at `i` = 5, the length. Index 0 is the leading slash and is skipped.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && !is_path_char(path[i]))
            return std::nullopt;
        if (i == path.size() || path[i] == '/') {
            std::string_view segment = path.substr(segment_start, i - segment_start);
            if (segment == "." || segment == "..")
                return std::nullopt;
            segment_start = i + 1;
        }
    }
    url.path = std::string(path);
    return url;
}

} // namespace transfer_queue
