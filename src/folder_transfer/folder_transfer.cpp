/*
 * Inspects a file or folder chosen for transfer and yields its entries with their snapshots, plus
 * the exact length of what will be written. Paths are opened one name at a time, each from its
 * held parent, and links are refused instead of followed. A folder is walked depth first into one
 * list, with one set of collision keys for the whole tree, and the list is then sorted by archive
 * path. The change check repeats that walk and compares the two lists position by position, so
 * both must come from the same sort.
 */
#include "folder_transfer/folder_transfer.h"

#include "media_store/utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace folder_transfer {
namespace {

constexpr std::string_view kInvalidPath = "folder_invalid_path";
constexpr std::string_view kInvalidRoot = "folder_invalid_root";
constexpr std::string_view kSymlinkRejected = "folder_symlink_rejected";
constexpr std::string_view kUnavailable = "folder_source_unavailable";
constexpr std::string_view kChanged = "folder_source_changed";
constexpr std::string_view kDepthLimit = "folder_depth_limit";
constexpr std::string_view kEntryLimit = "folder_entry_limit";
constexpr std::string_view kSizeLimit = "folder_size_limit";
constexpr std::string_view kCollision = "folder_path_collision";
constexpr std::string_view kFolderRequired = "folder_required";

common::Error fail(std::string_view code) {
    return common::make_error(std::string(code));
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size())
        if (!media_store::next_scalar(text, pos))
            return false;
    return true;
}

std::size_t scalar_count(std::string_view text) {
    return media_store::decode_scalars(text).size();
}

// Splits an absolute path into its names; nothing for a path that is not absolute or that
// steps through "." or "..". Repeated separators name nothing and are skipped.
std::optional<std::vector<std::string>> absolute_components(std::string_view path) {
    // The result for "/" is an empty list, not nothing; "/a//b/" gives a and b.
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view name = path.substr(pos, end - pos);
        if (name == "." || name == "..")
            return std::nullopt;
        if (!name.empty())
            names.emplace_back(name);
        pos = end + 1;
    }
    return names;
}

common::Result<common::UniqueFd> duplicate(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return fail(kUnavailable);
    return common::UniqueFd(copy);
}

// Items that are neither folders nor regular files (FIFOs, sockets, devices) are never opened
// for reading: a FIFO would block and a device would yield endless bytes.
common::Result<SourceSnapshot> checked_item(int fd) {
    TRY_ASSIGN(SourceSnapshot snapshot, take_source_snapshot(fd));
    if (snapshot.is_link())
        return fail(kSymlinkRejected);
    if (!snapshot.is_directory() && !snapshot.is_regular_file())
        return fail(kUnavailable);
    return snapshot;
}

icu::UnicodeString to_unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString nfc(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return text;
    icu::UnicodeString out = normalizer->normalize(text, status);
    return U_FAILURE(status) ? text : out;
}

// The root locale keeps the result independent of the user's language: under Turkish rules i would
// become İ, and conin$ would no longer match the reserved name CONIN$.
icu::UnicodeString upper(icu::UnicodeString text) {
    return text.toUpper(icu::Locale::getRoot());
}
icu::UnicodeString lower(icu::UnicodeString text) {
    return text.toLower(icu::Locale::getRoot());
}

// Two names collide if either key matches. "ß" and "SS" share just the upper key, "ẞ" and "ß" just
// the lower one. The prefixes keep the two kinds apart; without them a name with no letters, such
// as "2024", would collide with itself. Trailing slashes are dropped so that a file and a folder
// of one name meet.
std::array<std::string, 2> collision_keys(std::string_view archive_path) {
    while (!archive_path.empty() && archive_path.back() == '/')
        archive_path.remove_suffix(1);
    icu::UnicodeString composed = nfc(to_unicode(archive_path));
    return {"lower:" + to_utf8(nfc(lower(composed))), "upper:" + to_utf8(nfc(upper(composed)))};
}

std::string join_archive_path(std::string_view root_name,
                              const std::vector<std::string>& components, bool is_directory) {
    std::string path(root_name);
    for (const std::string& component : components)
        path += "/" + component;
    if (is_directory)
        path += "/";
    return path;
}

struct DirCloser {
    void operator()(DIR* stream) const { ::closedir(stream); }
};

// Refers to the caller's list and set, shared by the levels of one recursive walk, so limits and
// collisions count over the whole tree. root_device is fixed at the start and marks the file
// system the walk must stay on.
struct Walk {
    const HeldPath& root;
    std::string_view root_name;
    std::uint64_t root_device;
    std::vector<WalkEntry>& entries;
    CollisionSet& collisions;
};

