// The scan: a depth-first walk of one registered folder with fixed bounds, so that its cost is
// bounded however large the folder is, and `truncated` tells the caller that part was left.
// Entries are examined and opened relative to the held descriptor of their folder, never
// through a link; only regular files count as files.
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "common/unique_handle.h"
#include "common/uuid.h"
#include "media_store/store_system.h"
#include "media_store/utf8.h"
#include "recording_sources/audio_types.h"
#include "recording_sources/recording_sources.h"
#include "recording_sources/source_paths.h"
#include "recording_sources/source_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <unordered_map>
#include <vector>

namespace recording_sources {
namespace {

// Counted over the whole walk: entry 5000 is still taken, and meeting one more ends the scan.
constexpr std::uint64_t kMaxEntries = 5000;
constexpr std::size_t kMaxItems = 2000;
// The registered folder has depth 0. Folders at depth 8 are still read, but folders inside them
// are not.
constexpr std::uint32_t kMaxDepth = 8;
// A file written within this time before the scan is left for a later one, as it may still be
// growing.
constexpr std::uint64_t kSettleMs = 30'000;
// Bytes that one scan may hash; files taken over from the previous scan cost nothing.
constexpr std::uint64_t kHashBudget = 4'294'967'296;
constexpr std::uint64_t kMaxItemBytes = 1'999'999'999;
constexpr std::size_t kHashBufferBytes = 131'072;

using Directory = common::UniqueHandle<DIR, ::closedir>;

struct PendingFolder {
    std::string path;
    std::uint32_t depth = 0;
};

std::string child_path(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.ends_with('/'))
        path += '/';
    path += name;
    return path;
}

// Fails with kSourceChanged when the size or the last write differs from the expected version.
common::Result<std::string> expect_version(const struct stat& info, std::string_view expected) {
    TRY_ASSIGN(std::string version, recording_item_version(info));
    if (version != expected)
        return source_error(kSourceChanged);
    return version;
}

// `open_file` opens the file without following a link; `examine_path` reads the path's
// metadata following links, once the content has been read.
common::Result<std::string> hash_item(const std::function<int()>& open_file,
                                      const std::function<int(struct stat&)>& examine_path,
                                      std::string_view expected_version) {
    int fd = open_file();
    if (fd < 0)
        return source_error(kSourceUnavailable);
    common::UniqueFd file(fd);
    struct stat info {};
    // The open descriptor is examined, as the name may have come to stand for something else since
    // the caller looked at it.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return source_error(kSourceUnavailable);
    // The version is compared three times: here, after the read on the same descriptor, and last
    // through the path. The second shows a change during the read, the third that the name now
    // leads to a file with another size or time.
    TRY(expect_version(info, expected_version));

    common::Sha256 sha;
    std::vector<char> buffer(kHashBufferBytes, 0);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        // A signal interrupted the call before any byte was read, so it can simply be repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return source_error(kSourceUnavailable);
        if (got == 0)
            break;
        total += static_cast<std::uint64_t>(got);
        // Counting what was really read keeps the bound even when the file grows during the read;
        // exactly kMaxItemBytes still passes.
        if (total > kMaxItemBytes)
            return common::make_error("file_too_large");
        sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    if (::fstat(file.get(), &info) != 0)
        return source_error(kSourceUnavailable);
    TRY(expect_version(info, expected_version));
    if (examine_path(info) != 0)
        return source_error(kSourceUnavailable);
    TRY(expect_version(info, expected_version));

    auto digest = sha.hex();
    if (!digest)
        return source_error(kSourceUnavailable);
    return std::move(*digest);
}

// One scan of one folder: construct it from the stored record, call run once, then read index,
// skipped and truncated(). Folders wait on a stack, so a single listing is open at a time. A
// problem with one entry raises `skipped` and the walk goes on, but a folder that cannot be
// checked or opened fails the run.
class Walk {
public:
    // The cutoff is the latest write time accepted: at now_ms 1,000,000 it is 970,000. A clock
    // below the settle time gives 0, where the subtraction would wrap.
    Walk(const Stored& stored, std::uint64_t now_ms)
        : cutoff_(now_ms > kSettleMs ? now_ms - kSettleMs : 0) {
        // Copies the entries, so the caller may replace stored.items later; if a path occurs
        // twice, the later entry wins.
        for (const Indexed& indexed : stored.items)
            previous_.insert_or_assign(indexed.path, indexed);
    }

