#include "shell/invocation.h"

#include "shell/main_loop.h"

namespace shell {

Responder::~Responder() {
    if (!answered_.load())
        deliver(false, "The command ended without an answer.");
}

namespace {

// A value that cannot be written as JSON (text that is not UTF-8) answers the writer's fault.
template <typename Json> std::pair<bool, std::string> dump_answer(const Json& value) {
    try {
        return {true, value.dump(-1, ' ', false, Json::error_handler_t::strict)};
    } catch (const nlohmann::json::exception& error) {
        return {false, error.what()};
    }
}

} // namespace

void Responder::resolve(const nlohmann::json& value) {
    auto [ok, text] = dump_answer(value);
    deliver(ok, std::move(text));
}

void Responder::resolve_ordered(const nlohmann::ordered_json& value) {
    auto [ok, text] = dump_answer(value);
    deliver(ok, std::move(text));
}

void Responder::reject(std::string error) {
    deliver(false, std::move(error));
}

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

bool nests_deeper_than(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > limit)
                return true;
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

common::Result<CommandMessage> parse_command_message(std::string_view text) {
    constexpr const char* kMalformed = "The command message is not valid.";
    if (nests_deeper_than(text, kMaxMessageDepth))
        return common::make_error("The command message nests deeper than " +
                                  std::to_string(kMaxMessageDepth) + " levels.");
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return common::make_error(kMalformed);
    auto command = parsed.find("cmd");
    if (command == parsed.end() || !command->is_string())
        return common::make_error(kMalformed);
    CommandMessage message{.command = command->get<std::string>(),
                           .args = nlohmann::json::object()};
    if (auto found = parsed.find("args"); found != parsed.end() && !found->is_null())
        message.args = std::move(*found);
    if (!message.args.is_object())
        return common::make_error("The arguments of the command " + message.command +
                                  " must be an object.");
    return message;
}

std::string command_not_found_text(const std::string& command) {
    return "The command " + command + " was not found.";
}

std::string command_not_allowed_text(const std::string& command, const std::string& label) {
    return "The command " + command + " is not allowed for the window " + label + ".";
}

} // namespace shell