// Adds the item itself, then descends. Each level keeps its handles open until its children are
// done: at depth 3 the levels hold 2 + 2 + 3 + 4 = 11 descriptors, so the number grows faster than
// the depth.
common::Result<void> walk_item(Walk& walk, const std::vector<std::string>& components) {
    TRY_ASSIGN(HeldPath item, open_held_child(walk.root, components));
    TRY_ASSIGN(SourceSnapshot before, checked_item(item.handle.get()));
    // A mount inside the tree leads into another file system, as a link would.
    if (before.device != walk.root_device)
        return fail(kSymlinkRejected);
    for (const std::string& component : components)
        TRY(validate_relative_path(component));
    if (components.size() > kMaxDepth)
        return fail(kDepthLimit);
    bool is_directory = before.is_directory();
    std::string archive_path = join_archive_path(walk.root_name, components, is_directory);
    if (archive_path.size() > kMaxArchivePathBytes)
        return fail(kInvalidPath);
    bool collided = false;
    for (std::string& key : collision_keys(archive_path))
        collided |= !walk.collisions.insert(std::move(key)).second;
    if (collided)
        return fail(kCollision);
    // Added before its children, and counted after adding, so a tree of exactly kMaxEntries items,
    // root included, passes.
    walk.entries.push_back(WalkEntry{before, components, std::move(archive_path), is_directory});
    if (walk.entries.size() > kMaxEntries)
        return fail(kEntryLimit);
    if (!is_directory)
        return {};
    TRY_ASSIGN(std::vector<std::string> names, list_directory_names(item.handle.get()));
    std::vector<std::string> child = components;
    for (const std::string& name : names) {
        TRY(validate_relative_path(name));
        child.push_back(name);
        TRY(walk_item(walk, child));
        child.pop_back();
    }
    // Adding, removing or renaming a name alters the directory's own times, so an equal snapshot
    // is taken as proof that the list just walked still stood at the end.
    TRY_ASSIGN(SourceSnapshot after, take_source_snapshot(item.handle.get()));
    if (after != before)
        return fail(kChanged);
    return {};
}

common::Result<std::string> canonical_path(std::string_view path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(
        ::realpath(std::string(path).c_str(), nullptr), &std::free);
    if (!resolved)
        return fail(kUnavailable);
    return std::string(resolved.get());
}

} // namespace

bool SourceSnapshot::is_directory() const {
    return S_ISDIR(mode);
}
bool SourceSnapshot::is_regular_file() const {
    return S_ISREG(mode);
}
bool SourceSnapshot::is_link() const {
    return S_ISLNK(mode);
}

// fstat works on O_PATH descriptors too, so an item can be compared without permission to read it.
// ctime is kept beside mtime because a program can set mtime back, while doing so moves ctime.
common::Result<SourceSnapshot> take_source_snapshot(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail(kUnavailable);
    SourceSnapshot snapshot;
    snapshot.mtime_sec = info.st_mtim.tv_sec;
    snapshot.mtime_nsec = info.st_mtim.tv_nsec;
    snapshot.ctime_sec = info.st_ctim.tv_sec;
    snapshot.ctime_nsec = info.st_ctim.tv_nsec;
    snapshot.device = info.st_dev;
    snapshot.inode = info.st_ino;
    snapshot.size = static_cast<std::uint64_t>(info.st_size);
    snapshot.mode = info.st_mode;
    return snapshot;
}