    common::Result<void> run(const std::string& directory) {
        pending_.push_back({directory, 0});
        while (!pending_.empty()) {
            // The folder is moved out before it is read, because read_folder pushes onto pending_
            // and would invalidate a reference into it.
            PendingFolder folder = std::move(pending_.back());
            pending_.pop_back();
            TRY(read_folder(folder));
            // Reaching a bound does not by itself mean that something was left: if item 2000 is
            // the last entry of the last folder, truncated_ stays false.
            if (bound_reached()) {
                if (!pending_.empty())
                    truncated_ = true;
                break;
            }
        }
        return {};
    }

    std::vector<Indexed> index;
    std::uint64_t skipped = 0;
    bool truncated() const { return truncated_; }

private:
    std::uint64_t cutoff_;
    std::unordered_map<std::string, Indexed> previous_;
    std::vector<PendingFolder> pending_;
    std::uint64_t entries_met_ = 0;
    std::uint64_t bytes_hashed_ = 0;
    bool truncated_ = false;

    bool bound_reached() const { return entries_met_ > kMaxEntries || index.size() >= kMaxItems; }

    common::Result<void> read_folder(const PendingFolder& folder) {
        // O_NOFOLLOW below guards just the last component, so the folders above it are checked
        // again right before opening.
        TRY(check_recording_source_path(folder.path));
        int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return source_error(kSourceUnavailable);
        Directory listing(::fdopendir(fd));
        // On success the listing owns `fd` and closes it; on failure it is still ours and must be
        // closed here.
        if (!listing) {
            ::close(fd);
            return source_error(kSourceUnavailable);
        }
        // Borrowed from the listing: valid while that is open, and not to be closed separately.
        int folder_fd = ::dirfd(listing.get());
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing.get());
            // A null entry with errno set is a read failure; it goes on to be counted as an entry
            // and as skipped.
            if (!entry && errno == 0)
                break;
            if (entry &&
                (std::string_view(entry->d_name) == "." || std::string_view(entry->d_name) == ".."))
                continue;
            ++entries_met_;
            if (bound_reached()) {
                truncated_ = true;
                break;
            }
            if (!entry) {
                // The listing cannot go on past an entry it failed to read.
                ++skipped;
                break;
            }
            TRY(take_entry(folder, folder_fd, entry->d_name));
        }
        return {};
    }

    common::Result<void> take_entry(const PendingFolder& folder, int folder_fd,
                                    std::string_view name) {
        std::string path = child_path(folder.path, name);
        // Mended: a name that is not UTF-8 could not be saved in the record, which would fail
        // every scan of the folder; it is left out like any unreadable entry.
        if (!media_store::is_valid_utf8(name)) {
            ++skipped;
            return {};
        }
        std::string name_text(name);
        struct stat info {};
        if (::fstatat(folder_fd, name_text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISLNK(info.st_mode)) {
            ++skipped;
            return {};
        }
        if (S_ISDIR(info.st_mode)) {
            if (folder.depth < kMaxDepth) {
                pending_.push_back({std::move(path), folder.depth + 1});
            } else {
                ++skipped;
                truncated_ = true;
            }
            return {};
        }
        // A FIFO, socket or device is no recording, and opening one could block the scan.
        if (!S_ISREG(info.st_mode)) {
            ++skipped;
            return {};
        }
        auto mime = audio_mime_for_name(name);
        // A file without an audio name is passed over and does not count as skipped.
        if (!mime)
            return {};
        auto size = static_cast<std::uint64_t>(info.st_size);
        if (size == 0 || size > kMaxItemBytes) {
            ++skipped;
            return {};
        }
        // Mended: one file dated before 1970 would otherwise fail the whole scan for good.
        auto modified = modified_millis(info);
        // This also leaves out files dated in the future; a write exactly at the cutoff is
        // accepted.
        if (!modified || *modified > cutoff_) {
            ++skipped;
            return {};
        }
        TRY_ASSIGN(std::string version, recording_item_version(info));
        if (auto found = previous_.find(path);
            found != previous_.end() && found->second.version == version) {
            // Path, size and time are unchanged, so the old entry is kept without reading the
            // file, and its item_id stays the same across scans.
            index.push_back(found->second);
            return {};
        }
        // With 4,000,000,000 bytes already counted, a file of 300,000,000 is left out, yet a later
        // one of 200,000,000 still fits.
        if (bytes_hashed_ + size > kHashBudget) {
            ++skipped;
            truncated_ = true;
            return {};
        }
        // Charged before hashing, so a file that fails midway still uses up its share and the
        // total work stays bounded.
        bytes_hashed_ += size;
        // `digest` holds the outcome of the path check, not a hash.
        auto digest = check_recording_source_path(path);
        common::Result<std::string> sha256 = source_error(kSourceUnavailable);
        if (digest) {
            sha256 = hash_item(
                [&] {
                    // If a FIFO has taken the name since it was examined, O_NONBLOCK lets the open
                    // return at once, and hash_item then refuses it as not regular.
                    return ::openat(folder_fd, name_text.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                },
                [&](struct stat& now) { return ::fstatat(folder_fd, name_text.c_str(), &now, 0); },
                version);
        }
        // A file that changed while being read is left out of the index, so the next scan examines
        // it afresh.
        if (!sha256) {
            ++skipped;
            return {};
        }
        Indexed indexed;
        // New and changed files both get a new id. Size and time come from the same look as
        // `version`, which hash_item has confirmed around the read.
        indexed.item.item_id = common::new_uuid_v4();
        indexed.item.name = display_name(name);
        indexed.item.mime = std::string(*mime);
        indexed.item.byte_length = size;
        indexed.item.modified_at = *modified;
        indexed.item.sha256 = std::move(sha256.value());
        indexed.path = std::move(path);
        indexed.version = std::move(version);
        index.push_back(std::move(indexed));
        return {};
    }
};

} // namespace

