#include "shell/invocation.h"

#include "shell/main_loop.h"

namespace shell {

Responder::~Responder() {
    if (!answered_.load())
        deliver(false, "The command ended without an answer.");
}

void Responder::resolve(const nlohmann::json& value) {
    std::string text;
    try {
        text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& error) {
        deliver(false, error.what());
        return;
    }
    deliver(true, std::move(text));
}

void Responder::reject(std::string error) { deliver(false, std::move(error)); }

void Responder::deliver(bool ok, std::string payload) {
    if (answered_.exchange(true))
        return;
    if (loop_.on_loop_thread()) {
        sink_(ok, std::move(payload));
        return;
    }
    loop_.post([sink = std::move(sink_), ok, payload = std::move(payload)]() mutable {
        sink(ok, std::move(payload));
    });
}

std::string command_not_found_text(const std::string& command) {
    return "The command " + command + " was not found.";
}

std::string command_not_allowed_text(const std::string& command, const std::string& label) {
    return "The command " + command + " is not allowed for the window " + label + ".";
}

} // namespace shell
