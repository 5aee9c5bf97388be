/*
 * Serves the commands that add, list, remove and scan recording sources and import one item from
 * them. They share a pattern: refuse bad input early, hand run_media_task a lambda that works on
 * the file store, pass its error code on unchanged, or turn its value into the JSON answer. The
 * lambdas borrow the request by reference, which holds because each command reads the task's
 * result before it returns. No state is kept here between calls.
 */
#include "native_media/source_commands.h"

#include "media_store/native_file_store.h"
#include "native_media/media_task.h"
#include "recording_sources/recording_sources.h"

#include <string>
#include <vector>

namespace native_media {
namespace {

namespace rs = ::recording_sources;
using Answer = common::Result<nlohmann::ordered_json>;

// Answers built as plain objects keep their keys in byte order.
nlohmann::ordered_json ordered(const nlohmann::json& value) {
    // dump() writes a plain object's keys sorted and the ordered parser inserts them as read, so
    // {"b":1,"a":2} comes out with a before b, at each level.
    return nlohmann::ordered_json::parse(value.dump());
}

} // namespace

Answer native_recording_sources_add(shell::AppHandle& app, requests::SourceAddRequest request) {
    // An unknown kind and the known but unsupported voice memos kind get different codes, and both
    // are refused before a dialog opens.
    if (request.kind != rs::kFolderKind && request.kind != rs::kVoiceMemosKind)
        return common::make_error("invalid_recording_source_kind");
    if (request.kind == rs::kVoiceMemosKind)
        return common::make_error("recording_source_kind_unsupported");
    auto picked = app.file_dialogs()->pick_folder(std::string(rs::kFolderDialogTitle));
    // No folder picked is not an error: the answer is a successful null and no source is added.
    if (!picked)
        return nlohmann::ordered_json(nullptr);
    auto added = run_media_task(app, [&](media_store::NativeFileStore& store) {
        return rs::add_recording_source(store.root(), picked->string(), request.kind);
    });
    if (!added)
        return common::make_error(added.error());
    return ordered(rs::source_to_value(added.value()));
}

Answer native_recording_sources_list(shell::AppHandle& app) {
    auto listed = run_media_task(app, [](media_store::NativeFileStore& store) {
        return rs::list_recording_sources(store.root());
    });
    if (!listed)
        return common::make_error(listed.error());
    // Starts as an array so that an empty list answers [] and not null.
    nlohmann::json sources = nlohmann::json::array();
    for (const rs::Source& source : listed.value())
        sources.push_back(rs::source_to_value(source));
    return ordered(sources);
}

Answer native_recording_sources_remove(shell::AppHandle& app, requests::SourceRequest request) {
    if (!media_store::is_valid_file_handle(request.source_id))
        return common::make_error("invalid_recording_source_id");
    auto removed = run_media_task(app, [&](media_store::NativeFileStore& store) {
        return rs::remove_recording_source(store.root(), request.source_id);
    });
    if (!removed)
        return common::make_error(removed.error());
    // nlohmann reads a braced list of string-and-value pairs as an object, so this is {"removed":
    // true}, not an array.
    return nlohmann::ordered_json{{"removed", true}};
}

Answer native_recording_sources_scan(shell::AppHandle& app, requests::SourceRequest request) {
    if (!media_store::is_valid_file_handle(request.source_id))
        return common::make_error("invalid_recording_source_id");
    auto scanned = run_media_task(app, [&](media_store::NativeFileStore& store) {
        return rs::scan_recording_source(store.root(), request.source_id);
    });
    if (!scanned)
        return common::make_error(scanned.error());
    return ordered(rs::serialize_source_scan(scanned.value()));
}

Answer native_recording_sources_import(shell::AppHandle& app,
                                       requests::SourceImportRequest request) {
    // Both ids share one error code, so the answer does not tell which was malformed.
    if (!media_store::is_valid_file_handle(request.source_id) ||
        !media_store::is_valid_file_handle(request.item_id))
        return common::make_error("invalid_recording_source_item");
    auto imported = run_media_task(app, [&](media_store::NativeFileStore& store) {
        // Import gets the store itself, where the other commands pass its root path.
        return rs::import_recording_item(store, request.source_id, request.item_id);
    });
    if (!imported)
        return common::make_error(imported.error());
    return media_file_answer(imported.value());
}

} // namespace native_media
