// The native core without a window, for the interface's tests: the application exactly as
// start-up assembles it (every plugin, the command table, the compiled-in configuration and its
// grants), with the data folder under $XDG_DATA_HOME, behind a pipe instead of a web view.
//
// Protocol, JSON lines:
//   stdin   {"id": <n>, "cmd": <name>, "args": {...}}   the bridge's message with an id in front,
//           written as JSON.stringify writes it (a lone surrogate arrives as a \udXXX escape)
//   stdout  {"id": <n>, "ok": true, "value": <answer>}  or  {"id": <n>, "ok": false, "error":
//   "..."}
// One answer per line, each written once the call is answered, so answers come in the order the
// calls end and any number of calls may be in flight. The id is echoed as it was sent, and read
// even from a message the JSON reader refuses as long as it comes first; null when none came.
// A message is read and answered exactly as the web view's message handler (web_window.cpp) reads
// and answers it, refusals and their texts included; the calls come from the window "main".
// At the end of the input the host answers what is still in flight and exits with 0.
#include "common/process_setup.h"
#include "lib/app_context.h"
#include "lib/program_plugins.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/scripted_dialogs.h"
#include "support/test_loop.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

// The host serves no page: an empty table stands in for the generated one, so it builds without
// the web project.
const shell::AssetTable& shell::embedded_assets() {
    static const AssetTable empty{};
    return empty;
}

namespace {

using nlohmann::json;

constexpr const char* kWindowLabel = "main";

// The same plugins, in the same order, as start-up registers them.
shell::Builder core_builder() {
    shell::Builder builder;
    lib::register_program(builder);
    return builder;
}

// The top-level "id" of a line, read even when the rest of the line is refused. Reading stops
// at the id: a chunk of file data after it is not parsed a second time.
json read_id(const std::string& line) {
    struct IdRead {};
    json id = nullptr;
    bool at_id = false;
    json::parser_callback_t note_id = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key) {
            at_id = parsed == "id";
        } else if (depth == 1 && event == json::parse_event_t::value && at_id) {
            id = parsed;
            throw IdRead{};
        }
        return true;
    };
    try {
        json ignored = json::parse(line, note_id, /*allow_exceptions=*/false);
    } catch (const IdRead&) {
    }
    return id;
}

class Host {
public:
    Host(shell::App& app, testing_support::TestLoop& loop) : app_(app), loop_(loop) {}

    // On the loop thread, as the message handler runs on the event-loop thread.
    void receive(const std::string& line) {
        json id = read_id(line);
        auto message = shell::parse_command_message(line);
        if (!message)
            return write_answer(id, false, message.error());

        ++in_flight_;
        auto responder =
            std::make_shared<shell::Responder>(loop_, [this, id](bool ok, std::string payload) {
                write_answer(id, ok, payload);
                --in_flight_;
            });
        shell::Invocation invocation{.command = std::move(message.value().command),
                                     .args = std::move(message.value().args),
                                     .caller = {.window_label = kWindowLabel},
                                     .responder = responder};
        try {
            app_.invoke(std::move(invocation));
        } catch (const std::exception& error) {
            responder->reject(error.what());
        } catch (...) {
            responder->reject("The command failed.");
        }
    }

    void end_input() { input_ended_ = true; }
    bool finished() const { return input_ended_ && in_flight_ == 0; }

private:
    // The message handler's answer texts, with the id in front.
    static void write_answer(const json& id, bool ok, const std::string& payload) {
        std::string text;
        if (ok)
            text = "{\"id\":" + id.dump() + ",\"ok\":true,\"value\":" + payload + "}";
        else
            text = json{{"id", id}, {"ok", false}, {"error", payload}}.dump(
                -1, ' ', false, json::error_handler_t::replace);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    shell::App& app_;
    testing_support::TestLoop& loop_;
    size_t in_flight_ = 0;
    bool input_ended_ = false;
};

} // namespace

int main() {
    // As start-up sets the process up.
    common::narrow_umask();
    common::raise_open_file_limit();
    // Never the user's own notes.
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (!data_home || !*data_home) {
        std::fprintf(stderr, "tarnwick_core_host: set XDG_DATA_HOME to a folder of the test\n");
        return 2;
    }

    const shell::AppContext context = lib::build_app_context();
    testing_support::TestLoop loop;
    auto built = core_builder().build(context, loop);
    if (!built) {
        std::fprintf(stderr, "error while running Tarnwick: %s\n", built.error().c_str());
        return 101;
    }
    std::unique_ptr<shell::App> app = std::move(built.value());
    // Dialogs answered by the test over TARNWICK_TEST_DIALOGS; without it none can be shown.
    if (auto dialogs = shell::scripted_dialogs_from_environment())
        app->handle().set_file_dialogs(std::move(dialogs));
    Host host(*app, loop);

    // Answers go out through stdio alone, so the input stream need not keep in step with it;
    // kept in step, it reads a megabyte line one locked character at a time.
    std::ios::sync_with_stdio(false);
    std::jthread reader([&loop, &host] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty())
                continue;
            loop.post([&host, line = std::move(line)] { host.receive(line); });
            line.clear();
        }
        loop.post([&host] { host.end_input(); });
    });
    while (!loop.run_until([&host] { return host.finished(); }, std::chrono::hours(1))) {
    }
    reader.join();
    // The pools drain before the loop they answer on goes away.
    app.reset();
    return 0;
}
