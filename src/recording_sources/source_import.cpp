// Import: prove the item's file is the indexed one, copy it into the cache, prove the copy has
// the indexed fingerprint and the file did not change meanwhile; only then answer the copy.
#include "media_store/file_operations.h"
#include "recording_sources/audio_types.h"
#include "recording_sources/recording_sources.h"
#include "recording_sources/source_paths.h"
#include "recording_sources/source_store.h"

#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace recording_sources {
namespace {

constexpr std::string_view kInvalidItem = "invalid_recording_source_item";

// Mended: the record is outside input once it is on disk. Besides lying below the folder, the
// path must be absolute without "." or ".." (which the prefix test alone would let through),
// and only an audio file of the table may be copied.
bool is_importable(const Stored& stored, const Indexed& entry) {
    std::string_view path = entry.path;
    if (!path.starts_with('/'))
        return false;
    for (std::size_t start = 1; start <= path.size();) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string_view component = path.substr(start, end - start);
        if (component == "." || component == "..")
            return false;
        start = end + 1;
    }
    if (!path_begins_with(path, stored.directory))
        return false;
    return audio_mime_for_name(last_component(path)) && is_audio_mime(entry.item.mime);
}

common::Result<std::string> version_of_path(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return source_error(kSourceUnavailable);
    return recording_item_version(info);
}

// Steps after the copy exists; any failure here leaves the copy to be discarded.
common::Result<void> verify_copy(const media_store::NativeFileStore& store,
                                 const media_store::MediaFile& copy, const Indexed& entry) {
    TRY_ASSIGN(std::filesystem::path bin,
               media_store::native_file_path(store.root(), copy.handle, "bin"));
    TRY_ASSIGN(std::string copy_version, version_of_path(bin.string()));
    auto digest = hash_recording_item(bin.string(), copy_version);
    auto source_version = version_of_path(entry.path);
    bool unchanged = source_version && source_version.value() == entry.version;
    if (!unchanged || !digest || digest.value() != entry.item.sha256)
        return source_error(kSourceChanged);
    return {};
}

} // namespace

common::Result<media_store::MediaFile>
import_recording_item(const media_store::NativeFileStore& store, std::string_view source_id,
                      std::string_view item_id) {
    if (!media_store::is_valid_file_handle(item_id))
        return source_error(kInvalidItem);
    TRY_ASSIGN(Stored stored, load_recording_source(store.root(), source_id));
    TRY(check_recording_source_path(stored.directory));
    const Indexed* entry = nullptr;
    for (const Indexed& indexed : stored.items) {
        if (indexed.item.item_id == item_id) {
            entry = &indexed;
            break;
        }
    }
    if (!entry)
        return common::make_error("recording_source_item_not_found");
    if (!is_importable(stored, *entry))
        return source_error(kInvalidItem);
    TRY(check_recording_source_path(entry->path));
    TRY_ASSIGN(std::string version, version_of_path(entry->path));
    if (version != entry->version)
        return source_error(kSourceChanged);

    // The checked path is opened without following a link, so no link planted since can be
    // copied; the copy reads through this descriptor.
    int fd = ::open(entry->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return source_error(errno == ELOOP ? kSymlinkRejected : kSourceUnavailable);
    common::UniqueFd source(fd);
    TRY_ASSIGN(media_store::MediaFile copy,
               media_store::import_open_file_into_store(store, source.get(), entry->item.name,
                                                        entry->item.mime));
    source.reset();
    // Mended: a copy that fails any later check is discarded, whichever check it was.
    if (auto verified = verify_copy(store, copy, *entry); !verified) {
        (void)media_store::discard_native_file(store, copy.handle);
        return common::make_error(verified.error());
    }
    return copy;
}

} // namespace recording_sources
