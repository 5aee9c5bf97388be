#pragma once

#include "common/result.h"

#include <filesystem>
#include <string>

namespace shell {

// $XDG_DATA_HOME (or ~/.local/share) joined with the bundle identifier; created with mode 0700
// when missing; an existing one loses every group and other permission. An existing path that
// is not a folder is an error.
common::Result<std::filesystem::path> resolve_app_data_dir(const std::string& bundle_identifier);

} // namespace shell
