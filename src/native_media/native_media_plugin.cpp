#include "native_media/native_media_plugin.h"

#include "drop_ingest/drop_state.h"
#include "media_store/native_file_store.h"
#include "native_media/media_state.h"
#include "relay_http/http_client.h"
#include "transfer_queue/worker_registry.h"

#include <chrono>

#include <memory>

namespace native_media {
namespace {

// Goes with the application: its queue workers end before the process tears down what they use.
struct QueueWorkersAtExit {
    QueueWorkersAtExit() = default;
    QueueWorkersAtExit(const QueueWorkersAtExit&) = delete;
    QueueWorkersAtExit& operator=(const QueueWorkersAtExit&) = delete;
    ~QueueWorkersAtExit() { transfer_queue::stop_queue_workers(std::chrono::seconds(10)); }
};

} // namespace

// Nothing else happens at start-up: no record is read, repaired or removed, and no leftover
// temporary is cleaned.
common::Result<void> setup_native_media_plugin(shell::AppHandle& app) {
    // On the main thread at start-up, before any queue worker can make a request.
    relay_http::global_init();
    TRY_ASSIGN(std::filesystem::path data_dir, app.app_data_dir());
    TRY_ASSIGN(media_store::NativeFileStore store,
               media_store::open_native_file_store(data_dir / "native-media"));
    app.state().manage(std::make_shared<MediaState>(std::move(store)));
    app.state().manage(std::make_shared<drop_ingest::DropState>());
    app.state().manage(std::make_shared<QueueWorkersAtExit>());
    return {};
}

} // namespace native_media
