// The migrator, driven through the plugin's load as the page drives it.
#include "lib/migrations.h"
#include "sql_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using sql_test::Json;
using sql_test::RawDatabase;
using sql_test::ShellSession;
using Rows = std::vector<std::vector<std::string>>;

// Takes the first field of each row; at() throws on a row without fields instead of reading past
// its end.
std::vector<std::string> column(const Rows& rows) {
    std::vector<std::string> values;
    for (const auto& row : rows)
        values.push_back(row.at(0));
    return values;
}

// Gives each test a home folder of its own. Sessions and raw connections meet on the same file
// below xdg(), which lets a test prepare or alter the file outside the plugin and read afterwards
// what a load left there.
class MigratorTest : public ::testing::Test {
protected:
    std::filesystem::path xdg() const { return home_.path() / "xdg"; }

    // A file as an earlier release left it: versions 1 to `count` recorded.
    void make_file_with_versions(size_t count) {
        // The session is local to this function, so the earlier release has ended before the test
        // goes on with its file.
        ShellSession earlier(xdg(), sql_test::client_migrations(count));
        auto answer = earlier.load();
        ASSERT_TRUE(answer.ok) << answer.payload;
    }

    // Builds the path without a session, for tests that must reach the file before the session
    // under test exists.
    std::filesystem::path database_path() const {
        return xdg() / sql_test::kBundle / "tarnwick-client.db";
    }

    testing_support::TempDir home_;
};

TEST_F(MigratorTest, FreshProfileFirstLoadCreatesTheFileAndAppliesAllFive) {
    ShellSession session(xdg(), sql_test::client_migrations());
    ASSERT_FALSE(std::filesystem::exists(session.database_path())) << "set-up must not open it";

    auto answer = session.load();
    ASSERT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(answer.value(), sql_test::kUrl);

    RawDatabase raw(session.database_path());
    // Write-ahead logging is recorded in the file itself, so a separate connection sees the mode
    // that the load set.
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    // "notnull" is quoted because NOTNULL is an SQLite keyword, and coalesce turns a missing
    // default into the text NULL so that it compares as a string. The rows follow column order,
    // where columns added to an existing table come last.
    EXPECT_EQ(raw.rows("SELECT name, type, \"notnull\", coalesce(dflt_value, 'NULL'), pk FROM "
                       "pragma_table_info('notes') ORDER BY cid"),
              (Rows{{"id", "TEXT", "0", "NULL", "1"},
                    {"body", "TEXT", "1", "NULL", "0"},
                    {"created_at", "INTEGER", "1", "NULL", "0"},
                    {"updated_at", "INTEGER", "1", "NULL", "0"},
                    {"deleted_at", "INTEGER", "0", "NULL", "0"},
                    {"pinned", "INTEGER", "1", "0", "0"},
                    {"server_revision", "INTEGER", "1", "0", "0"},
                    {"synced_body", "TEXT", "0", "NULL", "0"},
                    {"purged_at", "INTEGER", "0", "NULL", "0"}}));
    EXPECT_EQ(column(raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")),
              (std::vector<std::string>{"_tarnwick_migrations", "attachments", "meta", "notes",
                                        "outbox", "transfer_chunks", "transfer_records"}));
    // Leaves out the indexes SQLite makes for primary keys; zero then means that the migrations
    // create no index, view or trigger of their own.
    EXPECT_EQ(raw.text("SELECT count(*) FROM sqlite_master WHERE type <> 'table' AND name NOT "
                       "LIKE 'sqlite_autoindex_%'"),
              "0");

    // version is a primary key yet reports notnull as 0, because SQLite does not take NOT NULL as
    // implied by a BIGINT primary key.
    EXPECT_EQ(raw.rows("SELECT name, type, \"notnull\", coalesce(dflt_value, 'NULL'), pk FROM "
                       "pragma_table_info('_tarnwick_migrations') ORDER BY cid"),
              (Rows{{"version", "BIGINT", "0", "NULL", "1"},
                    {"description", "TEXT", "1", "NULL", "0"},
                    {"installed_on", "TIMESTAMP", "1", "CURRENT_TIMESTAMP", "0"},
                    {"success", "BOOLEAN", "1", "NULL", "0"},
                    {"checksum", "BLOB", "1", "NULL", "0"},
                    {"execution_time", "BIGINT", "1", "NULL", "0"}}));
    // The duration and the date differ from run to run, so the query reduces them to truth values
    // and the whole row can be compared. The first row reads: 1, its description, 1, blob, its
    // digest, 1, 1.
    auto rows = raw.rows("SELECT version, description, success, typeof(checksum), "
                         "lower(hex(checksum)), execution_time >= 0, "
                         "installed_on GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                         "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' FROM _tarnwick_migrations "
                         "ORDER BY version");
    auto migrations = lib::client_migrations();
    ASSERT_EQ(rows.size(), 5u);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(migrations[i].description);
        EXPECT_EQ(rows[i], (std::vector<std::string>{
                               std::to_string(i + 1), migrations[i].description, "1", "blob",
                               sql_test::sha384_hex(migrations[i].sql), "1", "1"}));
        // The comparison above ties the recorded digest to the program's text, this one to the
        // pinned value; a changed text would pass the first and fail here.
        EXPECT_EQ(rows[i][4], sql_test::kPinnedSha384[i]);
    }
}

