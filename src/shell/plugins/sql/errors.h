// Error texts of the SQL plugin. The start-up panel sorts a failed load by its words, so every
// SQLite failure keeps SQLite's message and adds the result-code name ("SQLITE_BUSY",
// "SQLITE_FULL", "SQLITE_CANTOPEN", ...) and, where the system reported one, the errno text:
//   "database is locked (SQLITE_BUSY)"
//   "unable to open database file (SQLITE_CANTOPEN, os error 13: Permission denied)"
#pragma once

#include "common/result.h"

#include <string>
#include <string_view>

struct sqlite3;

namespace sql::detail {

// The name of an extended or primary result code; an unknown extended code falls back to its
// primary name.
std::string result_code_name(int code);

// "<message> (<code name>)", or "<message> (<code name>, os error <n>: <text>)" when
// `system_errno` is not 0.
std::string describe_error(std::string_view message, int code, int system_errno);

// The connection's most recent failure.
common::Error connection_error(sqlite3* handle);

// A failed system call made by this plugin itself, worded as SQLite words the same failure.
common::Error open_error(int system_errno);

} // namespace sql::detail
