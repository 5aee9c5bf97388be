#include "shell/invocation.h"

#include "common/base64.h"
#include "common/json_text.h"
#include "shell/main_loop.h"

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace shell {

Responder::~Responder() {
    if (!answered_.load())
        deliver(false, "The command ended without an answer.");
}

namespace {

// The JSON library reads a string one character at a time: tens of milliseconds per megabyte,
// which is most of the cost of a file piece (1 MiB as base64) crossing the channel. Long strings
// of plain ASCII (nothing escaped, nothing to validate) are moved as they are.
constexpr size_t kPlainStringLength = 4096;
// Kept free for the channel's frame around an answer written in place.
constexpr size_t kFrameRoom = 32;

// The same text as common::dump_json, written around the first long plain string's own
// buffer (a file piece, with room kept at its front by its maker), so the megabyte is
// shifted in place rather than copied to fresh memory.
std::optional<std::string> dump_around_long_string(nlohmann::ordered_json& value) {
    if (!value.is_object())
        return std::nullopt;
    std::string before = "{";
    std::string* lifted = nullptr;
    std::string after;
    for (auto member = value.begin(); member != value.end(); ++member) {
        std::string& text = lifted ? after : before;
        if (member != value.begin())
            text += ',';
        text += common::dump_json(nlohmann::ordered_json(member.key()));
        text += ':';
        auto* string = member->get_ptr<std::string*>();
        if (!lifted && string && string->size() >= kPlainStringLength &&
            common::is_plain_json_text(*string)) {
            lifted = string;
            before += '"';
            after += '"';
            continue;
        }
        text += common::dump_json(*member);
    }
    if (!lifted)
        return std::nullopt;
    after += '}';
    std::string answer = std::move(*lifted);
    answer.reserve(before.size() + answer.size() + after.size() + kFrameRoom);
    answer.insert(0, before);
    answer += after;
    return answer;
}

// A value that cannot be written as JSON (text that is not UTF-8) answers the writer's fault.
template <typename Json> std::pair<bool, std::string> dump_answer(const Json& value) {
    try {
        return {true, common::dump_json(value)};
    } catch (const nlohmann::json::exception& error) {
        return {false, error.what()};
    }
}

// The message with each long plain string literal emptied, and those strings by their place
// among all string literals (keys too), in the order of the text.
struct LiftedStrings {
    std::string text;
    std::vector<std::pair<size_t, std::string_view>> strings;
};

// Literals are found as the parser finds them; where the text is not JSON the parser stops
// before or at the same place, since an emptied literal was a valid string either way.
LiftedStrings lift_long_strings(std::string_view text) {
    LiftedStrings lifted;
    size_t ordinal = 0;
    size_t copied = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"')
            continue;
        size_t end = common::json_string_end(text, i + 1);
        if (end == std::string_view::npos)
            break;
        std::string_view content = text.substr(i + 1, end - i - 1);
        if (content.size() >= kPlainStringLength && common::is_plain_json_text(content)) {
            if (lifted.strings.empty())
                lifted.text.reserve(text.size() - content.size());
            lifted.text.append(text.substr(copied, i + 1 - copied));
            copied = end;
            lifted.strings.emplace_back(ordinal, content);
        }
        ++ordinal;
        i = end;
    }
    if (!lifted.strings.empty())
        lifted.text.append(text.substr(copied));
    return lifted;
}

// The library's own tree builder, with each emptied literal given its string back.
class RestoringBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    RestoringBuilder(nlohmann::json& result, const LiftedStrings& lifted)
        : json_sax_dom_parser(result, false), lifted_(lifted) {}

    bool key(std::string& value) { return json_sax_dom_parser::key(restored(value)); }
    bool string(std::string& value) { return json_sax_dom_parser::string(restored(value)); }

private:
    std::string& restored(std::string& value) {
        if (next_ < lifted_.strings.size() && lifted_.strings[next_].first == ordinal_)
            value.assign(lifted_.strings[next_++].second);
        ++ordinal_;
        return value;
    }

    const LiftedStrings& lifted_;
    size_t ordinal_ = 0;
    size_t next_ = 0;
};

nlohmann::json parse_json(std::string_view text) {
    LiftedStrings lifted = lift_long_strings(text);
    if (lifted.strings.empty())
        return nlohmann::json::parse(text, nullptr, false);
    nlohmann::json result;
    RestoringBuilder builder(result, lifted);
    if (!nlohmann::json::sax_parse(lifted.text, &builder) || builder.is_errored())
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return result;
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

void Responder::resolve_ordered(nlohmann::ordered_json&& value) {
    try {
        if (auto text = dump_around_long_string(value))
            return deliver(true, std::move(*text));
    } catch (const nlohmann::json::exception& error) {
        return deliver(false, error.what());
    }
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

common::Result<CommandMessage> parse_command_message(std::string_view text) {
    constexpr const char* kMalformed = "The command message is not valid.";
    if (common::nests_deeper_than(text, kMaxMessageDepth))
        return common::make_error("The command message nests deeper than " +
                                  std::to_string(kMaxMessageDepth) + " levels.");
    auto parsed = parse_json(text);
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

namespace {

// `Json`: nlohmann::json, const or not.
template <typename Json> Json* file_piece_slot(Json& args) {
    auto request = args.find("request");
    if (request == args.end() || !request->is_object())
        return nullptr;
    auto text = request->find("dataBase64");
    if (text == request->end() || !text->is_string() ||
        !text->template get_ref<const std::string&>().empty())
        return nullptr;
    return &*text;
}

void fill_file_piece_slot(nlohmann::json& slot, std::string_view bytes) {
    std::string& data = slot.get_ref<std::string&>();
    data.reserve(common::base64_encoded_length(bytes.size()));
    common::base64_encode_to(data, bytes);
}

} // namespace

common::Result<void> check_file_piece_slot(const nlohmann::json& args) {
    if (!file_piece_slot(args))
        return common::make_error("The command message is not valid.");
    return {};
}

common::Result<void> attach_file_piece(CommandMessage& message, std::string_view bytes) {
    nlohmann::json* slot = file_piece_slot(message.args);
    if (!slot)
        return common::make_error("The command message is not valid.");
    fill_file_piece_slot(*slot, bytes);
    return {};
}

void put_back_file_piece(Invocation& invocation) {
    if (!invocation.piece)
        return;
    // The slot was checked when the message arrived.
    if (nlohmann::json* slot = file_piece_slot(invocation.args))
        fill_file_piece_slot(*slot, *invocation.piece);
    invocation.piece.reset();
}

std::string command_not_found_text(const std::string& command) {
    return "The command " + command + " was not found.";
}

std::string command_not_allowed_text(const std::string& command, const std::string& label) {
    return "The command " + command + " is not allowed for the window " + label + ".";
}

} // namespace shell
