// Paths of recording folders on Linux: a link anywhere on the way is refused, a stored path is
// always the canonical one (realpath), and paths are compared component by component: repeated,
// trailing and "." separators do not count, ".." does.
#pragma once

#include "common/result.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace recording_sources {

inline constexpr std::string_view kSymlinkRejected = "recording_source_symlink_rejected";
inline constexpr std::string_view kSourceUnavailable = "recording_source_unavailable";
inline constexpr std::string_view kSourceChanged = "recording_source_changed";

common::Error source_error(std::string_view code);

std::vector<std::string_view> path_components(std::string_view path);
bool same_path(std::string_view a, std::string_view b);
// True when `path`'s components begin with all of `folder`'s.
bool path_begins_with(std::string_view path, std::string_view folder);

// The text of a file or folder name, each invalid sequence as U+FFFD, cut to 180 scalar values.
std::string display_name(std::string_view name);
// The last component of a path; empty for "/".
std::string_view last_component(std::string_view path);

// The path must be absolute; it and every parent up to "/" are examined without following
// links, from the path upwards.
common::Result<void> reject_symlink_ancestors(std::string_view path);
common::Result<std::string> canonical_path(std::string_view path);
// Passes only a link-free path that is its own canonical form.
common::Result<void> check_recording_source_path(std::string_view path);

// "<size>:<last write in ms>"; a last write before 1970 fails.
common::Result<std::string> recording_item_version(const struct stat& info);
// The last write in whole milliseconds since the epoch; nothing before 1970.
std::optional<std::uint64_t> modified_millis(const struct stat& info);

} // namespace recording_sources
