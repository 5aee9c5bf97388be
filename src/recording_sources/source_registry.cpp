/*
 * Lists, adds and removes the registered recording folders, each kept as one record file under
 * `root`. Adding resolves the picked path, looks for a record of the same folder, and writes a new
 * record when there is none and the limit leaves room. Removing deletes the record file and leaves
 * the recordings alone. This code holds no state between calls, so each call works from what it
 * reads under `root`.
 */
#include "common/unique_handle.h"
#include "common/uuid.h"
#include "media_store/store_system.h"
#include "media_store/utf8.h"
#include "recording_sources/recording_sources.h"
#include "recording_sources/source_paths.h"
#include "recording_sources/source_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace recording_sources {
namespace {

constexpr std::string_view kVoiceMemosName = "Mac 语音备忘录";

using Directory = common::UniqueHandle<DIR, ::closedir>;

} // namespace

common::Result<std::vector<Source>> list_recording_sources(const std::filesystem::path& root) {
    Directory listing(::opendir(root.c_str()));
    if (!listing)
        return source_error(kSourceUnavailable);
    std::vector<Source> sources;
    for (;;) {
        // readdir returns null both at the end and on failure, and errno alone tells them apart.
        // It is cleared each time because loading a record may have set it.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0)
                return source_error(kSourceUnavailable);
            break;
        }
        std::string_view name = entry->d_name;
        if (!name.ends_with(kRecordEnding) || !media_store::is_valid_utf8(name))
            continue;
        name.remove_suffix(kRecordEnding.size());
        // A record that does not load is left out, so one bad file does not hide the other
        // sources.
        if (auto stored = load_recording_source(root, name))
            sources.push_back(std::move(stored.value().source));
    }
    // Oldest first; sources with the same creation time keep the order in which the directory
    // listed them.
    std::stable_sort(sources.begin(), sources.end(),
                     [](const Source& a, const Source& b) { return a.created_at < b.created_at; });
    return sources;
}

common::Result<Source> add_recording_source(const std::filesystem::path& root,
                                            std::string_view picked_path, std::string_view kind) {
    if (kind != kFolderKind && kind != kVoiceMemosKind)
        return common::make_error("invalid_recording_source_kind");
    // The links must be looked for before resolving, since realpath would replace them and the
    // result would look link-free.
    TRY(reject_symlink_ancestors(picked_path));
    TRY_ASSIGN(std::string canonical, canonical_path(picked_path));
    // Mended: a record can hold only UTF-8 paths, so such a folder could never be saved.
    if (!media_store::is_valid_utf8(canonical))
        return source_error(kSourceUnavailable);
    TRY(check_recording_source_path(canonical));
    struct stat info {};
    if (::stat(canonical.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return common::make_error("recording_source_not_directory");

    TRY_ASSIGN(std::vector<Source> listed, list_recording_sources(root));
    for (const Source& source : listed) {
        // Unlike the listing, this fails the whole call when a record does not load, so a possible
        // duplicate is not passed over.
        TRY_ASSIGN(Stored stored, load_recording_source(root, source.source_id));
        // A folder already registered gives back its existing source, with the stored kind even if
        // `kind` differs. This comes before the limit check, so it also works when the registry is
        // full.
        if (same_path(stored.directory, canonical))
            return source;
    }
    TRY_ASSIGN(listed, list_recording_sources(root));
    if (listed.size() >= kRecordingSourceLimit)
        return common::make_error("recording_source_limit");

    Stored stored;
    stored.source.source_id = common::new_uuid_v4();
    stored.source.kind = std::string(kind);
    stored.source.name = kind == kVoiceMemosKind ? std::string(kVoiceMemosName)
                                                 : display_name(last_component(canonical));
    stored.source.created_at = media_store::store_system().now_ms();
    stored.directory = canonical;
    TRY(save_recording_source(root, stored));
    return stored.source;
}

common::Result<void> remove_recording_source(const std::filesystem::path& root,
                                             std::string_view source_id) {
    TRY_ASSIGN(std::filesystem::path path, recording_source_file_path(root, source_id));
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Mended: only a record that is not there counts as removed; a record that cannot be
        // examined stays listed, so reporting it removed would be false.
        if (errno == ENOENT)
            return {};
        return source_error(kSourceUnavailable);
    }
    // A file that does not load as a record is not deleted; the caller gets the load error.
    TRY(load_recording_source(root, source_id));
    // ENOENT here means the record vanished after the check above, which is the wanted outcome.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return source_error(kSourceUnavailable);
    return {};
}

} // namespace recording_sources
