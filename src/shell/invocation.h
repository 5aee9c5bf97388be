// One call from the page over the command channel. Each call is answered exactly once: with a
// JSON value, or with a rejection whose value is the error string itself.
#pragma once

#include "common/json_depth.h"
#include "common/result.h"
#include "common/unique_fd.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

class MainLoop;

// Delivers the answer on the event-loop thread. `ok` true carries JSON text, false an error string.
using AnswerSink = std::function<void(bool ok, std::string payload)>;

class Responder {
public:
    Responder(MainLoop& loop, AnswerSink sink) : loop_(loop), sink_(std::move(sink)) {}
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    // A call dropped without an answer (a body that threw past every handler) still ends.
    ~Responder();

    void resolve(const nlohmann::json& value);
    // For answers whose members keep the order they were written in (records with a fixed form).
    void resolve_ordered(const nlohmann::ordered_json& value);
    // The same text; a long string of the value may become the answer's own buffer.
    void resolve_ordered(nlohmann::ordered_json&& value);
    void reject(std::string error);
    bool answered() const { return answered_.load(); }

private:
    void deliver(bool ok, std::string payload);

    MainLoop& loop_;
    AnswerSink sink_;
    std::atomic<bool> answered_{false};
};

struct Caller {
    std::string window_label; // "main" for the one window
};

// Where a file read may leave its piece as bytes: the call's memory file, which the page's side
// reads into an array of its own of `room` bytes. A read that does so answers the same value
// with the piece's text empty and says how many bytes it left there.
struct PieceAnswer {
    common::UniqueFd file;
    std::uint64_t room = 0;
    std::optional<std::uint64_t> written; // set by the read, before it answers
};

struct Invocation {
    std::string command; // the whole name, matched exactly
    nlohmann::json args; // the argument object (an object, possibly empty)
    Caller caller;
    std::shared_ptr<Responder> responder;
    // A file piece that crossed beside the message as bytes, its text under
    // args.request.dataBase64 left empty: a command that takes the bytes takes them from here,
    // any other gets the text back first (put_back_file_piece), so no piece is encoded only to
    // be decoded again.
    std::optional<std::string> piece;
    // Given where the caller takes a read's piece as bytes.
    std::shared_ptr<PieceAnswer> piece_answer;
};

// One message of the command channel as the page's bridge writes it: {"cmd": name, "args": {...}}.
struct CommandMessage {
    std::string command;
    nlohmann::json args; // an object; absent or null args read as {}
};

// How deep arrays and objects may nest in one message: the bound of every JSON text from outside.
inline constexpr size_t kMaxMessageDepth = common::kMaxJsonDepth;

// Reads a message; a refusal is the shell's text the call is rejected with. A message nested
// deeper than kMaxMessageDepth is refused before it is parsed. A lone surrogate escape makes the
// text invalid JSON and so a malformed message.
common::Result<CommandMessage> parse_command_message(std::string_view text);

// A file piece that crossed beside its message as bytes: the bridge sends them only where they
// are exactly what the text under args.request.dataBase64 decoded to, and leaves that text
// empty there. A message without that empty text is malformed.
common::Result<void> check_file_piece_slot(const nlohmann::json& args);
// Puts the text back (the canonical base64 of the bytes, so the same text), and the command
// takes the same request.
common::Result<void> attach_file_piece(CommandMessage& message, std::string_view bytes);
void put_back_file_piece(Invocation& invocation);

// The shell's own rejection texts. None of them begins with a program error code.
std::string command_not_found_text(const std::string& command);
std::string command_not_allowed_text(const std::string& command, const std::string& label);

} // namespace shell
