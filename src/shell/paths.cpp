#include "shell/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace shell {

common::Result<std::filesystem::path> resolve_app_data_dir(const std::string& bundle_identifier) {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/')
            return common::make_error("the application data folder cannot be resolved: no home");
        base = std::filesystem::path(home) / ".local" / "share";
    }
    std::error_code error;
    std::filesystem::create_directories(base, error);
    if (error)
        return common::make_error("the application data folder cannot be created: " +
                                  error.message());
    auto dir = base / bundle_identifier;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return common::make_error("the application data folder cannot be created: " +
                                  std::string(std::strerror(errno)));
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0)
        return common::make_error("the application data folder cannot be read: " +
                                  std::string(std::strerror(errno)));
    if (!S_ISDIR(info.st_mode))
        return common::make_error("the application data folder is not a folder: " + dir.string());
    // A folder made earlier (by an older build, by hand) is tightened too: what lies below holds
    // the notes and the vault key. Only the group's and others' bits go: a folder the user made
    // read-only stays so.
    if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), info.st_mode & 0700) != 0)
        return common::make_error("the application data folder cannot be made private: " +
                                  std::string(std::strerror(errno)));
    return dir;
}

} // namespace shell
