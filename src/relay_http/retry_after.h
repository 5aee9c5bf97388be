// "Retry-After" as the relay sends it: delay-seconds (digits only) or an HTTP-date in one of
// the three forms HTTP/1.1 allows (IMF-fixdate, RFC 850, asctime). Strict on purpose: libcurl's
// lenient date reader takes texts such as "1.5" for dates, and those must mean no wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace relay_http {

// When the server allows the next request, in ms since the Unix epoch, for a header value read
// at `now`: now + seconds (saturating), or the later of the date and now. Nothing for a value
// that is empty after trimming, longer than 128 bytes, holds a byte that is neither printable
// ASCII nor a tab (a tab only as surrounding white space), or is neither form.
std::optional<std::uint64_t> parse_retry_after(std::string_view value, std::uint64_t now);

// An HTTP-date in ms since the Unix epoch, or nothing.
std::optional<std::int64_t> parse_http_date(std::string_view text);

} // namespace relay_http
