#pragma once

#include "shell/app.h"

#include <string>
#include <string_view>
#include <vector>

namespace opener {

// The opener plugin: "open_url" launches the system's handler for an address that the calling
// window's grant allows; its page script routes new-window links to it.
shell::Plugin build_opener_plugin();

// True when `url` matches one of the grant patterns ("<origin>" or "<origin>/downloads/*"),
// comparing the parsed and normalised address, never the raw text.
bool url_matches_patterns(std::string_view url, const std::vector<std::string>& patterns);

} // namespace opener
