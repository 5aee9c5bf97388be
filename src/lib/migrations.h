// The client database and the five migrations that define its schema. The texts are part of the
// file format: the migrator stores a SHA-384 digest of each and refuses a file whose recorded
// digest differs, so not one byte of them may change.
#pragma once

#include "shell/plugins/sql/migration.h"

#include <vector>

namespace lib {

// The page's database; the SQL plugin resolves it in the application data folder.
inline constexpr const char* kClientDatabaseUrl = "sqlite:tarnwick-client.db";

// Versions 1 to 5, ascending, all forward migrations.
std::vector<sql::Migration> client_migrations();

} // namespace lib
