/*
 * Runs plugin calls against a real application object and checks the resulting database files from
 * the side. A session builds the app with the plugin and its grants, start hands a call over with
 * a shared slot for the answer, and wait turns the loop until the responder has filled that slot.
 * The raw connection uses SQLite directly, so what it reads does not depend on the plugin's own
 * code. Failures of the set-up or of the raw connection are thrown as exceptions, while a refused
 * call comes back as an ordinary answer.
 */
#include "sql_fixture.h"

#include "lib/migrations.h"
#include "shell/plugins/sql/sql_plugin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace sql_test {

// The environment variable belongs to the whole process, so a later session replaces the folder of
// an earlier one. It is set before the app is built so that the build already sees it.
ShellSession::ShellSession(const std::filesystem::path& xdg_data_home,
                           sql::MigrationSets migrations)
    : xdg_data_home_(xdg_data_home) {
    ::setenv("XDG_DATA_HOME", xdg_data_home.c_str(), 1);
    context_.package.bundle_identifier = kBundle;
    // Only these four operations are granted, and only to the window labelled main. A call that
    // start makes under another label goes through the same path and is refused.
    context_.grants.push_back(
        {.window_label = "main",
         .operations = {"sql|load", "sql|select", "sql|execute", "sql|close"}});
    shell::Builder builder;
    builder.plugin(sql::build_sql_plugin(std::move(migrations)));
    auto app = builder.build(context_, loop_);
    if (!app)
        throw std::runtime_error(app.error());
    app_ = std::move(app.value());
}

// The pools drain before the loop they answer on goes away.
ShellSession::~ShellSession() {
    app_.reset();
}

// Returns without running the loop, so the slot may still be empty. The callback holds its own
// reference to the slot, which lets an answer arrive even after the caller has dropped the
// returned pointer.
PendingAnswer ShellSession::start(const std::string& command, Json args, const std::string& label) {
    auto pending = std::make_shared<std::optional<Answer>>();
    auto responder =
        std::make_shared<shell::Responder>(loop_, [pending](bool ok, std::string payload) {
            *pending = Answer{ok, std::move(payload)};
        });
    app_->invoke({.command = command,
                  .args = std::move(args),
                  .caller = {.window_label = label},
                  .responder = responder});
    return pending;
}

// The limit has to be longer than the plugin's busy timeout, or the tests for a locked file would
// throw here before their answer came.
Answer ShellSession::wait(const PendingAnswer& pending) {
    bool answered = loop_.run_until([&] { return pending->has_value(); }, std::chrono::seconds(30));
    if (!answered)
        throw std::runtime_error("the call was not answered");
    return **pending;
}

// Cuts the list from the end, so a count of 3 keeps the first three migrations. The count is not
// checked against the length of the list.
sql::MigrationSets client_migrations(size_t count) {
    auto migrations = lib::client_migrations();
    migrations.resize(count);
    return {{kUrl, migrations}};
}

RawDatabase::RawDatabase(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &handle_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + file.string());
    // Waits up to ten seconds for a lock held by the plugin's connection before a statement fails
    // as busy.
    sqlite3_busy_timeout(handle_, 10000);
}

RawDatabase::~RawDatabase() {
    sqlite3_close_v2(handle_);
}

// Runs every statement in the text in turn and stops at the first that fails, so one call can
// create a table and fill it.
void RawDatabase::exec(const std::string& sql) {
    if (sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(handle_));
}

// Compiles only the first statement of the query. No matching row gives an empty vector, and a
// failure while stepping throws instead of returning the rows read so far.
std::vector<std::vector<std::string>> RawDatabase::rows(const std::string& query) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle_, query.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(query + ": " + sqlite3_errmsg(handle_));
    std::vector<std::vector<std::string>> rows;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            // SQLite gives a null pointer as the text of a null value, and a string must not be
            // built from that.
            if (sqlite3_column_type(statement, column) == SQLITE_NULL)
                row.push_back("NULL");
            else
                row.push_back(
                    reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
        }
        rows.push_back(std::move(row));
    }
    // The last step's code is kept in rc, so the statement can be released first and the outcome
    // judged afterwards.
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

// Adjacent literals are joined, so each pair of lines is one entry of 96 digits, two for each of
// the 48 bytes. Entry 0 belongs to migration 1.
const char* const kPinnedSha384[5] = {
    "1064db51c8abb3761f97f088b7f50779f16d8546eb1f42e635832e3c22c73d7ee09671735ac1bf0c1a6a1737705b5e"
    "76",
    "1d66e2709c2a954b277727399e6b644aa055b169b9448a810564a3b645543990c6f20bfed3be27663679c1e8deabf2"
    "c4",
    "3a6951ac2cecc61b833e41c7d63d396802fad233c594f701737f4dcd78f60c25beeb7dcb4465967947af95cbc6d721"
    "a1",
    "a2f7d8eccdaad6a4eb1188f13f1406201868fbf67dbcdd1d1dc2d55799dbbe3f23d2ea7096204656660fe75151d8f0"
    "7a",
    "65230d0b8585211fd37eccebb68bd46d363c6e929a47ed3748dd6afe8e8c211e26d9264823046b151014f3008266f8"
    "6e",
};

std::string sha384_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha384(), nullptr);
    std::string hex;
    char pair[3];
    // The padding keeps two digits for each byte: 10 becomes 0a, not a. The buffer's third
    // character is the terminator.
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Both queries are ordered, so two descriptions of an unchanged file are equal as strings. An
// object without SQL text, such as an automatic index, shows NULL in its place.
std::string describe_file(const std::filesystem::path& file) {
    RawDatabase database(file);
    std::string text;
    for (const auto& row :
         database.rows("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"))
        text += row[0] + " " + row[1] + ": " + row[2] + "\n";
    // Asked first because a query on a table that does not exist fails to compile and would throw.
    // The count arrives as text, hence the comparison with a string.
    bool bookkept =
        database.text("SELECT count(*) FROM sqlite_master WHERE name = '_tarnwick_migrations'") ==
        "1";
    if (bookkept)
        for (const auto& row : database.rows("SELECT version, description, installed_on, success, "
                                             "hex(checksum), execution_time FROM "
                                             "_tarnwick_migrations ORDER BY version"))
            text += row[0] + "|" + row[1] + "|" + row[2] + "|" + row[3] + "|" + row[4] + "|" +
                    row[5] + "\n";
    return text;
}

} // namespace sql_test
