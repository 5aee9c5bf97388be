/*
 * Replaces the user in file dialogs with a peer on a Unix socket. The three public methods differ
 * only in the kind and proposed name they pass to ask, which connects, sends the request, blocks
 * until a line comes back and turns it into a path. A failed connection, a cancel and an unusable
 * path all come out as the same empty result.
 */
#include "shell/scripted_dialogs.h"

#include "common/base64.h"
#include "common/unique_fd.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace shell {
namespace {

// send may take only part of the bytes: if 50 of 80 go out, the loop continues with the remaining
// 30. MSG_NOSIGNAL makes a closed peer a plain error here instead of a SIGPIPE that would end the
// process.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// Returns the line without its newline. If the stream ends first, the characters read so far are
// dropped and nothing is returned.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char c;
    for (;;) {
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        if (c == '\n')
            return line;
        line.push_back(c);
    }
}

} // namespace

std::optional<std::filesystem::path> ScriptedFileDialogs::open_file(const std::string& title) {
    return ask("open_file", title, nullptr);
}

std::optional<std::filesystem::path> ScriptedFileDialogs::pick_folder(const std::string& title) {
    return ask("pick_folder", title, nullptr);
}

std::optional<std::filesystem::path> ScriptedFileDialogs::save_file(const std::string& title,
                                                                    const std::string& proposed) {
    // Passed as a pointer so that an empty proposed name is sent as "" while the other dialogs
    // send null.
    return ask("save_file", title, &proposed);
}

std::optional<std::filesystem::path> ScriptedFileDialogs::ask(const char* kind,
                                                              const std::string& title,
                                                              const std::string* proposed_name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = socket_path_.native();
    // The terminating zero must fit too: with Linux's 108-byte sun_path, a path of 107 bytes
    // passes and one of 108 is refused.
    if (path.size() >= sizeof(address.sun_path))
        return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    common::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid() ||
        ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return std::nullopt;

    nlohmann::ordered_json request = {{"kind", kind}, {"title", title}, {"proposedName", nullptr}};
    if (proposed_name)
        request["proposedName"] = *proposed_name;
    // dump without indentation writes one line and escapes line breaks inside the title, so the
    // newline added here is the only one and marks the end of the request.
    if (!send_all(socket.get(), request.dump() + "\n"))
        return std::nullopt;
    auto line = read_line(socket.get());
    if (!line)
        return std::nullopt;
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // ends in the next check.
    auto answer = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
    if (!answer.is_object() || answer.value("answer", "") != "path")
        return std::nullopt;
    // A path that is not UTF-8 cannot be a JSON string; it comes as base64 of its bytes.
    if (auto bytes = answer.find("pathBase64"); bytes != answer.end() && bytes->is_string()) {
        // pathBase64 takes precedence over path; if it can't be decoded, path is not tried.
        auto decoded = common::base64_decode_strict(bytes->get<std::string>());
        if (!decoded)
            return std::nullopt;
        return std::filesystem::path(*decoded);
    }
    auto chosen = answer.find("path");
    if (chosen == answer.end() || !chosen->is_string())
        return std::nullopt;
    return std::filesystem::path(chosen->get<std::string>());
}

std::shared_ptr<FileDialogs> scripted_dialogs_from_environment() {
    const char* socket = std::getenv("TARNWICK_TEST_DIALOGS");
    // Unset and empty both mean no scripted dialogs.
    if (!socket || !*socket)
        return nullptr;
    return std::make_shared<ScriptedFileDialogs>(socket);
}

} // namespace shell
