// What the native commands rely on: the registry lookup, the shared connection lock and the
// transaction that rolls back unless committed.
#include "shell/plugins/sql/sql_plugin.h"
#include "sql_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using sql_test::Json;
using sql_test::ShellSession;

// The fixture opens the session but does not load the database, so each test calls load itself and
// can also look at the state before it.
class NativeAccessTest : public ::testing::Test {
protected:
    // Looks up the same URL that load() sends, as native code would. The result is null while the
    // page does not have that database loaded.
    std::shared_ptr<sql::Database> loaded() {
        return sql::loaded_database(session_.handle(), sql_test::kUrl);
    }

    Json notes_ids() {
        auto answer = session_.select("SELECT id FROM notes ORDER BY id");
        EXPECT_TRUE(answer.ok) << answer.payload;
        return answer.ok ? answer.value() : Json();
    }

    // The order matters: the session's initializer reads the folder's path, and members are
    // destroyed in reverse, so the session ends before its folder does.
    testing_support::TempDir home_;
    ShellSession session_{home_.path(), sql_test::client_migrations()};
};

TEST_F(NativeAccessTest, TheDatabaseIsFoundOnlyWhileThePageHasItLoaded) {
    EXPECT_EQ(loaded(), nullptr);
    ASSERT_TRUE(session_.load().ok);
    EXPECT_NE(loaded(), nullptr);

    EXPECT_EQ(session_.call("plugin:sql|close", {{"db", sql_test::kUrl}}).value(), true);
    EXPECT_EQ(loaded(), nullptr);
    // Closing twice is no error; the answer false says that nothing was open. An empty argument
    // object names no database and, as the second half shows, then closes the one that is loaded.
    EXPECT_EQ(session_.call("plugin:sql|close", {{"db", sql_test::kUrl}}).value(), false);
    EXPECT_EQ(session_.call("plugin:sql|close", Json::object()).value(), false);

    ASSERT_TRUE(session_.load().ok);
    EXPECT_NE(loaded(), nullptr);
    EXPECT_EQ(session_.call("plugin:sql|close", Json::object()).value(), true);
    EXPECT_EQ(loaded(), nullptr);
}

TEST_F(NativeAccessTest, ATransactionRollsBackUnlessCommitted) {
    ASSERT_TRUE(session_.load().ok);
    auto database = loaded();
    ASSERT_NE(database, nullptr);
    const char* insert =
        "INSERT INTO notes (id, body, created_at, updated_at) VALUES ($1, '', 1, 1)";
    {
        // The transaction is declared after the connection, so at the end of the block it is
        // destroyed first and rolls back while the lock is still held.
        sql::Connection connection = database->lock();
        auto transaction = sql::Transaction::begin(connection);
        ASSERT_TRUE(transaction.has_value()) << transaction.error();
        ASSERT_TRUE(connection.execute(insert, Json::array({"dropped"})).has_value());
        EXPECT_TRUE(connection.in_transaction());
    }
    {
        sql::Connection connection = database->lock();
        // A fresh lock must not inherit the transaction that the block above left uncommitted.
        EXPECT_FALSE(connection.in_transaction());
        auto transaction = sql::Transaction::begin(connection);
        ASSERT_TRUE(transaction.has_value()) << transaction.error();
        ASSERT_TRUE(connection.execute(insert, Json::array({"kept"})).has_value());
        auto committed = transaction->commit();
        EXPECT_TRUE(committed.has_value()) << committed.error();
    }
    EXPECT_EQ(notes_ids(), Json::parse(R"([{"id":"kept"}])"));
}

TEST_F(NativeAccessTest, APageStatementWaitsForTheNativeTransactionToEnd) {
    ASSERT_TRUE(session_.load().ok);
    auto database = loaded();
    ASSERT_NE(database, nullptr);

    // Fulfilled only once the native thread holds the lock and has written its row, so the page's
    // statement cannot start too early and pass by luck.
    std::promise<void> inside;
    std::atomic<bool> ended{false};
    std::thread native([&] {
        sql::Connection connection = database->lock();
        auto transaction = sql::Transaction::begin(connection);
        EXPECT_TRUE(transaction.has_value());
        EXPECT_TRUE(connection
                        .execute("INSERT INTO notes (id, body, created_at, updated_at) VALUES "
                                 "('native', '', 1, 1)")
                        .has_value());
        inside.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Set while the lock is still held. A page statement that did not wait would return during
        // the 300 ms sleep and find this false.
        ended = true; // then rolled back by the transaction's end
    });
    inside.get_future().wait();
    auto answer = session_.execute(
        "INSERT INTO notes (id, body, created_at, updated_at) VALUES ('page', '', 1, 1)");
    // Read before the join, because after it the flag would be true whether or not the page had
    // waited.
    bool after_native = ended.load();
    native.join();

    ASSERT_TRUE(answer.ok) << answer.payload;
    EXPECT_TRUE(after_native);
    // Inside the native transaction the page's row would have been rolled back with it.
    EXPECT_EQ(notes_ids(), Json::parse(R"([{"id":"page"}])"));
}

TEST_F(NativeAccessTest, AConnectionHeldAcrossACloseFailsCleanly) {
    ASSERT_TRUE(session_.load().ok);
    // This shared pointer keeps the object alive past the close. Locking it still works, and the
    // closed state shows up as an error from the statement or from begin.
    auto database = loaded();
    ASSERT_TRUE(session_.call("plugin:sql|close", Json::object()).ok);
    sql::Connection connection = database->lock();
    auto rows = connection.select("SELECT 1");
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), "the database is closed");
    EXPECT_FALSE(sql::Transaction::begin(connection).has_value());
}

} // namespace
