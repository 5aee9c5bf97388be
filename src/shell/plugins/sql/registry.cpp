/*
 * Tracks which databases are open and takes each from URL to migrated connection. load_mutex_ is
 * held through a whole open, migration or close, while mutex_ covers only brief access to open_,
 * so find can answer during a long migration. A database enters open_ after its migrations
 * succeed, so find never returns one that is half migrated.
 */
#include "shell/plugins/sql/registry.h"

#include "shell/plugins/sql/migrator.h"

#include <vector>

namespace sql {

common::Result<std::string> database_file_name(std::string_view url) {
    constexpr std::string_view kScheme = "sqlite:";
    if (!url.starts_with(kScheme))
        return common::make_error("the database URL must begin with sqlite:");
    std::string_view name = url.substr(kScheme.size());
    // The explicit length 2 keeps the zero byte in the searched set; a plain literal would end
    // before it. "sqlite:app.db" gives "app.db", while "sqlite:a/b.db" is refused.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return common::make_error(
            "the database URL must name a file in the application data folder");
    return std::string(name);
}

DatabaseRegistry::DatabaseRegistry(MigrationSets migrations) : pending_(std::move(migrations)) {
    // Kept apart from pending_, which loses entries as loads succeed. known_ doesn't change after
    // this, so check_known reads it without a lock.
    for (const auto& [url, list] : pending_)
        known_.insert(url);
}

common::Result<void> DatabaseRegistry::check_known(std::string_view url) const {
    TRY(database_file_name(url));
    if (!known_.contains(url))
        return common::make_error("the database " + std::string(url) +
                                  " is not one of the program's databases");
    return {};
}

std::shared_ptr<Database> DatabaseRegistry::find(std::string_view url) const {
    std::lock_guard lock(mutex_);
    auto it = open_.find(url);
    return it == open_.end() ? nullptr : it->second;
}

common::Result<void> DatabaseRegistry::load(std::string_view url,
                                            const std::filesystem::path& data_dir) {
    TRY(check_known(url));
    TRY_ASSIGN(std::string name, database_file_name(url));
    std::lock_guard load_lock(load_mutex_);
    // A second load of the same URL waits for the lock above and then ends here. find locks mutex_
    // itself, so mutex_ must not be held yet.
    if (find(url))
        return {};
    TRY_ASSIGN(std::shared_ptr<Database> database, Database::open(data_dir / name));
    auto migrations = pending_.find(std::string(url));
    if (migrations != pending_.end()) {
        Connection connection = database->lock();
        TRY(detail::run_migrations(connection, migrations->second));
        pending_.erase(migrations);
    }
    std::lock_guard lock(mutex_);
    open_.emplace(std::string(url), std::move(database));
    return {};
}

bool DatabaseRegistry::close(std::string_view url) {
    std::lock_guard load_lock(load_mutex_);
    std::shared_ptr<Database> database;
    {
        // Released before database->close(), which may wait for a running statement; lookups go on
        // meanwhile.
        std::lock_guard lock(mutex_);
        auto it = open_.find(url);
        if (it == open_.end())
            return false;
        database = std::move(it->second);
        open_.erase(it);
    }
    database->close();
    return true;
}

bool DatabaseRegistry::close_all() {
    std::lock_guard load_lock(load_mutex_);
    std::vector<std::shared_ptr<Database>> databases;
    {
        std::lock_guard lock(mutex_);
        // The moved-from null pointers stay hidden from find, because the map is cleared under the
        // same lock.
        for (auto& [url, database] : open_)
            databases.push_back(std::move(database));
        open_.clear();
    }
    for (auto& database : databases)
        database->close();
    return !databases.empty();
}

} // namespace sql
