// Drives the SQL plugin as the page does: through shell::App::invoke on a TestLoop, with the
// data folder under a fresh XDG_DATA_HOME. Each ShellSession is one life of the process.
#pragma once

#include "shell/app.h"
#include "shell/plugins/sql/migration.h"
#include "support/test_loop.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace sql_test {

using Json = nlohmann::json;

inline constexpr const char* kUrl = "sqlite:tarnwick-client.db";
inline constexpr const char* kBundle = "app.tarnwick.test";

struct Answer {
    bool ok = false;
    std::string payload; // JSON text, or the error string
    Json value() const { return Json::parse(payload); }
};

using PendingAnswer = std::shared_ptr<std::optional<Answer>>;

class ShellSession {
public:
    // Sets XDG_DATA_HOME to `xdg_data_home` and sets up the SQL plugin with `migrations`.
    ShellSession(const std::filesystem::path& xdg_data_home, sql::MigrationSets migrations);
    ~ShellSession();

    PendingAnswer start(const std::string& command, Json args, const std::string& label = "main");
    Answer wait(const PendingAnswer& pending);
    Answer call(const std::string& command, Json args, const std::string& label = "main") {
        return wait(start(command, std::move(args), label));
    }

    Answer load() { return call("plugin:sql|load", {{"db", kUrl}}); }
    Answer select(const std::string& query, Json values = Json::array()) {
        return call("plugin:sql|select", {{"db", kUrl}, {"query", query}, {"values", values}});
    }
    Answer execute(const std::string& query, Json values = Json::array()) {
        return call("plugin:sql|execute", {{"db", kUrl}, {"query", query}, {"values", values}});
    }

    shell::AppHandle& handle() { return app_->handle(); }
    std::filesystem::path data_dir() const { return xdg_data_home_ / kBundle; }
    std::filesystem::path database_path() const { return data_dir() / "tarnwick-client.db"; }

private:
    std::filesystem::path xdg_data_home_;
    testing_support::TestLoop loop_;
    shell::AppContext context_;
    std::unique_ptr<shell::App> app_;
};

// The client's five migrations, or the first `count` of them (a file of an earlier release).
sql::MigrationSets client_migrations(size_t count = 5);

// A second, independent connection to a database file, as another process would hold it.
class RawDatabase {
public:
    explicit RawDatabase(const std::filesystem::path& file);
    ~RawDatabase();
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    void exec(const std::string& sql); // throws on failure
    // Every row, each value as SQLite's text of it ("NULL" for null); select blobs as hex().
    std::vector<std::vector<std::string>> rows(const std::string& query);
    std::string text(const std::string& query); // the first value of the first row

private:
    sqlite3* handle_ = nullptr;
};

// The SHA-384 digests of migrations 1 to 5, as the file format fixes them.
extern const char* const kPinnedSha384[5];

// Lower-case hex of the SHA-384 digest of `text`.
std::string sha384_hex(const std::string& text);

// The schema and the bookkeeping rows as text, to show a file left unchanged.
std::string describe_file(const std::filesystem::path& file);

} // namespace sql_test
