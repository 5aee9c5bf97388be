// Commits of several notes in one transaction: they share one sync of the log, and each still
// wins or loses its own swap as if it had been written alone (a lost swap writes nothing).
// native_commit_note_sync writes this way the commits that wait for the connection together.
#pragma once

#include "common/result.h"
#include "lib/requests/records.h"
#include "shell/plugins/sql/database.h"

#include <span>
#include <vector>

namespace note_store::detail {

// One answer per request, in order, each what the request alone would have answered. When the
// shared transaction fails, every request is written again in a transaction of its own, so a
// failing commit fails no other. Every request must have passed the commit's checks.
std::vector<common::Result<bool>>
write_commits(sql::Connection& connection,
              std::span<const requests::SyncCommitRequest* const> requests);

} // namespace note_store::detail
