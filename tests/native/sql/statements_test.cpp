// select and execute as the page calls them: binding, answers, one statement per call, error
// texts and the files on disk.
#include "shell/plugins/sql/database.h"
#include "shell/plugins/sql/errors.h"
#include "sql_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

namespace {

using sql_test::Json;
using sql_test::RawDatabase;
using sql_test::ShellSession;

// Each test starts with the client's migrations applied to a database in a fresh folder. A failed
// load is a fatal failure in SetUp, so the test body is then skipped.
class StatementsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto answer = session_.load();
        ASSERT_TRUE(answer.ok) << answer.payload;
    }

    // A failed call is recorded without stopping the test, and a null value is returned so that
    // payload, which is then an error text, is not parsed as JSON.
    Json select_ok(const std::string& query, Json values = Json::array()) {
        auto answer = session_.select(query, std::move(values));
        EXPECT_TRUE(answer.ok) << query << ": " << answer.payload;
        return answer.ok ? answer.value() : Json();
    }

    Json execute_ok(const std::string& query, Json values = Json::array()) {
        auto answer = session_.execute(query, std::move(values));
        EXPECT_TRUE(answer.ok) << query << ": " << answer.payload;
        return answer.ok ? answer.value() : Json();
    }

    testing_support::TempDir home_;
    ShellSession session_{home_.path(), sql_test::client_migrations()};
};

