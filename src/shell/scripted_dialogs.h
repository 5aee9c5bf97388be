// Test builds only: file dialogs answered by a test over a Unix socket. Each dialog opens its own
// connection to the socket named by TARNWICK_TEST_DIALOGS, sends one JSON line
//   {"kind": "open_file" | "pick_folder" | "save_file", "title": ..., "proposedName": ... | null}
// and waits for one line back: {"answer":"path","path":...} (or "pathBase64" with the bytes of a
// path that is not UTF-8), {"answer":"cancel"} or {"answer":"unavailable"}. The test may hold the answer as long as it likes (a dialog left
// open); anything else, a closed connection included, answers nothing.
#pragma once

#include "shell/file_dialogs.h"

#include <filesystem>
#include <memory>

namespace shell {

class ScriptedFileDialogs final : public FileDialogs {
public:
    explicit ScriptedFileDialogs(std::filesystem::path socket_path)
        : socket_path_(std::move(socket_path)) {}

    std::optional<std::filesystem::path> open_file(const std::string& title) override;
    std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
    std::optional<std::filesystem::path> save_file(const std::string& title,
                                                   const std::string& proposed_name) override;

private:
    std::optional<std::filesystem::path> ask(const char* kind, const std::string& title,
                                             const std::string* proposed_name);

    std::filesystem::path socket_path_;
};

// The scripted dialogs when TARNWICK_TEST_DIALOGS names a socket, else nothing.
std::shared_ptr<FileDialogs> scripted_dialogs_from_environment();

} // namespace shell
