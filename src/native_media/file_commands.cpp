/*
 * Answers the cache commands by handing store operations to run_media_task and turning the results
 * into JSON, or passing the error on. Commands that yield a file record share one conversion,
 * while write, read, discard and prune build their own objects. The task is waited for, so the
 * lambdas can capture the request and locals by reference. Export takes the lock twice, with the
 * dialog in between, so the file may change or vanish in the meantime.
 */
#include "native_media/file_commands.h"

#include "media_store/file_operations.h"
#include "native_media/media_task.h"

namespace native_media {
namespace {

using media_store::NativeFileStore;
using nlohmann::ordered_json;

// Shown to the user; it says "Export file (please choose a new file name)".
constexpr const char* kExportTitle = "导出文件（请选择新文件名）";

// The request and the store have separate enums. An absent purpose stays absent, and a value
// outside the two cases also ends as nullopt.
std::optional<media_store::CachePurpose> purpose_of(std::optional<requests::CachePurpose> purpose) {
    if (!purpose)
        return std::nullopt;
    switch (*purpose) {
    case requests::CachePurpose::chunk:
        return media_store::CachePurpose::chunk;
    case requests::CachePurpose::download:
        return media_store::CachePurpose::download;
    }
    return std::nullopt;
}

// An error passes through with its text; a good record can still end as an error here if it cannot
// be serialized.
Answer record_answer(common::Result<media_store::MediaFile> record) {
    if (!record)
        return common::make_error(record.error());
    return media_file_answer(record.value());
}

} // namespace

Answer native_file_create(shell::AppHandle& app, requests::CreateRequest request) {
    return record_answer(run_media_task(app, [&](NativeFileStore& store) {
        return media_store::create_native_file(store, request.name, request.mime,
                                               request.byte_length, purpose_of(request.purpose));
    }));
}

Answer native_file_write(shell::AppHandle& app, requests::native_media::WriteRequest request,
                         std::optional<std::string> piece) {
    auto written = run_media_task(app, [&](NativeFileStore& store) {
        // The presence of the piece decides, not its length: an empty piece is still written as
        // bytes, and data_base64 is then ignored.
        if (piece)
            return media_store::write_native_file_piece(store, request.handle, request.offset,
                                                        *piece);
        return media_store::write_native_file_chunk(store, request.handle, request.offset,
                                                    request.data_base64);
    });
    if (!written)
        return common::make_error(written.error());
    return ordered_json{{"byteLength", written->byte_length}, {"nextOffset", written->next_offset}};
}

Answer native_file_read(shell::AppHandle& app, requests::native_media::ReadRequest request,
                        shell::PieceAnswer* into) {
    std::optional<media_store::PieceFile> file;
    // PieceFile borrows the file that into goes on owning, so into must outlive the call. Without
    // a valid file the option stays empty and the store is offered nowhere to put raw bytes.
    if (into && into->file.valid())
        file = media_store::PieceFile{into->file.get(), into->room};
    auto read = run_media_task(app, [&](NativeFileStore& store) {
        return media_store::read_native_file_chunk(store, request.handle, request.offset,
                                                   request.length, file);
    });
    if (!read)
        return common::make_error(read.error());
    // Relies on the store setting in_piece_file only when it was given a file, which needs a
    // non-null into.
    if (read->in_piece_file)
        into->written = read->byte_length;
    // The piece's text goes in last, moved: members added after it would grow the object's
    // vector and copy the megabyte, losing the room its maker kept for the answer's frame.
    ordered_json answer = ordered_json::object();
    // Claims the first place for this key, since ordered_json keeps the order of insertion.
    answer["dataBase64"] = "";
    answer["byteLength"] = read->byte_length;
    answer["eof"] = read->eof;
    answer["dataBase64"].get_ref<std::string&>() = std::move(read->data_base64);
    return answer;
}

Answer native_file_finish(shell::AppHandle& app, requests::HandleRequest request) {
    return record_answer(run_media_task(app, [&](NativeFileStore& store) {
        return media_store::finish_native_file(store, request.handle);
    }));
}

Answer native_file_stat(shell::AppHandle& app, requests::HandleRequest request) {
    return record_answer(run_media_task(app, [&](NativeFileStore& store) {
        return media_store::stat_native_file(store, request.handle);
    }));
}

Answer native_file_discard(shell::AppHandle& app, requests::HandleRequest request) {
    auto discarded = run_media_task(app, [&](NativeFileStore& store) {
        return media_store::discard_native_file(store, request.handle);
    });
    if (!discarded)
        return common::make_error(discarded.error());
    return ordered_json{{"discarded", true}};
}

Answer native_file_export(shell::AppHandle& app, requests::HandleRequest request) {
    auto record = run_media_task(app, [&](NativeFileStore& store) {
        return media_store::stat_native_file(store, request.handle);
    });
    if (!record)
        return common::make_error(record.error());
    // Refused before the dialog, so the user is not asked for a place for a file that cannot be
    // exported yet.
    if (!record->complete)
        return common::make_error("file_not_complete");
    // No lock is held while the dialog is open; the copy checks everything again.
    auto destination =
        app.file_dialogs()->save_file(kExportTitle, media_store::sanitize_file_name(record->name));
    // A dismissed dialog is an ordinary answer, not an error.
    if (!destination)
        return ordered_json{{"saved", false}};
    auto exported = run_media_task(app, [&](NativeFileStore& store) {
        return media_store::export_native_file(store, request.handle, *destination);
    });
    if (!exported)
        return common::make_error(exported.error());
    return ordered_json{{"saved", true}};
}

// The handle list goes to the store as it came; an empty one gets no special case here.
Answer native_file_prune_cache(shell::AppHandle& app, requests::PruneRequest request) {
    auto pruned = run_media_task(app, [&](NativeFileStore& store) {
        return media_store::prune_native_cache(store, request.referenced_handles);
    });
    if (!pruned)
        return common::make_error(pruned.error());
    ordered_json answer = ordered_json::object();
    answer["prunedHandles"] = pruned->pruned_handles;
    answer["prunedBytes"] = pruned->pruned_bytes;
    answer["skipped"] = pruned->skipped;
    return answer;
}

} // namespace native_media