TEST_F(StatementsTest, BoundValuesKeepTheirTypesAndAreNeverReadAsSql) {
    struct Case {
        Json value;
        Json answered;
        const char* sqlite_type;
    };
    // SQLite has no boolean type, so true comes back as 1. The large negative number is one beyond
    // 2^53 in size and would lose its last digit if it passed through a double. The unsigned
    // maximum does not fit a signed 64-bit integer and so becomes a real. The string with a zero
    // byte is built with its length, since a plain literal would end after the first letter.
    const Case cases[] = {
        {nullptr, nullptr, "null"},
        {true, 1, "integer"},
        {false, 0, "integer"},
        {42, 42, "integer"},
        {-9007199254740993LL, -9007199254740993LL, "integer"},
        {1.5, 1.5, "real"},
        {2.0, 2.0, "real"},
        {18446744073709551615ULL, 18446744073709551615.0, "real"},
        {"", "", "text"},
        {"它's", "它's", "text"},
        {"'); DROP TABLE notes; --", "'); DROP TABLE notes; --", "text"},
        {std::string("a\0b", 3), std::string("a\0b", 3), "text"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.value.dump());
        // Both uses of $1 take the one bound value, so the row shows what came back and which
        // storage class SQLite gave it.
        auto rows = select_ok("SELECT $1 AS v, typeof($1) AS t", Json::array({test.value}));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["v"], test.answered);
        // The JSON library treats 2 and 2.0 as equal, so the comparison above would not notice a
        // real answered as an integer.
        EXPECT_EQ(rows[0]["v"].is_number_float(), test.answered.is_number_float());
        EXPECT_EQ(rows[0]["t"], test.sqlite_type);
    }

    // Pasted into the statement's text, this key would close the literal and drop the notes table.
    // Bound as a value it must come back letter for letter, and the count on notes at the end
    // would fail if the table were gone.
    const std::string hostile = "x', '1'); DROP TABLE notes; --";
    execute_ok("INSERT INTO meta (key, value_json) VALUES ($1, $2)",
               Json::array({hostile, "\"v\""}));
    EXPECT_EQ(select_ok("SELECT key, value_json AS valueJson FROM meta"),
              Json::parse(R"([{"key":"x', '1'); DROP TABLE notes; --","valueJson":"\"v\""}])"));
    EXPECT_EQ(select_ok("SELECT count(*) AS n FROM notes"), Json::parse(R"([{"n":0}])"));
}

TEST_F(StatementsTest, ParametersTakeTheValueOfTheirNumberWhereverTheyStand) {
    // SQLite sees $2 as a name and numbers it by first appearance, here as 1. Binding by that
    // index alone would answer a for the first column, so the digits in the name have to decide.
    EXPECT_EQ(select_ok("SELECT $2 AS second, $1 AS first, $2 AS again", Json::array({"a", "b"})),
              Json::parse(R"([{"second":"b","first":"a","again":"b"}])"));
    // Bare question marks take the values from left to right, while ?2 carries its number in
    // SQLite's own syntax.
    EXPECT_EQ(select_ok("SELECT ? AS first, ? AS second", Json::array({"a", "b"})),
              Json::parse(R"([{"first":"a","second":"b"}])"));
    EXPECT_EQ(select_ok("SELECT ?2 AS second, ?1 AS first", Json::array({"a", "b"})),
              Json::parse(R"([{"second":"b","first":"a"}])"));
}

TEST_F(StatementsTest, ValuesThatDoNotFitTheQueryAreRefused) {
    struct Case {
        Json args;
        std::string error;
    };
    // A null leaves the key out altogether, so the cases can tell a missing argument from one of
    // the wrong type.
    auto args = [](Json query, Json values) {
        Json args = Json::object();
        args["db"] = sql_test::kUrl;
        if (!query.is_null())
            args["query"] = std::move(query);
        if (!values.is_null())
            args["values"] = std::move(values);
        return args;
    };
    auto other_db = args("SELECT 1", nullptr);
    // The query itself is valid here, which leaves the database that was not loaded as the only
    // reason to refuse.
    other_db["db"] = "sqlite:other.db";
    const Case cases[] = {
        {args("SELECT $1, $2", Json::array({"a"})), "the query takes 2 values but 1 were given"},
        {args("SELECT $1", Json::array({"a", "b"})), "the query takes 1 values but 2 were given"},
        {args("SELECT :name", Json::array({"a"})),
         "the parameter :name is not positional; use $1, $2, ... or ?"},
        {args("SELECT $1", Json::array({Json::array({1})})),
         "value 1 is not null, a boolean, a number or a string"},
        {args("SELECT $1", Json::array({Json::object()})),
         "value 1 is not null, a boolean, a number or a string"},
        {args("SELECT 1", "1"),
         "invalid args `values` for command `plugin:sql|select`: an array is required"},
        {args(nullptr, nullptr),
         "invalid args `query` for command `plugin:sql|select`: a string is required"},
        {other_db, "the database sqlite:other.db is not loaded"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.args.dump());
        // Uses call directly because the select helper fills in every argument and could not send
        // an incomplete set.
        auto answer = session_.call("plugin:sql|select", test.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.payload, test.error);
    }
}

TEST_F(StatementsTest, SelectAnswersRowsKeyedByColumnNameOrAlias) {
    // The last column has no declared type. The blob's bytes 00, ff and 10 must come back as the
    // array 0, 255, 16.
    execute_ok("CREATE TABLE kinds (i INTEGER, r REAL, s TEXT, b BLOB, n)");
    execute_ok("INSERT INTO kinds VALUES (7, 2.0, 'x', x'00ff10', NULL)");
    auto rows = select_ok("SELECT i, r AS realValue, s, b, n FROM kinds");
    EXPECT_EQ(rows, Json::parse(R"([{"i":7,"realValue":2.0,"s":"x","b":[0,255,16],"n":null}])"));
    // Checked apart from the comparison, which would also accept 7.0 for 7 and 2 for 2.0.
    EXPECT_TRUE(rows[0]["i"].is_number_integer());
    EXPECT_TRUE(rows[0]["realValue"].is_number_float());
    // No match is an empty array, not null or an error.
    EXPECT_EQ(select_ok("SELECT * FROM kinds WHERE i = $1", Json::array({8})), Json::array());
}

TEST_F(StatementsTest, ExecuteAnswersTheRowsThisStatementChangedAndTheLastInsertId) {
    EXPECT_EQ(execute_ok(
                  "CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT UNIQUE)")["rowsAffected"],
              0);
    // The table is new, so the two rows get the ids 1 and 2, and the last of them is reported.
    EXPECT_EQ(execute_ok("INSERT INTO items (label) VALUES ($1), ($2)", Json::array({"a", "b"})),
              Json::parse(R"({"rowsAffected":2,"lastInsertId":2})"));
    // SQLite keeps the count of the last data change; a statement that changes nothing is 0.
    EXPECT_EQ(execute_ok("CREATE TABLE other (x)")["rowsAffected"], 0);
    // Without a condition both rows change, which makes the labels a! and b!. The conflict case
    // below relies on a! being there.
    EXPECT_EQ(execute_ok("UPDATE items SET label = label || '!'")["rowsAffected"], 2);
    EXPECT_EQ(execute_ok("UPDATE items SET label = 'z' WHERE id = 99")["rowsAffected"], 0);
    // The label a! already exists, so nothing is inserted, and WHERE 0 stops the update as well.
    // The answer must be 0 and not the count of an earlier statement.
    EXPECT_EQ(execute_ok("INSERT INTO items (label) VALUES ('a!') ON CONFLICT(label) DO UPDATE "
                         "SET label = excluded.label WHERE 0")["rowsAffected"],
              0);
}

TEST_F(StatementsTest, OnlyOneStatementRunsPerCall) {
    // One closing semicolon, white space after it, and a comment with no semicolon before it all
    // still make a single statement.
    const char* accepted[] = {"SELECT 1 AS v;", "SELECT 1 AS v; \n\t\r", "SELECT 1 AS v -- note"};
    for (const char* query : accepted)
        EXPECT_EQ(select_ok(query), Json::parse(R"([{"v":1}])")) << query;

    const std::string more = "the query holds more than one statement; only one statement is "
                             "run per call";
    const std::string none = "the query holds no statement";
    // After the first semicolon only white space may follow: a comment or a second semicolon
    // already counts as more. The insert stands first so that running it before the refusal would
    // leave a row behind.
    const std::pair<const char*, std::string> refused[] = {
        {"INSERT INTO meta (key, value_json) VALUES ('k', '1'); DROP TABLE notes", more},
        {"INSERT INTO meta (key, value_json) VALUES ('k', '1'); -- note", more},
        {"INSERT INTO meta (key, value_json) VALUES ('k', '1');;", more},
        {"", none},
        {"  \n", none},
        {"-- a comment only", none},
    };
    for (const auto& [query, error] : refused) {
        SCOPED_TRACE(query);
        for (const char* command : {"plugin:sql|select", "plugin:sql|execute"}) {
            // The values are left out, which is allowed, so the error concerns the query alone.
            auto answer = session_.call(command, {{"db", sql_test::kUrl}, {"query", query}});
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.payload, error);
        }
    }
    // An empty meta table shows that the first half did not run, and the notes table still being
    // there shows the same for the second half.
    EXPECT_EQ(select_ok("SELECT count(*) AS n FROM meta"), Json::parse(R"([{"n":0}])"));
    EXPECT_EQ(select_ok("SELECT count(*) AS n FROM sqlite_master WHERE name = 'notes'"),
              Json::parse(R"([{"n":1}])"));
}