common::Result<std::string> hash_recording_item(std::string_view path,
                                                std::string_view expected_version) {
    TRY(check_recording_source_path(path));
    std::string text(path);
    return hash_item(
        [&] { return ::open(text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); },
        [&](struct stat& now) { return ::stat(text.c_str(), &now); }, expected_version);
}

common::Result<SourceScanResult> scan_recording_source(const std::filesystem::path& root,
                                                       std::string_view source_id) {
    // The time is taken before the walk, so a file written while the scan runs lies after the
    // cutoff.
    std::uint64_t now = media_store::store_system().now_ms();
    TRY_ASSIGN(Stored stored, load_recording_source(root, source_id));
    TRY(check_recording_source_path(stored.directory));
    Walk walk(stored, now);
    TRY(walk.run(stored.directory));

    SourceScanResult result;
    result.source_id = std::string(source_id);
    result.items.reserve(walk.index.size());
    // The items must be copied before the index is moved into the record below.
    for (const Indexed& indexed : walk.index)
        result.items.push_back(indexed.item);
    result.skipped = walk.skipped;
    result.truncated = walk.truncated();
    // The new index replaces the old list entirely, so files the walk did not take drop out of the
    // record. Nothing is saved when the walk fails, which leaves the previous record in place.
    stored.items = std::move(walk.index);
    TRY(save_recording_source(root, stored));
    return result;
}

// The answer carries the candidates without their paths and versions.
nlohmann::json serialize_source_scan(const SourceScanResult& result) {
    nlohmann::json items = nlohmann::json::array();
    for (const Candidate& candidate : result.items)
        items.push_back(candidate_to_value(candidate));
    return nlohmann::json{{"sourceId", result.source_id},
                          {"items", std::move(items)},
                          {"skipped", result.skipped},
                          {"truncated", result.truncated}};
}

} // namespace recording_sources
