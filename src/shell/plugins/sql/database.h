// One open SQLite database: a single connection behind a mutex. The page's statements and the
// native commands all go through `Database::lock()`, so a plugin statement can never land inside
// a native transaction, and nothing in this process waits on SQLite's own locks.
#pragma once

#include "common/result.h"
#include "common/unique_handle.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

struct sqlite3;

namespace sql {

// How long a statement waits for another process's lock before it fails with SQLITE_BUSY.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

struct ExecuteResult {
    std::int64_t rows_affected = 0;
    std::int64_t last_insert_id = 0; // the connection's last insert rowid, as SQLite reports it
};

void close_connection(sqlite3* handle);

class Connection;

class Database : public std::enable_shared_from_this<Database> {
    struct Key {};

public:
    explicit Database(Key) {}

    // Opens (creating when missing, mode 0600) the file at `file`, which must not be a symbolic
    // link; a new file is switched to write-ahead logging.
    static common::Result<std::shared_ptr<Database>> open(const std::filesystem::path& file);

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Waits for the connection and holds it until the Connection is dropped.
    Connection lock();
    // Waits for the connection, then closes it; later statements fail.
    void close();

private:
    friend class Connection;

    std::mutex mutex_;
    common::UniqueHandle<sqlite3, close_connection> handle_; // null once closed
};

// The locked connection. Statements take one SQL statement with positional parameters: "$N" and
// "?N" take values[N-1], a bare "?" the value of its position. Values are JSON null, booleans
// (bound as 1 or 0), numbers (integers as 64-bit integers, the rest as reals) and strings; native
// callers may also bind JSON binary values as blobs.
class Connection {
public:
    Connection(Connection&&) = default;
    Connection& operator=(Connection&&) = default;

    // Rows as objects keyed by column name or alias: integers, reals, text, null, and blobs as
    // arrays of byte values.
    common::Result<nlohmann::json> select(std::string_view query,
                                          const nlohmann::json& values = nlohmann::json::array());
    common::Result<ExecuteResult> execute(std::string_view query,
                                          const nlohmann::json& values = nlohmann::json::array());

    // Runs every statement of a trusted script (a migration); never for text from the page.
    common::Result<void> execute_script(std::string_view script);
    bool in_transaction() const;

private:
    friend class Database;
    Connection(std::shared_ptr<Database> database, std::unique_lock<std::mutex> lock)
        : database_(std::move(database)), lock_(std::move(lock)) {}
    common::Result<sqlite3*> handle() const;

    std::shared_ptr<Database> database_;
    std::unique_lock<std::mutex> lock_;
};

// BEGIN IMMEDIATE on construction: the write lock is taken (or waited for) up front, so a
// read-then-write never fails half-way for another writer. Rolls back unless committed. It
// refers to the Connection it began on, which must stay in place until the Transaction ends.
class Transaction {
public:
    static common::Result<Transaction> begin(Connection& connection);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    common::Result<void> commit();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}

    Connection* connection_; // null once committed, rolled back or moved from
};

} // namespace sql
