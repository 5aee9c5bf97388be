// One life of the process, as the note commands see it: the SQL plugin with the client
// migrations, and the three native commands reached through shell::App::invoke the way the
// command table reaches them (the request decoded first, the body on a task). The data folder
// lives under the XDG_DATA_HOME given.
#pragma once

#include "shell/app.h"
#include "support/test_loop.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace note_testing {

using Json = nlohmann::json;

inline constexpr const char* kUrl = "sqlite:tarnwick-client.db";
inline constexpr const char* kBundle = "app.tarnwick.test";
inline constexpr const char* kSave = "native_save_queued_note";
inline constexpr const char* kCommit = "native_commit_note_sync";
inline constexpr const char* kImport = "native_pairing_import_config";

struct Answer {
    bool ok = false;
    std::string payload; // JSON text, or the error string

    Json value() const { return Json::parse(payload); }
    bool is(const Json& value) const { return ok && Json::parse(payload) == value; }
    bool is_error(const std::string& code) const { return !ok && payload == code; }
};

std::ostream& operator<<(std::ostream& out, const Answer& answer);

using PendingAnswer = std::shared_ptr<std::optional<Answer>>;

class Session {
public:
    explicit Session(const std::filesystem::path& xdg_data_home);
    ~Session();

    PendingAnswer start(const std::string& command, Json args);
    Answer wait(const PendingAnswer& pending);
    Answer call(const std::string& command, Json args) {
        return wait(start(command, std::move(args)));
    }

    Answer load() { return call("plugin:sql|load", {{"db", kUrl}}); }
    Answer execute(const std::string& query, Json values = Json::array()) {
        return call("plugin:sql|execute", {{"db", kUrl}, {"query", query}, {"values", values}});
    }
    Answer select(const std::string& query, Json values = Json::array()) {
        return call("plugin:sql|select", {{"db", kUrl}, {"query", query}, {"values", values}});
    }
    Answer save(Json request) { return call(kSave, {{"request", std::move(request)}}); }
    Answer commit(Json request) { return call(kCommit, {{"request", std::move(request)}}); }
    Answer import(Json request) { return call(kImport, {{"request", std::move(request)}}); }

    shell::AppHandle& handle() { return app_->handle(); }
    std::filesystem::path database_path() const {
        return xdg_data_home_ / kBundle / "tarnwick-client.db";
    }

private:
    std::filesystem::path xdg_data_home_;
    testing_support::TestLoop loop_;
    shell::AppContext context_;
    std::unique_ptr<shell::App> app_;
};

// A second connection to the file, as another process would hold one.
class RawDatabase {
public:
    explicit RawDatabase(const std::filesystem::path& file);
    ~RawDatabase();
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    void exec(const std::string& sql); // throws on failure
    // Every row, each value as SQLite's text of it, "NULL" for null.
    std::vector<std::vector<std::string>> rows(const std::string& query);
    std::string text(const std::string& query); // the first value of the first row

private:
    sqlite3* handle_ = nullptr;
};

// A fingerprint of the bytes of the database file and of its write-ahead log, to show that
// nothing was written.
std::string file_bytes(const std::filesystem::path& database);

// A note as the page sends it: createdAt 1, live, not pinned, never synced.
Json note(const std::string& id, const std::string& body, int64_t updated_at = 2);

// The page's compact serialisation of an operation that describes `note`, keys in the page's
// order: opId, noteId, baseRevision, baseBody, body, createdAt, updatedAt, deletedAt, pinned.
std::string operation_for(const Json& note, const std::string& op_id, int64_t base_revision = 0,
                          const Json& base_body = nullptr);

} // namespace note_testing
