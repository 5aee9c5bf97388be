/*
 * Runs the note commands inside the test process and gives the tests a direct look at the database
 * file. A Session builds the app from the SQL plugin and the command dispatcher; start() invokes a
 * command with a responder that fills a shared slot, and wait() turns the loop until the slot is
 * full. RawDatabase reaches the same file through SQLite itself, to hold locks or read rows
 * without the plugin, and needs the file to exist already. The free functions make request notes
 * and operation texts, and a fingerprint to compare before and after a command.
 */
#include "note_fixture.h"

#include "lib/command_dispatcher.h"
#include "lib/migrations.h"
#include "shell/plugins/sql/sql_plugin.h"

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace note_testing {

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    return out << (answer.ok ? "answer " : "error ") << answer.payload;
}

// The variable is set before the app is built and holds for the whole process, so with several
// sessions the last one constructed decides its value.
Session::Session(const std::filesystem::path& xdg_data_home) : xdg_data_home_(xdg_data_home) {
    ::setenv("XDG_DATA_HOME", xdg_data_home.c_str(), 1);
    context_.package.bundle_identifier = kBundle;
    // The label is the one start() gives as its caller.
    context_.grants.push_back(
        {.window_label = "main",
         .operations = {"sql|load", "sql|select", "sql|execute", "sql|close"}});
    shell::Builder builder;
    builder.plugin(sql::build_sql_plugin({{lib::kClientDatabaseUrl, lib::client_migrations()}}))
        .invoke_handler(lib::command_dispatcher);
    auto app = builder.build(context_, loop_);
    if (!app)
        throw std::runtime_error(app.error());
    app_ = std::move(app.value());
}

// The pools drain before the loop they answer on goes away.
Session::~Session() {
    app_.reset();
}

PendingAnswer Session::start(const std::string& command, Json args) {
    // Shared between the caller and the responder, so an answer that comes after the caller has
    // let go still has somewhere to be written.
    auto pending = std::make_shared<std::optional<Answer>>();
    auto responder =
        std::make_shared<shell::Responder>(loop_, [pending](bool ok, std::string payload) {
            *pending = Answer{ok, std::move(payload)};
        });
    app_->invoke({.command = command,
                  .args = std::move(args),
                  .caller = {.window_label = "main"},
                  .responder = responder});
    return pending;
}

Answer Session::wait(const PendingAnswer& pending) {
    // 30 s is well beyond the plugin's 5 s wait for a lock, so a lock failure comes back as an
    // answer and not as this exception.
    if (!loop_.run_until([&] { return pending->has_value(); }, std::chrono::seconds(30)))
        throw std::runtime_error("the call was not answered");
    return **pending;
}

RawDatabase::RawDatabase(const std::filesystem::path& file) {
    // Without SQLITE_OPEN_CREATE a wrong path fails here instead of quietly making an empty
    // database.
    if (sqlite3_open_v2(file.c_str(), &handle_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + file.string());
    // Lets the test's own statements wait for a lock the plugin holds, where the default is to
    // fail at once.
    sqlite3_busy_timeout(handle_, 10000);
}

RawDatabase::~RawDatabase() {
    sqlite3_close_v2(handle_);
}

// All calls share one connection, so a BEGIN IMMEDIATE keeps its lock after returning, until a
// later call commits or rolls back.
void RawDatabase::exec(const std::string& sql) {
    if (sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(handle_));
}

std::vector<std::vector<std::string>> RawDatabase::rows(const std::string& query) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle_, query.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(query + ": " + sqlite3_errmsg(handle_));
    std::vector<std::vector<std::string>> rows;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            // A stored text "NULL" looks the same as a null in the result. Other values are copied
            // by length, so zero bytes inside them survive.
            if (sqlite3_column_type(statement, column) == SQLITE_NULL)
                row.push_back("NULL");
            else
                row.emplace_back(
                    reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                    static_cast<size_t>(sqlite3_column_bytes(statement, column)));
        }
        rows.push_back(std::move(row));
    }
    // Finalized before rc is looked at, so the statement is released whether the loop ended in
    // SQLITE_DONE or in an error.
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE)
        throw std::runtime_error(query + ": " + sqlite3_errmsg(handle_));
    return rows;
}

std::string RawDatabase::text(const std::string& query) {
    auto all = rows(query);
    if (all.empty() || all[0].empty())
        throw std::runtime_error(query + ": no value");
    return all[0][0];
}

std::string file_bytes(const std::filesystem::path& database) {
    std::string fingerprint;
    // Both files count because in write-ahead mode a commit goes to the log and may leave the main
    // file untouched. A missing log reads as 0 bytes, the same as an empty one.
    for (const auto& file : {database, std::filesystem::path(database.string() + "-wal")}) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        fingerprint += file.filename().string() + " " + std::to_string(bytes.size()) + " bytes #" +
                       std::to_string(std::hash<std::string>{}(bytes)) + "; ";
    }
    return fingerprint;
}

Json note(const std::string& id, const std::string& body, int64_t updated_at) {
    return {{"id", id},
            {"body", body},
            {"createdAt", 1},
            {"updatedAt", updated_at},
            {"deletedAt", nullptr},
            {"pinned", false},
            {"serverRevision", 0},
            {"syncedBody", nullptr}};
}

std::string operation_for(const Json& note, const std::string& op_id, int64_t base_revision,
                          const Json& base_body) {
    // ordered_json keeps the keys as inserted; a plain Json would sort them and put baseBody
    // first. The order matters because stored and expected operations are compared as text.
    nlohmann::ordered_json operation;
    operation["opId"] = op_id;
    operation["noteId"] = note["id"];
    operation["baseRevision"] = base_revision;
    operation["baseBody"] = base_body;
    operation["body"] = note["body"];
    operation["createdAt"] = note["createdAt"];
    operation["updatedAt"] = note["updatedAt"];
    // Reading a missing key from a const Json is undefined, hence the test. A deletedAt that is
    // present but null is still written, as null.
    if (note.contains("deletedAt"))
        operation["deletedAt"] = note["deletedAt"];
    operation["pinned"] = note["pinned"];
    return operation.dump();
}

} // namespace note_testing