TEST_F(MigratorTest, FileWithVersionsOneToThreeReceivesFourAndFiveOnly) {
    make_file_with_versions(3);
    {
        RawDatabase raw(database_path());
        // Marks the earlier rows, so that a rewrite of them shows.
        raw.exec("UPDATE _tarnwick_migrations SET execution_time = -100 - version, "
                 "installed_on = '2020-01-01 00:00:0' || version");
        // A note from before the upgrade, to show that migrations 4 and 5 keep existing data.
        raw.exec(
            "INSERT INTO notes (id, body, created_at, updated_at) VALUES ('n1', 'kept', 1, 2)");
    }
    RawDatabase raw(database_path());
    // Read after the marks were set, so comparing it with the first three rows later shows whether
    // the load rewrote any of them.
    auto earlier_rows = raw.rows("SELECT * FROM _tarnwick_migrations ORDER BY version");

    ShellSession session(xdg(), sql_test::client_migrations());
    auto answer = session.load(); // running migration 2 again would fail: duplicate column
    ASSERT_TRUE(answer.ok) << answer.payload;

    auto rows = raw.rows("SELECT * FROM _tarnwick_migrations ORDER BY version");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(Rows(rows.begin(), rows.begin() + 3), earlier_rows);
    // The marks gave versions 1 to 3 the times -101 to -103, so a time of zero or more picks out
    // the rows written by this load.
    EXPECT_EQ(
        column(raw.rows("SELECT version FROM _tarnwick_migrations WHERE execution_time >= 0")),
        (std::vector<std::string>{"4", "5"}));
    EXPECT_EQ(raw.text("SELECT count(*) FROM pragma_table_info('notes') WHERE name = 'purged_at'"),
              "1");
    EXPECT_EQ(raw.text("SELECT body FROM notes WHERE id = 'n1'"), "kept");
}

// One way for file and program to disagree. tamper_sql changes the file's side and edit_program
// the program's; an empty string or an empty function leaves that side as it is.
struct BookkeepingCase {
    const char* name;
    std::function<std::string()> tamper_sql; // run on the file before the load
    std::function<void(std::vector<sql::Migration>&)> edit_program; // may be empty
    std::string expected_error;
};

// Migration 2's recorded digest with its last byte changed.
std::string changed_checksum_sql() {
    // Index 1 holds version 2. A last hex digit of 0 becomes 1 and any other becomes 0, so the
    // digest is sure to differ while its length stays the same.
    std::string hex = sql_test::kPinnedSha384[1];
    hex.back() = hex.back() == '0' ? '1' : '0';
    return "UPDATE _tarnwick_migrations SET checksum = x'" + hex + "' WHERE version = 2";
}

TEST_F(MigratorTest, BookkeepingThatDisagreesStopsTheLoadBeforeAnyChange) {
    const BookkeepingCase cases[] = {
        {"a version recorded by a later release",
         [] {
             return std::string("INSERT INTO _tarnwick_migrations (version, description, "
                                "success, checksum, execution_time) VALUES (6, 'later', TRUE, "
                                "zeroblob(48), 5)");
         },
         nullptr, "migration 6 was previously applied but is missing in the resolved migrations"},
        {"one changed checksum byte", changed_checksum_sql, nullptr,
         "migration 2 was previously applied but has been modified"},
        {"one changed character of the program's text", [] { return std::string(); },
         [](std::vector<sql::Migration>& migrations) { migrations[0].sql.insert(1, " "); },
         "migration 1 was previously applied but has been modified"},
        {"rows left with success false",
         [] {
             // Rows 2 and 3 are both marked, and the expected message names 2: the lowest such
             // version is the one reported.
             return std::string(
                 "UPDATE _tarnwick_migrations SET success = FALSE WHERE version IN (3, 2)");
         },
         nullptr, "migration 2 is partially applied; fix and remove row from _tarnwick_migrations"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case starts from a new file; tampering left by the case before could otherwise be
        // what the load reports.
        std::filesystem::remove_all(xdg());
        make_file_with_versions(3);
        if (auto sql = test.tamper_sql(); !sql.empty())
            RawDatabase(database_path()).exec(sql);
        // Taken after the tampering, so a difference can come only from the load. Versions 4 and 5
        // are still due on this file, so an equal description also shows that the bookkeeping is
        // checked before any due migration runs.
        std::string before = sql_test::describe_file(database_path());

        auto migrations = lib::client_migrations();
        if (test.edit_program)
            test.edit_program(migrations);
        ShellSession session(xdg(), {{sql_test::kUrl, migrations}});
        auto answer = session.load();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.payload, test.expected_error);
        EXPECT_EQ(sql_test::describe_file(database_path()), before);
        EXPECT_FALSE(session.select("SELECT 1").ok) << "a failed load registers nothing";
    }
}