common::Result<common::UniqueFd> open_path_element(int parent, const std::string& name,
                                                   bool as_directory) {
    int fd;
    do {
        // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, which is what lets the
        // check below report it as a link. O_PATH also does not block on a FIFO or need read
        // permission on the item.
        fd = ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fail(kUnavailable);
    common::UniqueFd element(fd);
    TRY_ASSIGN(SourceSnapshot snapshot, take_source_snapshot(element.get()));
    if (snapshot.is_link())
        return fail(kSymlinkRejected);
    if (as_directory && !snapshot.is_directory())
        return fail(kUnavailable);
    return element;
}

// Going name by name rejects a link at any level; O_NOFOLLOW on the whole path would guard just
// its last name. For "/a/b" the result holds b as handle, with "/" and "/a" as ancestors.
common::Result<HeldPath> open_held_path(std::string_view path) {
    auto names = absolute_components(path);
    if (!names)
        return fail(kInvalidPath);
    HeldPath held;
    held.path = std::string(path);
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(kUnavailable);
    held.handle = common::UniqueFd(fd);
    for (std::size_t i = 0; i < names->size(); ++i) {
        bool last = i + 1 == names->size();
        TRY_ASSIGN(common::UniqueFd element,
                   open_path_element(held.handle.get(), (*names)[i], !last));
        held.ancestors.push_back(std::move(held.handle));
        held.handle = std::move(element);
    }
    return held;
}

common::Result<HeldPath> open_held_child(const HeldPath& root,
                                         const std::vector<std::string>& components) {
    HeldPath held;
    held.path = root.path;
    TRY_ASSIGN(held.handle, duplicate(root.handle.get()));
    for (std::size_t i = 0; i < components.size(); ++i) {
        bool last = i + 1 == components.size();
        TRY_ASSIGN(common::UniqueFd element,
                   open_path_element(held.handle.get(), components[i], !last));
        held.ancestors.push_back(std::move(held.handle));
        held.handle = std::move(element);
        held.path += "/" + components[i];
    }
    // For the root itself the handle takes the ancestor's place and is duplicated again, so
    // ancestors in the result is never empty.
    if (components.empty()) {
        held.ancestors.push_back(std::move(held.handle));
        TRY_ASSIGN(held.handle, duplicate(root.handle.get()));
    }
    return held;
}

common::Result<std::vector<std::string>> list_directory_names(int directory) {
    // An O_PATH handle cannot be listed, so "." is opened through it for reading; that reaches the
    // same directory even if it was renamed.
    int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(kUnavailable);
    // On success the stream owns fd and closedir closes it; on failure fd is still ours and is
    // closed by hand.
    std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
    if (!stream) {
        ::close(fd);
        return fail(kUnavailable);
    }
    std::vector<std::string> names;
    bool invalid = false;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent* item = ::readdir(stream.get());
        if (!item) {
            if (errno != 0)
                return fail(kUnavailable);
            break;
        }
        std::string_view name = item->d_name;
        if (name == "." || name == "..")
            continue;
        if (!is_valid_utf8(name))
            invalid = true;
        names.emplace_back(name);
        if (names.size() > kMaxEntries)
            return fail(kEntryLimit);
    }
    if (invalid)
        return fail(kInvalidPath);
    std::sort(names.begin(), names.end());
    return names;
}

// Expects upper case. COM1 to COM9 match, COM0 and COM10 do not. The superscript digits take two
// bytes each in UTF-8, so they are compared as strings past the one-byte case.
bool is_numbered_device_name(std::string_view stem) {
    if (!stem.starts_with("COM") && !stem.starts_with("LPT"))
        return false;
    std::string_view rest = stem.substr(3);
    if (rest.size() == 1)
        return rest[0] >= '1' && rest[0] <= '9';
    return rest == "¹" || rest == "²" || rest == "³";
}

// Guards one name, not a path: a slash or backslash within it is refused. Length is counted in
// bytes. A final dot or space is refused because Windows drops them, which would turn two names
// into one.
common::Result<void> validate_relative_path(std::string_view component) {
    if (component.empty() || component.size() > kMaxNameBytes || component == "." ||
        component == ".." || component.back() == ' ' || component.back() == '.')
        return fail(kInvalidPath);
    std::size_t pos = 0;
    while (pos < component.size()) {
        auto scalar = media_store::next_scalar(component, pos);
        if (!scalar)
            return fail(kInvalidPath);
        char32_t c = *scalar;
        int8_t category = u_charType(static_cast<UChar32>(c));
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR ||
            media_store::is_control_character(c) ||
            std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos)
            return fail(kInvalidPath);
    }
    // Windows reserves device names whatever extension follows, so only the part before the first
    // dot counts: nul.tar.gz becomes NUL and is refused, console.txt becomes CONSOLE and passes.
    std::string stem = to_utf8(upper(to_unicode(component.substr(0, component.find('.')))));
    constexpr std::array<std::string_view, 7> kReserved = {"CON",    "PRN",     "AUX",   "NUL",
                                                           "CONIN$", "CONOUT$", "CLOCK$"};
    if (std::find(kReserved.begin(), kReserved.end(), stem) != kReserved.end() ||
        is_numbered_device_name(stem))
        return fail(kInvalidPath);
    return {};
}

// Made for comparing, not for opening: after lower-casing and NFC the key may no longer name the
// real path. "/Data/Music/" gives "/data/music", and "/" gives an empty key, which callers must
// treat as the root.
common::Result<std::string> folder_path_key(std::string_view path) {
    if (!is_valid_utf8(path))
        return fail(kInvalidPath);
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string key = to_utf8(lower(nfc(to_unicode(text))));
    while (!key.empty() && key.back() == '/')
        key.pop_back();
    return key;
}

common::Result<void> walk_folder(const HeldPath& root, std::string_view root_name,
                                 const std::vector<std::string>& components,
                                 std::vector<WalkEntry>& entries, CollisionSet& collisions) {
    TRY_ASSIGN(SourceSnapshot root_snapshot, take_source_snapshot(root.handle.get()));
    Walk walk{root, root_name, root_snapshot.device, entries, collisions};
    return walk_item(walk, components);
}

