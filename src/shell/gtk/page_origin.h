// The origins whose pages the shell trusts: our own scheme, and in development builds the
// development server.
#pragma once

#include <string>
#include <vector>

namespace shell::gtk {

inline constexpr const char* kPageScheme = "tarnwick";
inline constexpr const char* kPageOrigin = "tarnwick://localhost";

// The origins whose pages get the bridge, may call commands and may be navigated to.
const std::vector<std::string>& page_origins();

// True when `uri` parses as an address of one of page_origins(), without user info.
bool is_page_uri(const char* uri);
// The same against `origins`.
bool is_uri_of(const char* uri, const std::vector<std::string>& origins);

} // namespace shell::gtk