TEST_F(MigratorTest, FailingMigrationRollsBackItselfOnlyAndIsRetriedByTheNextLoad) {
    make_file_with_versions(3);
    // CREATE TABLE IF NOT EXISTS passes over a view of the same name, but not over an index.
    RawDatabase raw(database_path());
    // Takes the name that migration 4 needs for one of its tables. The migration first creates
    // transfer_records and then fails at transfer_chunks, which leaves something to roll back.
    raw.exec("CREATE INDEX transfer_chunks ON notes (body)");

    ShellSession session(xdg(), sql_test::client_migrations());
    auto answer = session.load();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "while executing migration 4: there is already an index named "
                              "transfer_chunks (SQLITE_ERROR)");
    // The failed migration leaves no row at all. A row with success false would make the next load
    // stop at a partially applied version instead of trying again.
    EXPECT_EQ(column(raw.rows("SELECT version FROM _tarnwick_migrations ORDER BY version")),
              (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(raw.text("SELECT count(*) FROM sqlite_master WHERE name = 'transfer_records'"), "0")
        << "the statement before the failing one is rolled back with it";
    // The run ends at the failed migration and does not go on to the one that adds purged_at.
    EXPECT_EQ(raw.text("SELECT count(*) FROM pragma_table_info('notes') WHERE name = 'purged_at'"),
              "0");

    raw.exec("DROP INDEX transfer_chunks");
    // The same session loads again: a failed load must not count as this process's one run of the
    // migrator, or versions 4 and 5 would be passed over.
    answer = session.load();
    ASSERT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(column(raw.rows("SELECT version FROM _tarnwick_migrations ORDER BY version")),
              (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST_F(MigratorTest, LaterLoadsInTheSameProcessRunNoMigratorEvenOnASwappedFile) {
    ShellSession session(xdg(), sql_test::client_migrations());
    ASSERT_TRUE(session.load().ok);
    auto again = session.load(); // a page reload
    ASSERT_TRUE(again.ok) << again.payload;
    // On POSIX an open file outlives its name, so without the close the plugin could go on using
    // the removed file and the swapped one would not be opened.
    ASSERT_TRUE(session.call("plugin:sql|close", {{"db", sql_test::kUrl}}).ok);

    // Another file in its place, with a bookkeeping row the migrator would refuse.
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(session.database_path().string() + suffix);
    {
        RawDatabase swapped(session.database_path());
        swapped.exec("CREATE TABLE _tarnwick_migrations (version BIGINT PRIMARY KEY, "
                     "description TEXT NOT NULL, installed_on TIMESTAMP NOT NULL DEFAULT "
                     "CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, checksum BLOB NOT NULL, "
                     "execution_time BIGINT NOT NULL)");
        swapped.exec("INSERT INTO _tarnwick_migrations (version, description, success, checksum, "
                     "execution_time) VALUES (6, 'later', TRUE, zeroblob(48), 5)");
    }
    // Version 6 is unknown to the program and stops a load that runs the migrator, as the
    // bookkeeping cases show, so success here means that it did not run.
    auto answer = session.load();
    ASSERT_TRUE(answer.ok) << answer.payload;
    // There is no notes table in the list, so no migration touched the swapped file. The second
    // name is the index SQLite builds because a BIGINT primary key is not the rowid.
    auto tables = session.select("SELECT name FROM sqlite_master ORDER BY name");
    ASSERT_TRUE(tables.ok) << tables.payload;
    EXPECT_EQ(tables.value(), Json::parse(R"([{"name":"_tarnwick_migrations"},
                                              {"name":"sqlite_autoindex__tarnwick_migrations_1"}])"));
}

TEST_F(MigratorTest, ConcurrentFirstLoadsMigrateOnce) {
    ShellSession session(xdg(), sql_test::client_migrations());
    // Both loads are started before either is waited for, so they can overlap. If each applied the
    // migrations, the second would fail on the column that migration 2 had already added.
    auto first = session.start("plugin:sql|load", {{"db", sql_test::kUrl}});
    auto second = session.start("plugin:sql|load", {{"db", sql_test::kUrl}});
    auto first_answer = session.wait(first);
    auto second_answer = session.wait(second);
    EXPECT_TRUE(first_answer.ok) << first_answer.payload;
    EXPECT_TRUE(second_answer.ok) << second_answer.payload;
    // Read through a separate connection: five rows, with both answers ok, mean that each version
    // was recorded once.
    EXPECT_EQ(RawDatabase(database_path()).text("SELECT count(*) FROM _tarnwick_migrations"), "5");
}

} // namespace
