/*
 * Carries an upload or download queue command from the application handle to its queue and brings
 * the answer back as ordered JSON. Both public dispatchers share one path: a first blocking task
 * fetches the store root, a second runs the queue's runner, and the result is converted. The
 * runner opens the queue directory under that root, performs the operation and, if the operation's
 * name calls for it, kicks the queue's worker. The media lock is needed just for reading the root,
 * so it is not held during the queue operation.
 */
#include "native_media/queue_commands.h"

#include "native_download/download_commands.h"
#include "native_download/download_worker.h"
#include "native_media/media_state.h"
#include "native_upload/upload_commands.h"
#include "native_upload/upload_worker.h"
#include "transfer_queue/queue_codes.h"
#include "transfer_queue/worker_registry.h"

#include <exception>
#include <string>

namespace native_media {
namespace {

namespace tq = transfer_queue;
using nlohmann::json;
using nlohmann::ordered_json;

// Matches by prefix so that one test serves both queues: "listUploads" and "setUploadScope" pass,
// while "pauseUpload", "cancelUpload" and "acknowledgeUpload" do not.
bool kicks_worker(std::string_view operation) {
    return operation.starts_with("list") || operation.starts_with("resume") ||
           operation.starts_with("enqueue") || operation.starts_with("set");
}

// Records keep their keys sorted; the answer keeps that order.
ordered_json to_answer(const json& value) {
    if (value.is_object()) {
        ordered_json out = ordered_json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[it.key()] = to_answer(it.value());
        return out;
    }
    if (value.is_array()) {
        ordered_json out = ordered_json::array();
        for (const json& element : value)
            out.push_back(to_answer(element));
        return out;
    }
    switch (value.type()) {
    case json::value_t::boolean:
        return value.get<bool>();
    case json::value_t::number_unsigned:
        return value.get<std::uint64_t>();
    case json::value_t::number_integer:
        return value.get<std::int64_t>();
    case json::value_t::number_float:
        return value.get<double>();
    case json::value_t::string:
        return value.get<std::string>();
    default:
        // Null lands here, and so does a value of a type not listed above.
        return nullptr;
    }
}

common::Result<std::filesystem::path> native_file_store_root(shell::AppHandle& app) {
    auto state = app.state().try_get<MediaState>();
    if (!state)
        return common::make_error("native_file_lock_failed");
    // The guard is a local, so the lock ends when this function returns, after the returned path
    // has been built.
    TRY_ASSIGN(auto locked, state->lock());
    return locked.store().root();
}

using Runner = common::Result<json> (*)(const std::filesystem::path&, std::string_view,
                                        const json&);

common::Result<ordered_json> dispatch(shell::AppHandle& app, std::string_view operation,
                                      json request, Runner runner, std::string_view failure_code) {
    auto root = app.blocking().run_and_wait([&] { return native_file_store_root(app); });
    if (!root)
        return common::make_error(root.error());
    // Capturing locals by reference works because the result is used here once the task has
    // finished. Errors that the runner returns keep their own code; a thrown std::exception turns
    // into failure_code.
    auto answer = app.blocking().run_and_wait([&]() -> common::Result<json> {
        try {
            return runner(*root, operation, request);
        } catch (const std::exception&) {
            // No mutex of ours can be poisoned; a fault inside ends this command only.
            return common::make_error(std::string(failure_code));
        }
    });
    if (!answer)
        return common::make_error(answer.error());
    return to_answer(*answer);
}

} // namespace

common::Result<json> spawn_upload_worker(const std::filesystem::path& root,
                                         std::string_view operation, const json& request) {
    TRY_ASSIGN(tq::QueueContext queue, tq::open_queue_dir(root, tq::QueueKind::upload));
    TRY_ASSIGN(json answer, native_upload::upload_command(queue, operation, request));
    // Reached on success alone, since TRY_ASSIGN returns early on an error. The lock was a local
    // of upload_command and is already released.
    if (kicks_worker(operation))
        tq::kick_queue_worker(tq::QueueKind::upload, root, native_upload::upload_worker);
    return answer;
}

common::Result<json> spawn_download_worker(const std::filesystem::path& root,
                                           std::string_view operation, const json& request) {
    TRY_ASSIGN(tq::QueueContext queue, tq::open_queue_dir(root, tq::QueueKind::download));
    // The lambda bounds the lock's life: the whole operation runs under it, and it is released
    // before the worker is kicked below.
    common::Result<json> answer = [&]() -> common::Result<json> {
        TRY_ASSIGN(tq::FileLock lock, tq::lock_queue(queue));
        return native_download::download_command(queue, operation, request);
    }();
    if (answer && kicks_worker(operation))
        tq::kick_queue_worker(tq::QueueKind::download, root, native_download::download_worker);
    return answer;
}

common::Result<ordered_json> dispatch_upload_command(shell::AppHandle& app,
                                                     std::string_view operation, json request) {
    return dispatch(app, operation, std::move(request), spawn_upload_worker,
                    tq::codes::kUploadStorageFailed);
}

common::Result<ordered_json> dispatch_download_command(shell::AppHandle& app,
                                                       std::string_view operation, json request) {
    return dispatch(app, operation, std::move(request), spawn_download_worker,
                    tq::codes::kDownloadStorageFailed);
}

} // namespace native_media
