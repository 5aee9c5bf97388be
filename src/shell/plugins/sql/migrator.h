// The migrator. Its bookkeeping table lives in the database file and is part of its format:
//
//   _tarnwick_migrations(version BIGINT PRIMARY KEY, description TEXT NOT NULL,
//                        installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
//                        success BOOLEAN NOT NULL, checksum BLOB NOT NULL,
//                        execution_time BIGINT NOT NULL)
//
// One row per applied migration, checksum = SHA-384 of its SQL text (48 bytes), execution_time
// in nanoseconds (-1 until written). Each migration runs in a transaction of its own together
// with its row; the time is written after the commit. A row with success false, a version the
// program does not know, or a checksum that differs stops the run before anything is applied.
#pragma once

#include "common/result.h"
#include "shell/plugins/sql/database.h"
#include "shell/plugins/sql/migration.h"

#include <vector>

namespace sql::detail {

inline constexpr const char* kMigrationTable = "_tarnwick_migrations";

common::Result<void> run_migrations(Connection& connection, std::vector<Migration> migrations);

} // namespace sql::detail
