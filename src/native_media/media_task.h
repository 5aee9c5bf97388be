// Runs a store operation as a blocking task under the MediaState lock. A task that throws
// poisons the state (PoisonableMutex) and answers the failure's text; every later task then
// answers "native_file_lock_failed".
#pragma once

#include "common/result.h"
#include "media_store/media_file.h"
#include "media_store/native_file_store.h"
#include "native_media/media_state.h"
#include "shell/app.h"

#include <exception>
#include <memory>
#include <string>
#include <type_traits>

namespace native_media {

// Registered by the plugin's set-up. A host without it (a test or fuzzing app) gets nothing,
// and the commands answer as for a cache they cannot reach.
inline std::shared_ptr<MediaState> media_state(shell::AppHandle& app) {
    return app.state().try_get<MediaState>();
}

// `operation`: (media_store::NativeFileStore&) -> common::Result<T>.
template <typename Operation>
auto run_media_task(shell::AppHandle& app, Operation operation)
    -> std::invoke_result_t<Operation, media_store::NativeFileStore&> {
    using Answer = std::invoke_result_t<Operation, media_store::NativeFileStore&>;
    std::shared_ptr<MediaState> state = media_state(app);
    if (!state)
        return common::make_error("native_file_lock_failed");
    try {
        return app.blocking().run_and_wait([&]() -> Answer {
            auto locked = state->lock();
            if (!locked)
                return common::make_error(locked.error());
            return operation(locked.value().store());
        });
    } catch (const std::exception& failure) {
        return common::make_error(failure.what());
    } catch (...) {
        return common::make_error("the blocking task failed");
    }
}

// A copy of the store handle, taken under the lock and released at once: long folder work runs
// on the copy, so the other file commands go on meanwhile.
inline common::Result<media_store::NativeFileStore> copy_of_store(shell::AppHandle& app) {
    std::shared_ptr<MediaState> state = media_state(app);
    if (!state)
        return common::make_error(std::string(media_store::kNativeFileLockFailed));
    auto locked = state->lock();
    if (!locked)
        return common::make_error(locked.error());
    return media_store::NativeFileStore(locked.value().store());
}

// Runs folder work as a blocking task; a task that ends abnormally reports the source as
// unreadable, whatever it threw.
template <typename Work>
auto run_folder_task(shell::AppHandle& app, Work work) -> decltype(work()) {
    try {
        return app.blocking().run_and_wait(work);
    } catch (...) {
        return common::make_error("folder_source_unavailable");
    }
}

// A record answered as its JSON object, keys in the record's order.
inline common::Result<nlohmann::ordered_json>
media_file_answer(const media_store::MediaFile& file) {
    auto text = media_store::serialize_media_file(file);
    if (!text)
        return common::make_error(media_store::native_file_json_error(text.error()));
    return nlohmann::ordered_json::parse(text.value());
}

} // namespace native_media