common::Result<std::vector<WalkEntry>> inspect_folder_tree(std::string_view path,
                                                           std::string_view name) {
    TRY_ASSIGN(HeldPath held, open_held_path(path));
    TRY_ASSIGN(SourceSnapshot snapshot, take_source_snapshot(held.handle.get()));
    if (snapshot.is_link())
        return fail(kSymlinkRejected);
    if (!snapshot.is_directory())
        return fail(kFolderRequired);
    std::vector<WalkEntry> entries;
    CollisionSet collisions;
    TRY(walk_folder(held, name, {}, entries, collisions));
    // The walk gives a/, a/b, a.txt, but by bytes a.txt comes first because '.' sorts before '/'.
    // A folder still precedes its contents, as its path is the start of theirs.
    std::stable_sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) {
        return a.archive_path < b.archive_path;
    });
    return entries;
}

std::optional<std::uint64_t> archive_length(const std::vector<WalkEntry>& entries) {
    // A path is stored twice, in the local header and in the central directory, beside 30 + 46
    // fixed bytes; 22 is the end record. "Photos/" with a 10-byte "Photos/a.txt" makes 22 + 90 +
    // 110 = 222.
    std::uint64_t total = 22;
    for (const WalkEntry& entry : entries) {
        std::uint64_t item = 76 + 2 * static_cast<std::uint64_t>(entry.archive_path.size());
        if (!entry.is_directory) {
            if (entry.snapshot.size > UINT64_MAX - item)
                return std::nullopt;
            item += entry.snapshot.size;
        }
        if (item > UINT64_MAX - total)
            return std::nullopt;
        total += item;
    }
    return total;
}

common::Result<InspectedSource> inspect_transfer_source(std::string_view path,
                                                        std::string_view store_root) {
    TRY_ASSIGN(HeldPath held, open_held_path(path));
    TRY_ASSIGN(SourceSnapshot first, take_source_snapshot(held.handle.get()));
    if (first.is_link())
        return fail(kSymlinkRejected);
    if (!first.is_directory() && !first.is_regular_file())
        return fail(kUnavailable);
    auto names = absolute_components(path);
    if (!names || names->empty() || !is_valid_utf8(names->back()))
        return fail(kInvalidPath);
    InspectedSource inspected;
    inspected.path = std::string(path);
    inspected.name = names->back();
    TRY(validate_relative_path(inspected.name));
    inspected.is_directory = first.is_directory();
    if (!inspected.is_directory) {
        // The second snapshot becomes the entry and is compared with the first one further down,
        // just as the walk's root entry is for a folder.
        TRY_ASSIGN(SourceSnapshot second, take_source_snapshot(held.handle.get()));
        inspected.entries.push_back(WalkEntry{second, {}, inspected.name, false});
        inspected.byte_length = first.size;
    } else {
        TRY_ASSIGN(std::string source_canonical, canonical_path(path));
        TRY_ASSIGN(std::string source_key, folder_path_key(source_canonical));
        TRY_ASSIGN(std::string root_canonical, canonical_path(store_root));
        TRY_ASSIGN(std::string root_key, folder_path_key(root_canonical));
        // The archive is written under the store root, so packing a folder that holds it would
        // change the source while it is read. The added slash keeps "/data/pic" from matching
        // "/data/pictures". An empty source key stands for "/", which holds everything.
        bool holds_cache =
            root_key == source_key || root_key.starts_with(source_key + "/") || source_key.empty();
        if (scalar_count(inspected.name) > kMaxRootNameScalars || holds_cache)
            return fail(kInvalidRoot);
        TRY_ASSIGN(inspected.entries, inspect_folder_tree(path, inspected.name));
        auto length = archive_length(inspected.entries);
        if (!length)
            return fail(kSizeLimit);
        inspected.byte_length = *length;
    }
    auto root = std::find_if(inspected.entries.begin(), inspected.entries.end(),
                             [](const WalkEntry& entry) { return entry.components.empty(); });
    if (root == inspected.entries.end() || root->snapshot != first)
        return fail(kChanged);
    if (inspected.byte_length > kMaxByteLength)
        return fail(kSizeLimit);
    return inspected;
}

// Suits folders only: for a single file the new walk fails with folder_required. Errors of the
// walk are passed on, so a deleted root reports folder_source_unavailable, not
// folder_source_changed.
common::Result<void> detect_source_change(const InspectedSource& inspected) {
    TRY_ASSIGN(std::vector<WalkEntry> entries, inspect_folder_tree(inspected.path, inspected.name));
    if (entries.size() != inspected.entries.size())
        return fail(kChanged);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const WalkEntry& now = entries[i];
        const WalkEntry& then = inspected.entries[i];
        if (now.is_directory != then.is_directory || now.components != then.components ||
            now.archive_path != then.archive_path || now.snapshot != then.snapshot)
            return fail(kChanged);
    }
    return {};
}

} // namespace folder_transfer
