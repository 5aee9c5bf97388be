/*
 * Brings one database up to date with the program's list of migrations, using rows kept in that
 * same database as its memory. run_migrations creates the table if needed, reads the rows into a
 * map keyed by version, then walks the sorted list: a version found in the map has its checksum
 * compared and is skipped, a version without a row goes to apply. An unfinished row or an unknown
 * version ends the run before that walk starts.
 */
#include "shell/plugins/sql/migrator.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace sql::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kCreateMigrationTable = R"sql(
CREATE TABLE IF NOT EXISTS _tarnwick_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
);
)sql";

// The digest covers text.size() bytes, so a changed space or line ending in the SQL gives another
// checksum. SHA-384 yields 384 / 8 = 48 bytes, the size set up front; ok is read by the assert
// alone, which NDEBUG removes.
Bytes sha384(const std::string& text) {
    Bytes digest(48);
    unsigned int size = 0;
    [[maybe_unused]] int ok =
        EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha384(), nullptr);
    assert(ok == 1 && size == digest.size());
    return digest;
}

// The checksum as select answers a blob: an array of byte values.
Bytes recorded_bytes(const nlohmann::json& value) {
    // A value that is not an array leaves this empty, which can't equal a 48-byte digest, so such
    // a row is reported as modified.
    Bytes bytes;
    if (value.is_array())
        for (const auto& byte : value)
            bytes.push_back(byte.get<std::uint8_t>());
    return bytes;
}

common::Error bookkeeping_error() {
    return common::make_error(std::string("the table ") + kMigrationTable +
                              " holds a version that is not an integer");
}

common::Result<void> apply(Connection& connection, const Migration& migration,
                           const Bytes& checksum) {
    auto started = std::chrono::steady_clock::now();
    {
        // The script and its row share this transaction, so neither is committed without the
        // other. The block ends it before the time is written.
        TRY_ASSIGN(Transaction transaction, Transaction::begin(connection));
        TRY(connection.execute_script(migration.sql));
        // The duration is known only after the commit, so -1 holds its place here.
        TRY(connection.execute("INSERT INTO _tarnwick_migrations (version, description, success, "
                               "checksum, execution_time) VALUES ($1, $2, TRUE, $3, -1)",
                               nlohmann::json::array({migration.version, migration.description,
                                                      nlohmann::json::binary(checksum)})));
        TRY(transaction.commit());
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    // An error here is returned although the migration is committed; its row exists, so the next
    // run skips it and the time stays -1.
    TRY(connection.execute(
        "UPDATE _tarnwick_migrations SET execution_time = $1 WHERE version = $2",
        nlohmann::json::array({static_cast<std::int64_t>(elapsed.count()), migration.version})));
    return {};
}

} // namespace

common::Result<void> run_migrations(Connection& connection, std::vector<Migration> migrations) {
    // The rows are written in this order too. Versions must be unique: the primary key refuses a
    // second row for the same one.
    std::sort(migrations.begin(), migrations.end(),
              [](const Migration& a, const Migration& b) { return a.version < b.version; });

    TRY(connection.execute_script(kCreateMigrationTable));

    TRY_ASSIGN(auto partial, connection.select("SELECT version FROM _tarnwick_migrations WHERE "
                                               "success = FALSE ORDER BY version LIMIT 1"));
    if (!partial.empty()) {
        const auto& version = partial[0]["version"];
        // SQLite can keep text or NULL in a BIGINT PRIMARY KEY column, so the type is checked
        // before get.
        if (!version.is_number_integer())
            return bookkeeping_error();
        return common::make_error("migration " + std::to_string(version.get<std::int64_t>()) +
                                  " is partially applied; fix and remove row from " +
                                  kMigrationTable);
    }

    TRY_ASSIGN(auto rows, connection.select("SELECT version, checksum FROM _tarnwick_migrations "
                                            "ORDER BY version"));
    std::map<std::int64_t, Bytes> applied;
    for (const auto& row : rows) {
        if (!row["version"].is_number_integer())
            return bookkeeping_error();
        auto version = row["version"].get<std::int64_t>();
        // With rows for 1, 2 and 3 but a list ending at 2, the run stops and names migration 3.
        bool known = std::any_of(migrations.begin(), migrations.end(),
                                 [&](const Migration& m) { return m.version == version; });
        if (!known)
            return common::make_error(
                "migration " + std::to_string(version) +
                " was previously applied but is missing in the resolved migrations");
        applied[version] = recorded_bytes(row["checksum"]);
    }

    for (const auto& migration : migrations) {
        Bytes checksum = sha384(migration.sql);
        auto recorded = applied.find(migration.version);
        if (recorded != applied.end()) {
            if (recorded->second != checksum)
                return common::make_error("migration " + std::to_string(migration.version) +
                                          " was previously applied but has been modified");
            continue;
        }
        // The first failure ends the walk. Migrations applied before it stay committed, so the
        // next run resumes at the one that failed.
        auto result = apply(connection, migration, checksum);
        if (!result)
            return common::make_error("while executing migration " +
                                      std::to_string(migration.version) + ": " + result.error());
    }
    return {};
}

} // namespace sql::detail