TEST_F(StatementsTest, OnlyTheMainWindowIsGranted) {
    // The database is loaded and the query is valid, so the window's label is the only thing that
    // can cause the refusal.
    auto answer = session_.call("plugin:sql|select",
                                {{"db", sql_test::kUrl}, {"query", "SELECT 1"}}, "other");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, shell::command_not_allowed_text("plugin:sql|select", "other"));
}

// The start-up panel's words, in its order: the first match decides.
const char* panel_class(const std::string& text) {
    // The order matters when a text fits two classes: "while executing migrations: database is
    // locked" is a migration failure, not a busy one. Case is ignored, the pattern may match
    // anywhere in the text, and a text that fits none is unknown.
    const std::pair<const char*, const char*> classes[] = {
        {"migration", R"(migration \d+|while (?:executing|resolving) migrations?)"},
        {"space", "database or disk is full|disk full|SQLITE_FULL"},
        {"busy", "database (?:is )?locked|SQLITE_BUSY|SQLITE_LOCKED"},
        {"access", "permission denied|access denied|SQLITE_PERM"},
    };
    for (const auto& [name, pattern] : classes)
        if (std::regex_search(text, std::regex(pattern, std::regex::icase)))
            return name;
    return "unknown";
}

TEST_F(StatementsTest, ABusyFileFailsAfterTheBusyTimeoutWithTheBusyCode) {
    RawDatabase other(session_.database_path());
    // Takes the write lock at once, without writing anything. It is held until the rollback at the
    // end, so the session's insert can never succeed.
    other.exec("BEGIN IMMEDIATE");
    auto started = std::chrono::steady_clock::now();
    auto answer = session_.execute("INSERT INTO meta (key, value_json) VALUES ('k', '1')");
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "database is locked (SQLITE_BUSY)");
    EXPECT_STREQ(panel_class(answer.payload), "busy");
    // Only a lower bound, with 100 ms of slack for timing. It shows that the statement kept trying
    // for the whole timeout and did not fail at the first refusal.
    EXPECT_GE(waited, sql::kBusyTimeout - std::chrono::milliseconds(100));
    other.exec("ROLLBACK");
}

