// Inspection of a picked or dropped path before it becomes a cache file: proves it is a plain
// local file or folder, measures it, and lists a folder's tree with a snapshot of every item so
// that packing can prove nothing changed. Links are never followed, anywhere.
#pragma once

#include "common/result.h"
#include "common/unique_fd.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace folder_transfer {

inline constexpr std::size_t kMaxNameBytes = 240;
inline constexpr std::size_t kMaxRootNameScalars = 120;
inline constexpr std::size_t kMaxArchivePathBytes = 1024;
inline constexpr std::size_t kMaxDepth = 31;
inline constexpr std::size_t kMaxEntries = 10000;
inline constexpr std::uint64_t kMaxByteLength = 1999999999;

// What fstat reports for one open descriptor. Any difference counts as a change; the change
// time cannot be set from user space, so an edit in place that restores the mtime is still seen.
struct SourceSnapshot {
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;

    bool operator==(const SourceSnapshot&) const = default;
    bool is_directory() const;
    bool is_regular_file() const;
    bool is_link() const;
};

// An opened path: every element from the first opened one down to the item stays open, so the
// chain cannot be swapped for another behind our back while it is held.
struct HeldPath {
    std::string path;
    std::vector<common::UniqueFd> ancestors;
    common::UniqueFd handle;
};

struct WalkEntry {
    SourceSnapshot snapshot;
    std::vector<std::string> components;
    std::string archive_path;
    bool is_directory = false;
};

struct InspectedSource {
    std::string path;
    std::string name;
    std::vector<WalkEntry> entries;
    std::uint64_t byte_length = 0;
    bool is_directory = false;
};

using CollisionSet = std::unordered_set<std::string>;

common::Result<InspectedSource> inspect_transfer_source(std::string_view path,
                                                        std::string_view store_root);
common::Result<std::vector<WalkEntry>> inspect_folder_tree(std::string_view path,
                                                           std::string_view name);
common::Result<void> walk_folder(const HeldPath& root, std::string_view root_name,
                                 const std::vector<std::string>& components,
                                 std::vector<WalkEntry>& entries, CollisionSet& collisions);
common::Result<void> detect_source_change(const InspectedSource& inspected);

common::Result<HeldPath> open_held_path(std::string_view path);
common::Result<HeldPath> open_held_child(const HeldPath& root,
                                         const std::vector<std::string>& components);
// Opens `name` below `parent` as itself (a link is opened, never followed).
common::Result<common::UniqueFd> open_path_element(int parent, const std::string& name,
                                                   bool as_directory);
common::Result<SourceSnapshot> take_source_snapshot(int fd);
common::Result<std::vector<std::string>> list_directory_names(int directory);

common::Result<void> validate_relative_path(std::string_view component);
bool is_numbered_device_name(std::string_view stem);
common::Result<std::string> folder_path_key(std::string_view path);

// The exact length of the stored archive of these entries, or nothing when the sum overflows.
std::optional<std::uint64_t> archive_length(const std::vector<WalkEntry>& entries);

} // namespace folder_transfer
