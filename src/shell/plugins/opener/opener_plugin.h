#pragma once

#include "shell/app.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace opener {

// The opener plugin: "open_url" launches the system's handler for an address that the calling
// window's grant allows; its page script routes new-window links to it.
shell::Plugin build_opener_plugin();

// The address to launch when `url` matches one of the grant patterns ("<origin>" or
// "<origin>/downloads/*"): the parsed and normalised form, never the raw text.
std::optional<std::string> match_url(std::string_view url,
                                     const std::vector<std::string>& patterns);

// True when `url` matches one of the grant patterns (see match_url).
bool url_matches_patterns(std::string_view url, const std::vector<std::string>& patterns);

} // namespace opener