TEST_F(StatementsTest, AStatementWaitsForAnotherWriterWithinTheBusyTimeout) {
    RawDatabase other(session_.database_path());
    other.exec("BEGIN IMMEDIATE");
    other.exec("INSERT INTO meta (key, value_json) VALUES ('other', '1')");
    // The main thread blocks in the call below, so the commit has to come from another thread.
    // Until the join, only that thread uses the raw connection.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.exec("COMMIT");
    });
    auto answer = session_.execute("INSERT INTO meta (key, value_json) VALUES ('page', '1')");
    release.join();
    EXPECT_TRUE(answer.ok) << answer.payload;
    // Both rows are present, so the page's insert ran after the other writer's commit and did not
    // replace it.
    EXPECT_EQ(select_ok("SELECT key FROM meta ORDER BY key"),
              Json::parse(R"([{"key":"other"},{"key":"page"}])"));
}

TEST_F(StatementsTest, AFullDatabaseFailsWithTheFullCode) {
    execute_ok("CREATE TABLE big (b BLOB)");
    // Read after the table has been created, so the limit set next equals the file's present size.
    // A blob of a million bytes then needs pages that may not be added.
    auto pages = select_ok("PRAGMA page_count");
    execute_ok("PRAGMA max_page_count = " + std::to_string(pages[0]["page_count"].get<int>()));
    auto answer = session_.execute("INSERT INTO big VALUES (zeroblob(1000000))");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "database or disk is full (SQLITE_FULL)");
    EXPECT_STREQ(panel_class(answer.payload), "space");
}

TEST(SqlErrorTexts, CarryTheSystemsErrnoTextWhereItGaveOne) {
    // Checks the formatting function directly, with no file involved. The result code's name and
    // the system's error number and text are added in parentheses after SQLite's message.
    EXPECT_EQ(sql::detail::describe_error("unable to open database file", SQLITE_CANTOPEN, EACCES),
              "unable to open database file (SQLITE_CANTOPEN, os error 13: Permission denied)");
    // SQLite's own message says nothing about permissions. The panel can recognise this case only
    // through the system's text.
    EXPECT_STREQ(panel_class(sql::detail::describe_error("unable to open database file",
                                                         SQLITE_CANTOPEN, EACCES)),
                 "access");
    EXPECT_EQ(sql::detail::describe_error("disk I/O error", SQLITE_IOERR_WRITE, EIO),
              "disk I/O error (SQLITE_IOERR_WRITE, os error 5: Input/output error)");
    // The low byte of an extended code is the primary code. SQLite defines no variant 200 of this
    // one, so 51210 falls back to the name for its low byte, 10.
    EXPECT_EQ(sql::detail::result_code_name(SQLITE_IOERR | (200 << 8)), "SQLITE_IOERR");
}

// Holds no session, so a test can prepare the folder before the plugin sees it. The data folder
// lies one level below the temporary one, which leaves room for files outside it that are still
// cleaned up.
class DatabaseFileTest : public ::testing::Test {
protected:
    std::filesystem::path xdg() const { return home_.path() / "xdg"; }
    std::filesystem::path data_dir() const { return xdg() / sql_test::kBundle; }
    std::filesystem::path database_path() const { return data_dir() / "tarnwick-client.db"; }

    testing_support::TempDir home_;
};

