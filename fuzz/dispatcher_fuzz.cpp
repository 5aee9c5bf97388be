// Sends each input through the shell to the dispatcher as one call: the first byte picks the
// command and the window, the rest is the argument object's JSON text (or, when it does not
// parse, a string in its place). Findings besides the sanitizers' reports: a call not answered
// within 10 s, and an argument error that changes when string values are replaced.
#include "common/uuid.h"
#include "lib/command_dispatcher.h"
#include "markdown_open/open_state.h"
#include "markdown_store/markdown_plugin.h"
#include "shell/app.h"
#include "string_blind.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

constexpr std::array<const char*, 66> kNames = {
    "native_save_queued_note",
    "native_commit_note_sync",
    "native_pairing_import_config",
    "native_file_pick",
    "native_folder_pick",
    "native_file_create",
    "native_file_write",
    "native_file_read",
    "native_file_finish",
    "native_file_stat",
    "native_file_export",
    "native_file_discard",
    "native_file_prune_cache",
    "native_image_save",
    "native_drop_peek",
    "native_drop_import",
    "native_file_shared_list",
    "native_file_shared_consume",
    "native_upload_enqueue",
    "native_upload_list",
    "native_upload_pause",
    "native_upload_resume",
    "native_upload_cancel",
    "native_upload_ack",
    "native_upload_set_scope",
    "native_download_enqueue",
    "native_download_list",
    "native_download_pause",
    "native_download_resume",
    "native_download_cancel",
    "native_download_ack",
    "native_download_set_scope",
    "native_recording_start",
    "native_recording_pause",
    "native_recording_resume",
    "native_recording_stop",
    "native_recording_status",
    "native_recording_list",
    "native_recording_cancel",
    "native_recording_discard",
    "native_recording_photos",
    "native_recording_photo_pick",
    "native_recording_photo_capture",
    "native_recording_photo_discard",
    "native_recording_shortcut_peek",
    "native_recording_shortcut_ack",
    "native_recording_sources_add",
    "native_recording_sources_list",
    "native_recording_sources_scan",
    "native_recording_sources_import",
    "native_recording_sources_remove",
    "native_markdown_config",
    "native_markdown_scan",
    "native_markdown_read",
    "native_markdown_write",
    "native_markdown_trash",
    "native_markdown_rename",
    "native_markdown_reveal_note",
    "native_markdown_default_handler",
    "native_markdown_open_peek",
    "native_markdown_open_read",
    "native_app_update",
    "native_file_pick ",
    "Native_app_update",
    "native_",
    "plugin:app|version",
};

// Answers are taken wherever they are delivered; the fuzzer's thread counts as the loop.
class InlineLoop : public shell::MainLoop {
public:
    void post(std::function<void()> task) override { task(); }
    bool on_loop_thread() const override { return true; }
};

struct Fixture {
    Fixture() {
        context.package.version = "0.9.14";
        context.package.bundle_identifier = "app.tarnwick.fuzz";
        shell::Builder builder;
        builder
            .plugin(
                {.name = "native-markdown", .setup = markdown_store::setup_native_markdown_plugin})
            .plugin({.name = "native-markdown-open",
                     .setup = markdown_open::setup_native_markdown_open_plugin})
            .invoke_handler(lib::command_dispatcher);
        auto built = builder.build(context, loop);
        if (!built)
            std::abort();
        app = std::move(built).value();
    }

    InlineLoop loop;
    shell::AppContext context;
    std::unique_ptr<shell::App> app;
};

std::unique_ptr<Fixture> made;

Fixture& fixture() {
    return *made;
}

std::pair<bool, std::string> send(const std::string& name, json args, const std::string& label) {
    auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto result = answered->get_future();
    shell::Invocation call{.command = name,
                           .args = std::move(args),
                           .caller = {.window_label = label},
                           .responder = std::make_shared<shell::Responder>(
                               fixture().loop, [answered](bool ok, std::string payload) {
                                   answered->set_value({ok, std::move(payload)});
                               })};
    fixture().app->invoke(std::move(call));
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        std::abort();
    return result.get();
}

} // namespace

// The app lives for the whole run and is taken down before the leak check at exit. OpenSSL is
// started first so that its own exit handler, which stops freeing per-thread state, runs after
// ours has joined the worker threads that drew random ids.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)common::new_uuid_v4();
    made = std::make_unique<Fixture>();
    std::atexit([] { made.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string name = kNames[data[0] % kNames.size()];
    const std::string label = (data[0] & 0x80) ? "aux" : "main";
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    json args = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded())
        args = json(std::move(text));

    json blinded = fuzzing::blind_strings(args);
    auto [ok, payload] = send(name, std::move(args), label);
    if (!ok && payload.rfind("invalid args `", 0) == 0) {
        auto [blind_ok, blind_payload] = send(name, std::move(blinded), label);
        if (blind_ok || blind_payload != payload)
            std::abort();
    }
    return 0;
}
