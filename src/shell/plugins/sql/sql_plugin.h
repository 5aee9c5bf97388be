// The SQL plugin: the page's access to SQLite databases in the application data folder.
//
// Page commands (arguments and answers are JSON; a failure rejects with its error text):
//   plugin:sql|load    {db}                -> db          opens db, running its migrations once
//   plugin:sql|select  {db, query, values} -> [row, ...]  rows as objects keyed by column name
//   plugin:sql|execute {db, query, values} -> {rowsAffected, lastInsertId}
//   plugin:sql|close   {db?}               -> bool        one database, or all without db
// db is a URL "sqlite:<file name>"; query is one statement; values (optional, default []) binds
// $1..$n. The statements run on the blocking pool, never on the event-loop thread.
#pragma once

#include "shell/app.h"
#include "shell/plugins/sql/database.h"
#include "shell/plugins/sql/migration.h"
#include "shell/plugins/sql/registry.h"

#include <memory>
#include <string_view>

namespace sql {

// The plugin "sql"; its set-up registers a DatabaseRegistry holding `migrations`.
shell::Plugin build_sql_plugin(MigrationSets migrations);

// For native commands: the database the page has loaded under `url`, or null when it has not
// (yet) been loaded.
std::shared_ptr<Database> loaded_database(shell::AppHandle& app, std::string_view url);

} // namespace sql