// Does not follow a link, so the mode is that of the name itself. The mask drops the file type and
// keeps the permission bits. A missing file gives 0, which fails a comparison with 0600.
mode_t file_mode(const std::filesystem::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

TEST_F(DatabaseFileTest, TheDatabaseAndItsLogAndSharedMemoryFilesAre0600) {
    // With the mask cleared, the mode the plugin asks for is the mode the file gets. Under a mask
    // of 077 a file requested as 0666 would come out as 0600 and hide the mistake.
    mode_t previous = ::umask(0);
    {
        ShellSession session(xdg(), sql_test::client_migrations());
        ASSERT_TRUE(session.load().ok);
        // A write makes sure that the log and shared memory files exist. They are checked before
        // the close because SQLite normally deletes them with the last connection.
        ASSERT_TRUE(session.execute("INSERT INTO meta (key, value_json) VALUES ('k', '1')").ok);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            SCOPED_TRACE(suffix);
            EXPECT_EQ(file_mode(database_path().string() + suffix), 0600u);
        }
        ASSERT_TRUE(session.call("plugin:sql|close", Json::object()).ok);
    }
    // A file made with a looser mode elsewhere is tightened on load.
    std::filesystem::permissions(database_path(), std::filesystem::perms(0644));
    {
        ShellSession session(xdg(), sql_test::client_migrations());
        ASSERT_TRUE(session.load().ok);
        ASSERT_TRUE(session.execute("INSERT INTO meta (key, value_json) VALUES ('j', '1')").ok);
        // The side files are made anew by this session and must not take over the looser mode that
        // the database file had before the load.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            SCOPED_TRACE(suffix);
            EXPECT_EQ(file_mode(database_path().string() + suffix), 0600u);
        }
    }
    ::umask(previous);
}

TEST_F(DatabaseFileTest, OpenFailuresCarryTheSystemsText) {
    // Creates a directory under the database's own name, so that opening it as a file fails with
    // an error from the system.
    std::filesystem::create_directories(database_path());
    ShellSession session(xdg(), sql_test::client_migrations());
    auto answer = session.load();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload,
              "unable to open database file (SQLITE_CANTOPEN, os error 21: Is a directory)");
}

TEST_F(DatabaseFileTest, ADatabasePathThatIsALinkIsNotFollowed) {
    std::filesystem::create_directories(data_dir());
    auto elsewhere = home_.path() / "elsewhere.db";
    // The temporary connection closes at the end of this statement, so the target is a complete
    // database with one table before the link to it is made.
    RawDatabase(elsewhere).exec("CREATE TABLE untouched (x)");
    std::filesystem::create_symlink(elsewhere, database_path());

    ShellSession session(xdg(), sql_test::client_migrations());
    auto answer = session.load();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "unable to open database file (SQLITE_CANTOPEN, os error 40: Too "
                              "many levels of symbolic links)");
    // Only the original table is listed, so no migration reached the file behind the link.
    EXPECT_EQ(RawDatabase(elsewhere).text("SELECT group_concat(name) FROM sqlite_master"),
              "untouched");
}

TEST_F(DatabaseFileTest, UrlsNameOnlyAFileInTheDataFolder) {
    ShellSession session(xdg(), sql_test::client_migrations());
    // The cases cover a missing prefix, an empty name, the parent folder itself, a path that
    // climbs out and an absolute path.
    const std::pair<const char*, const char*> refused[] = {
        {"tarnwick-client.db", "the database URL must begin with sqlite:"},
        {"sqlite:", "the database URL must name a file in the application data folder"},
        {"sqlite:..", "the database URL must name a file in the application data folder"},
        {"sqlite:../x.db", "the database URL must name a file in the application data folder"},
        {"sqlite:/tmp/x.db", "the database URL must name a file in the application data folder"},
    };
    for (const auto& [url, error] : refused) {
        auto answer = session.call("plugin:sql|load", {{"db", url}});
        EXPECT_FALSE(answer.ok) << url;
        EXPECT_EQ(answer.payload, error) << url;
    }
    // The folder is still missing, so neither setting up the session nor a refused URL creates
    // anything on disk.
    EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

} // namespace

