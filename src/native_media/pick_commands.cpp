/*
 * Lets the user choose a file or a folder and brings it into the cache. A file is imported in one
 * store operation under the MediaState lock; a folder is inspected and archived in a folder task
 * on a copy of the store, without holding it. The dialog is over before any store work starts, and
 * the finished record goes back as JSON.
 */
#include "native_media/pick_commands.h"

#include "folder_transfer/folder_packing.h"
#include "media_store/file_operations.h"
#include "media_store/utf8.h"
#include "native_media/media_task.h"

#include <exception>

namespace native_media {
namespace {

// The titles say "Choose the file to relay (under 2 GB)" and "Choose the folder to relay (under 2
// GB in all)". They are text alone and set no limit.
constexpr const char* kFilePickTitle = "选择要中转的文件（小于 2 GB）";
constexpr const char* kFolderPickTitle = "选择要中转的文件夹（整体小于 2 GB）";

// The last component as text; nothing for one that is not UTF-8.
std::string picked_name(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    std::size_t pos = 0;
    // Each step moves pos past one character. For the bytes 61 FF the first step takes 61, the
    // second fails at pos 1, and the whole name is dropped.
    while (pos < name.size())
        if (!media_store::next_scalar(name, pos))
            return {};
    return name;
}

common::Result<media_store::MediaFile> pack_picked_folder(shell::AppHandle& app,
                                                          const std::filesystem::path& path) {
    TRY_ASSIGN(media_store::NativeFileStore store, copy_of_store(app));
    TRY_ASSIGN(folder_transfer::InspectedSource inspected,
               folder_transfer::inspect_transfer_source(path.string(), store.root().string()));
    TRY_ASSIGN(media_store::MediaFile packed,
               folder_transfer::archive_folder_into_store(store, inspected));
    // The path may have become a plain file since the dialog. The packed copy is then discarded,
    // as the caller gets no handle to it.
    if (!packed.folder) {
        (void)media_store::discard_native_file(store, packed.handle);
        return common::make_error("folder_required");
    }
    return packed;
}

} // namespace

common::Result<nlohmann::ordered_json> native_file_pick(shell::AppHandle& app) {
    auto path = app.file_dialogs()->open_file(kFilePickTitle);
    if (!path)
        return nlohmann::ordered_json(nullptr);
    std::string name = picked_name(*path);
    auto imported = run_media_task(app, [&](media_store::NativeFileStore& store) {
        return media_store::import_file_into_store(store, *path, name, "application/octet-stream");
    });
    if (!imported)
        return common::make_error(imported.error());
    return media_file_answer(imported.value());
}

common::Result<nlohmann::ordered_json> native_folder_pick(shell::AppHandle& app,
                                                          std::string_view window_label) {
    // Tested first, so a refused window never opens a dialog.
    if (window_label != "main")
        return common::make_error("drop_window_not_allowed");
    auto path = app.file_dialogs()->pick_folder(kFolderPickTitle);
    if (!path)
        return nlohmann::ordered_json(nullptr);
    auto packed = run_folder_task(app, [&]() -> common::Result<media_store::MediaFile> {
        return pack_picked_folder(app, *path);
    });
    if (!packed)
        return common::make_error(packed.error());
    auto text = media_store::serialize_media_file_with_folder(packed.value());
    if (!text)
        return common::make_error(media_store::native_file_json_error(text.error()));
    return nlohmann::ordered_json::parse(text.value());
}

} // namespace native_media
