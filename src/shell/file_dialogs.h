// The system's file dialogs as the commands use them: a title (and, for saving, a proposed
// name) and nothing else: no filters, no start folder, no owner window. Each call blocks its
// calling task, never the event loop, and answers the chosen path, or nothing when the user
// dismissed the dialog or it could not be shown. Calls are not serialised: two calls show two
// dialogs. Callers hold no file-cache lock while they wait.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace shell {

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    virtual std::optional<std::filesystem::path> open_file(const std::string& title) = 0;
    virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
    virtual std::optional<std::filesystem::path> save_file(const std::string& title,
                                                           const std::string& proposed_name) = 0;
};

// Where no dialog can be shown (no front end): every dialog answers nothing.
class NoFileDialogs final : public FileDialogs {
public:
    std::optional<std::filesystem::path> open_file(const std::string&) override { return {}; }
    std::optional<std::filesystem::path> pick_folder(const std::string&) override { return {}; }
    std::optional<std::filesystem::path> save_file(const std::string&,
                                                   const std::string&) override {
        return {};
    }
};

} // namespace shell