TEST_F(DatabaseFileTest, LoadOpensOnlyTheProgramsOwnDatabases) {
    ShellSession session(xdg(), sql_test::client_migrations());
    ASSERT_TRUE(session.load().ok);
    ASSERT_TRUE(session.execute("INSERT INTO meta (key, value_json) VALUES ('k', '1')").ok);
    // These names are all well formed and would lie inside the data folder, so it is not the check
    // of the URL's form that refuses them. The first three are the side files SQLite uses for the
    // open database, and the last would be a new file.
    for (const char* url : {"sqlite:tarnwick-client.db-wal", "sqlite:tarnwick-client.db-shm",
                            "sqlite:tarnwick-client.db-journal", "sqlite:other.db"}) {
        auto answer = session.call("plugin:sql|load", {{"db", url}});
        EXPECT_FALSE(answer.ok) << url;
        EXPECT_EQ(answer.payload,
                  "the database " + std::string(url) + " is not one of the program's databases");
    }
    // A refused load must not leave an empty file behind, as opening with permission to create
    // would.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "other.db"));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "tarnwick-client.db-journal"));
    // The program's own database is still open and whole.
    auto rows = session.select("SELECT value_json FROM meta WHERE key = 'k'");
    ASSERT_TRUE(rows.ok) << rows.payload;
    EXPECT_EQ(rows.value(), Json::parse(R"([{"value_json":"1"}])"));
}

TEST_F(DatabaseFileTest, StatementsCannotReachOtherFilesOrChangeTheFilesLocks) {
    ShellSession session(xdg(), sql_test::client_migrations());
    ASSERT_TRUE(session.load().ok);
    ASSERT_TRUE(session.execute("INSERT INTO meta (key, value_json) VALUES ('k', '1')").ok);
    auto outside = home_.path() / "outside.db";
    // Puts a real table in the outside file, so an attach that got through would have something to
    // reach.
    RawDatabase(outside).exec("CREATE TABLE secrets (x); INSERT INTO secrets VALUES ('s')");
    auto copy = home_.path() / "copy.db";

    const std::string refused[] = {
        "ATTACH DATABASE '" + outside.string() + "' AS other",
        "ATTACH ':memory:' AS scratch",
        "DETACH DATABASE main",
        "VACUUM INTO '" + copy.string() + "'",
        "PRAGMA journal_mode = DELETE",
        "PRAGMA main.journal_mode = MEMORY",
        "PRAGMA locking_mode = EXCLUSIVE",
        "PRAGMA Locking_Mode(exclusive)",
        "PRAGMA mmap_size = 1000000",
        "PRAGMA synchronous = OFF",
        "PRAGMA temp_store_directory = '/tmp'",
        "PRAGMA data_store_directory = '/tmp'",
        "PRAGMA writable_schema = ON",
        "PRAGMA journal_size_limit = 0",
        "PRAGMA wal_autocheckpoint = 0",
    };
    for (const auto& query : refused) {
        // VACUUM INTO is refused when it runs (it attaches its target then), the rest at once.
        const char* error = query.starts_with("VACUUM") ? "authorization denied (SQLITE_AUTH)"
                                                        : "not authorized (SQLITE_AUTH)";
        // Each statement goes through both commands, since a refusal in only one of them would
        // leave the other open to it.
        for (const char* command : {"plugin:sql|execute", "plugin:sql|select"}) {
            auto answer = session.call(command, {{"db", sql_test::kUrl}, {"query", query}});
            EXPECT_FALSE(answer.ok) << command << " " << query;
            EXPECT_EQ(answer.payload, error) << command << " " << query;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(copy));
    // WAL mode is stored in the file itself, so a separate connection can see that no journal_mode
    // statement took effect.
    EXPECT_EQ(RawDatabase(database_path()).text("PRAGMA journal_mode"), "wal");
    // Another connection, as another process, still gets the file's locks.
    RawDatabase other(database_path());
    // Had the exclusive locking mode taken effect, this write would wait for ten seconds and then
    // throw.
    other.exec("INSERT INTO meta (key, value_json) VALUES ('other', '2')");

    // Reading these, and compacting the file in place, change nothing outside it.
    for (const char* query : {"PRAGMA journal_mode", "PRAGMA locking_mode", "PRAGMA user_version",
                              "PRAGMA table_info(notes)", "VACUUM"}) {
        auto answer = session.call("plugin:sql|select", {{"db", sql_test::kUrl}, {"query", query}});
        EXPECT_TRUE(answer.ok) << query << ": " << answer.payload;
    }
    auto rows = session.select("SELECT count(*) AS n FROM meta");
    ASSERT_TRUE(rows.ok) << rows.payload;
    // One row came from the session and one from the other connection, and both are still there
    // after the VACUUM.
    EXPECT_EQ(rows.value(), Json::parse(R"([{"n":2}])"));
}
