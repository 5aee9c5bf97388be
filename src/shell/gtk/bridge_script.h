#pragma once

#include <string>
#include <vector>

namespace shell::gtk {

// The one user script injected at document start into the top frame: it defines
// globalThis.__TARNWICK_SHELL__ when the page's origin is one of `origins`, then runs the
// plugins' page scripts, each on its own.
std::string bridge_script(const std::vector<std::string>& origins,
                          const std::vector<std::string>& plugin_scripts);

} // namespace shell::gtk
