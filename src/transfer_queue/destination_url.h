// A strict subset of the WHATWG URL parser, for relay destinations only. It accepts exactly
// "http" or "https", "//", a host, an optional port and a path, all ASCII, and refuses whatever
// the standard would rewrite (percent-encoding, "." segments, lenient IPv4 forms, slashes,
// user info, a host that is not its own domain-to-ASCII) instead of rewriting it. So every
// address the interface serialises is accepted, "xn--" labels, "_" and a trailing dot included,
// and for every text it accepts, scheme, host and path are what the standard's parser
// serialises; refusing more than the standard is safe here. One exception: a "^" in the path
// is kept, as some parsers keep it (the web view encodes it, and the interface then refuses
// the address itself).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace transfer_queue {

struct DestinationUrl {
    std::string scheme; // lower case
    std::string host;   // lower-case domain, dotted-decimal IPv4 or "[…]" compressed IPv6
    std::optional<std::uint16_t> port; // absent for the scheme's default port
    std::string path;
    bool has_query = false;    // "?" seen
    bool has_fragment = false; // "#" seen
};

std::optional<DestinationUrl> parse_destination_url(std::string_view text);

} // namespace transfer_queue
