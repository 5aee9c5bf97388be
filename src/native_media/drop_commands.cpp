/*
 * Lists drop tickets and turns a claimed one into files of the cache. An import claims its ticket
 * to get the paths, then works in a folder task on a copy of the store, so the MediaState lock is
 * held for the copying of that handle alone. The paths go through two passes: the first inspects
 * them and adds up bytes and entries, the second archives the sources in the same order.
 */
#include "native_media/drop_commands.h"

#include "drop_ingest/drop_ingest.h"
#include "folder_transfer/folder_packing.h"
#include "media_store/file_operations.h"
#include "native_media/media_task.h"

#include <limits>
#include <optional>
#include <string>

namespace native_media {
namespace {

#ifdef TARNWICK_TEST_BUILD
std::function<void()> import_hook;
#endif

} // namespace

common::Result<nlohmann::ordered_json> native_drop_peek(shell::AppHandle& app,
                                                        std::string_view window_label) {
    TRY_ASSIGN(auto tickets, drop_ingest::list_drop_tickets(app, window_label));
    return drop_ingest::write_drop_ticket_summaries(tickets);
}

common::Result<nlohmann::ordered_json>
native_drop_import(shell::AppHandle& app, std::string_view window_label, std::string drop_id) {
    TRY_ASSIGN(std::vector<std::string> paths,
               drop_ingest::claim_drop_ticket(app, window_label, drop_id));
    auto files = run_folder_task(app, [&] { return run_drop_import_task(app, paths); });
    if (!files)
        return common::make_error(files.error());
    // An explicit array, so that an import with no files answers [] where a default JSON value
    // would answer null.
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const media_store::MediaFile& file : files.value())
        records.push_back(nlohmann::ordered_json(media_store::embedded_media_file(file)));
    return nlohmann::ordered_json{{"dropId", std::move(drop_id)}, {"files", std::move(records)}};
}

common::Result<std::vector<media_store::MediaFile>>
run_drop_import_task(shell::AppHandle& app, const std::vector<std::string>& paths) {
    TRY_ASSIGN(media_store::NativeFileStore store, copy_of_store(app));
    return import_dropped_paths(store, paths);
}

common::Result<std::vector<media_store::MediaFile>>
import_dropped_paths(const media_store::NativeFileStore& store,
                     const std::vector<std::string>& paths) {
    // Every path is inspected before the batch is judged, so a later path's own fault wins over
    // the limits. Once the batch is over a limit its later sources are not kept: the import fails
    // whatever they hold, and a batch of large trees must not be held in memory whole.
    std::vector<folder_transfer::InspectedSource> sources;
    // Holds the first limit passed; from then on sources are inspected for their own faults but no
    // longer counted.
    std::optional<std::string> over_limit;
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    for (const std::string& path : paths) {
        TRY_ASSIGN(folder_transfer::InspectedSource source,
                   folder_transfer::inspect_transfer_source(path, store.root().string()));
        if (over_limit)
            continue;
        // The first test keeps the sum from wrapping: with 5 bytes counted, a source of max - 3
        // would add up to 1 and pass. A total equal to kMaxByteLength is accepted.
        if (source.byte_length > std::numeric_limits<std::uint64_t>::max() - bytes ||
            bytes + source.byte_length > folder_transfer::kMaxByteLength) {
            over_limit = "folder_size_limit";
            continue;
        }
        bytes += source.byte_length;
        entries += source.entries.size();
        // Tested after the bytes, so a source that breaks both limits reports the size. A count
        // equal to kMaxEntries is accepted.
        if (entries > folder_transfer::kMaxEntries) {
            over_limit = "folder_entry_limit";
            continue;
        }
        sources.push_back(std::move(source));
    }
    if (over_limit)
        return common::make_error(*over_limit);
#ifdef TARNWICK_TEST_BUILD
    if (import_hook)
        import_hook();
#endif
    std::vector<media_store::MediaFile> made;
    for (const folder_transfer::InspectedSource& source : sources) {
        auto packed = folder_transfer::archive_folder_into_store(store, source);
        if (!packed) {
            // The failed source is not in made, so this goes over the finished files alone. The
            // discard results are dropped so that the packing error is the one answered.
            for (const media_store::MediaFile& file : made)
                (void)media_store::discard_native_file(store, file.handle);
            return common::make_error(packed.error());
        }
        made.push_back(std::move(packed).value());
    }
    return made;
}

#ifdef TARNWICK_TEST_BUILD
void set_drop_import_hook(std::function<void()> hook) {
    import_hook = std::move(hook);
}
#endif

} // namespace native_media
