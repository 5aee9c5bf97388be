// Opener addresses are compared in their parsed form:
//
//   scheme "://" host [":" port] [path] ["?" query] ["#" fragment]
//
// Anything that two readers of the address could parse differently is refused rather than
// interpreted: user info, backslashes, spaces, control or non-ASCII characters, an empty or
// malformed port, a host with characters other than letters, digits, "-" and ".", a percent
// escape that is malformed or encodes "/" or "\" in the path. Dot segments, plain or
// percent-encoded (".", "%2e", "..", ".%2E", ...), are resolved before the comparison, and the
// address that is launched is the normalised one, so the browser opens what was checked.
//
// Pattern forms: "<origin>" matches the origin with an empty or "/" path and nothing after it;
// "<origin><prefix>/*" matches every path that begins with "<prefix>/", with any query or
// fragment (a glob whose star stands for the rest of the address).
#include "shell/plugins/opener/opener_plugin.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace opener {
namespace {

struct ParsedUrl {
    std::string scheme; // lower case
    std::string host;   // lower case
    int port = 0;       // the effective port
    std::string path;   // normalised; empty or beginning with "/"
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<int> default_port(std::string_view scheme) {
    if (scheme == "https")
        return 443;
    if (scheme == "http")
        return 80;
    return std::nullopt;
}

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool escapes_are_well_formed(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%')
            continue;
        if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2]))
            return false;
    }
    return true;
}

bool encodes_separator(std::string_view path) {
    std::string folded = lower(path);
    return folded.find("%2f") != std::string::npos || folded.find("%5c") != std::string::npos;
}

bool is_single_dot(std::string_view segment) {
    return segment == "." || lower(segment) == "%2e";
}

bool is_double_dot(std::string_view segment) {
    std::string folded = lower(segment);
    return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

std::string remove_dot_segments(std::string_view path) {
    if (path.empty())
        return {};
    std::vector<std::string_view> segments;
    std::string_view rest = path.substr(1);
    for (;;) {
        size_t slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        rest = rest.substr(slash + 1);
    }
    std::vector<std::string_view> kept;
    for (size_t i = 0; i < segments.size(); ++i) {
        bool last = i + 1 == segments.size();
        if (is_single_dot(segments[i])) {
            if (last)
                kept.push_back({});
        } else if (is_double_dot(segments[i])) {
            if (!kept.empty())
                kept.pop_back();
            if (last)
                kept.push_back({});
        } else {
            kept.push_back(segments[i]);
        }
    }
    std::string out;
    for (auto segment : kept) {
        out += '/';
        out += segment;
    }
    return out.empty() ? "/" : out;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f || c == '\\')
            return std::nullopt;

    size_t separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0)
        return std::nullopt;
    ParsedUrl url;
    url.scheme = lower(text.substr(0, separator));
    auto port = default_port(url.scheme);
    if (!port)
        return std::nullopt;
    url.port = *port;

    std::string_view rest = text.substr(separator + 3);
    size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos)
        return std::nullopt;

    std::string_view host = authority;
    if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        std::string_view digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](unsigned char c) { return std::isdigit(c) != 0; }))
            return std::nullopt;
        int value = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (value == 0 || value > 65535)
            return std::nullopt;
        url.port = value;
    }
    if (host.empty())
        return std::nullopt;
    url.host = lower(host);
    for (unsigned char c : url.host)
        if (!(std::isalnum(c) || c == '-' || c == '.'))
            return std::nullopt;

    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (!escapes_are_well_formed(rest) || encodes_separator(rest) ||
        !escapes_are_well_formed(url.query.value_or("")) ||
        !escapes_are_well_formed(url.fragment.value_or("")))
        return std::nullopt;
    url.path = remove_dot_segments(rest);
    return url;
}

std::string serialise(const ParsedUrl& url) {
    std::string out = url.scheme + "://" + url.host;
    if (url.port != default_port(url.scheme))
        out += ":" + std::to_string(url.port);
    out += url.path.empty() ? "/" : url.path;
    if (url.query)
        out += "?" + *url.query;
    if (url.fragment)
        out += "#" + *url.fragment;
    return out;
}

bool pattern_matches(const ParsedUrl& pattern, const ParsedUrl& url) {
    if (pattern.scheme != url.scheme || pattern.host != url.host || pattern.port != url.port)
        return false;
    if (pattern.query || pattern.fragment)
        return false;
    if (pattern.path.ends_with("/*"))
        return url.path.starts_with(
            std::string_view(pattern.path).substr(0, pattern.path.size() - 1));
    if (url.query || url.fragment)
        return false;
    auto rooted = [](const std::string& path) { return path.empty() ? std::string("/") : path; };
    return rooted(pattern.path) == rooted(url.path);
}

} // namespace

std::optional<std::string> match_url(std::string_view url,
                                     const std::vector<std::string>& patterns) {
    auto parsed = parse_url(url);
    if (!parsed)
        return std::nullopt;
    for (const auto& text : patterns) {
        auto pattern = parse_url(text);
        if (pattern && pattern_matches(*pattern, *parsed))
            return serialise(*parsed);
    }
    return std::nullopt;
}

bool url_matches_patterns(std::string_view url, const std::vector<std::string>& patterns) {
    return match_url(url, patterns).has_value();
}

} // namespace opener
