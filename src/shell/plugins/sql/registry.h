// The databases this process has open, registered as plugin state during the SQL plugin's
// set-up. The page opens a database with the plugin's load; native commands find it here and
// must answer their own "not loaded" error while `find` answers null.
#pragma once

#include "common/result.h"
#include "shell/plugins/sql/database.h"
#include "shell/plugins/sql/migration.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace sql {

// The file name of a "sqlite:<file name>" URL. Only a plain name in the application data folder
// is accepted: no folders, no "." or "..".
common::Result<std::string> database_file_name(std::string_view url);

class DatabaseRegistry {
public:
    // The URLs of `migrations` are the only databases the program uses, and the only ones
    // `load` opens: the page cannot open the log or shared-memory file of one, or any other file.
    explicit DatabaseRegistry(MigrationSets migrations);

    // Refuses a URL that is not one of the program's databases.
    common::Result<void> check_known(std::string_view url) const;

    // The open database of `url`; null before the page's first load and after a close.
    std::shared_ptr<Database> find(std::string_view url) const;

    // Opens `url` in `data_dir` unless it is open already. The URL's migrations run inside the
    // first load that gets that far and are then dropped: later loads in this process, of this
    // file or of one put in its place, run no migrator. A load whose migrator failed registers
    // nothing and leaves the migrations for the next load.
    common::Result<void> load(std::string_view url, const std::filesystem::path& data_dir);

    // Forgets `url` and closes its connection once the statement or transaction holding it is
    // done. Answers whether it was open.
    bool close(std::string_view url);
    // Closes every open database; answers whether there was one.
    bool close_all();

private:
    std::mutex load_mutex_; // one load or close at a time; taken before mutex_
    std::set<std::string, std::less<>> known_;
    MigrationSets pending_; // guarded by load_mutex_
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Database>, std::less<>> open_; // guarded by mutex_
};

} // namespace sql
