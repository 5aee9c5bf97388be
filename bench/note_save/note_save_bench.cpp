// The save's round trip through the command channel (App::invoke, the request decoded, the body
// on a task, the answer posted back to the event loop) against a bare SQLite transaction of the
// same two statements on a connection of its own. One run; goal: within 3x.
//
//   note_save_bench [saves]     (default 2000, after 100 unmeasured)
//   note_save_bench saves --bare   only the bare side, its microseconds per save on one line (the
//                                  web view's benchmark pairs its rounds with these)
#include "lib/migrations.h"
#include "note_fixture.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using note_testing::Json;
using Clock = std::chrono::steady_clock;

// Saves one note over and over, first through a session's save call and then with hand-written
// SQLite calls, and prints the microseconds per save of both and their ratio. Both loops build the
// same note and operation for iteration i. Each save names the operation text of the save before
// it, so the saves form a chain that must run in order. The two sides keep their data apart under
// one temporary directory. The first kWarmUp iterations of each loop run before the clock starts,
// which keeps the cost of first use out of the average.
constexpr int kWarmUp = 100;

// The command's own texts, so that both sides ask SQLite for the same work.
constexpr const char* kOutboxUpdate =
    "UPDATE outbox SET operation_json = ? WHERE note_id = ? AND operation_json = ?";
// Each iteration writes the same id, so the first save inserts the row and later ones take the ON
// CONFLICT branch. The closing WHERE skips the update for a row that has a purge time; the bare
// loop binds null there, so its updates go through.
constexpr const char* kNoteUpsert =
    "INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision, "
    "synced_body, purged_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "         ON CONFLICT(id) DO UPDATE SET body = excluded.body, created_at = "
    "excluded.created_at,\n"
    "           updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, pinned = "
    "excluded.pinned,\n"
    "           server_revision = excluded.server_revision, synced_body = excluded.synced_body,\n"
    "           purged_at = excluded.purged_at WHERE notes.purged_at IS NULL";

// The number makes each body differ from the one before, so no save rewrites identical text. For i
// = 7 the body is "note 7 " and 1000 x's, 1007 bytes.
std::string body_of(int i) {
    return "note " + std::to_string(i) + " " + std::string(1000, 'x');
}

double through_the_channel(const std::filesystem::path& home, int saves) {
    note_testing::Session session(home);
    if (!session.load().ok)
        throw std::runtime_error("load failed");
    // Holds the operation text of the previous save. It is empty only on the first iteration,
    // whose request therefore names no expected operation.
    std::string expected;
    Clock::time_point started;
    for (int i = 0; i < kWarmUp + saves; ++i) {
        // With 2000 saves, iterations 0 to 99 go untimed and 100 to 2099 are timed, so the
        // division by `saves` below counts just the timed ones.
        if (i == kWarmUp)
            started = Clock::now();
        Json saved = note_testing::note("n1", body_of(i), i + 1);
        std::string operation = note_testing::operation_for(saved, "op-" + std::to_string(i));
        Json request = {{"note", saved}, {"operationJson", operation}};
        if (!expected.empty())
            request["expectedOperationJson"] = expected;
        auto answer = session.save(std::move(request));
        if (!answer.is(true))
            throw std::runtime_error("save failed: " + answer.payload);
        expected = std::move(operation);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - started).count() / saves;
}

// Accepts SQLITE_DONE too, because a finished step returns it where exec and prepare return
// SQLITE_OK. Call it right after the SQLite call it judges: sqlite3_errmsg describes the latest
// one on the connection.
void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// Each transaction prepares, binds and steps its two statements, as the command does.
double bare_transactions(const std::filesystem::path& file, int saves) {
    sqlite3* db = nullptr;
    check(db,
          sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
    sqlite3_busy_timeout(db, 5000);
    check(db, sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr));
    for (const auto& migration : lib::client_migrations())
        check(db, sqlite3_exec(db, migration.sql.c_str(), nullptr, nullptr, nullptr));
    // The UPDATE can only replace a row that exists, so the chain needs one to start from. Its
    // text must equal the starting value of `expected`, or the first swap changes nothing and the
    // run throws.
    check(db, sqlite3_exec(db, "INSERT INTO outbox VALUES ('n1', '')", nullptr, nullptr, nullptr));

    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. The "n1" arguments need that:
    // they arrive as temporary strings that are gone before the step.
    auto text = [](sqlite3_stmt* statement, int index, const std::string& value) {
        sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8);
    };
    std::string expected;
    Clock::time_point started;
    for (int i = 0; i < kWarmUp + saves; ++i) {
        if (i == kWarmUp)
            started = Clock::now();
        Json saved = note_testing::note("n1", body_of(i), i + 1);
        std::string operation = note_testing::operation_for(saved, "op-" + std::to_string(i));
        std::string body = saved["body"];
        check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
        sqlite3_stmt* outbox = nullptr;
        check(db, sqlite3_prepare_v3(db, kOutboxUpdate, -1, 0, &outbox, nullptr));
        text(outbox, 1, operation);
        text(outbox, 2, "n1");
        text(outbox, 3, expected);
        check(db, sqlite3_step(outbox));
        sqlite3_finalize(outbox);
        // An UPDATE that matches no row still ends in SQLITE_DONE, so only the change count shows
        // a lost swap. Read it before the upsert, which sets the count anew.
        if (sqlite3_changes(db) != 1)
            throw std::runtime_error("the bare swap was lost");
        sqlite3_stmt* upsert = nullptr;
        check(db, sqlite3_prepare_v3(db, kNoteUpsert, -1, 0, &upsert, nullptr));
        text(upsert, 1, "n1");
        text(upsert, 2, body);
        sqlite3_bind_int64(upsert, 3, 1);
        sqlite3_bind_int64(upsert, 4, i + 1);
        sqlite3_bind_null(upsert, 5);
        sqlite3_bind_int64(upsert, 6, 0);
        sqlite3_bind_int64(upsert, 7, 0);
        sqlite3_bind_null(upsert, 8);
        sqlite3_bind_null(upsert, 9);
        check(db, sqlite3_step(upsert));
        sqlite3_finalize(upsert);
        check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
        expected = std::move(operation);
    }
    // The clock is read before the close, since closing the last connection to a WAL database can
    // checkpoint it, which is no part of a save.
    double each = std::chrono::duration<double, std::micro>(Clock::now() - started).count() / saves;
    sqlite3_close_v2(db);
    return each;
}

} // namespace

int main(int argc, char** argv) {
    int saves = argc > 1 ? std::atoi(argv[1]) : 2000;
    bool bare_only = argc > 2 && std::string(argv[2]) == "--bare";
    // atoi gives 0 for text that is no number, so such an argument ends here too, before a
    // directory is made.
    if (saves <= 0)
        return 64;
    char pattern[] = "/tmp/note-save-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 65;
    std::filesystem::path dir(pattern);
    try {
        if (bare_only) {
            std::printf("%.1f\n", bare_transactions(dir / "bare.db", saves));
            std::filesystem::remove_all(dir);
            return 0;
        }
        double channel = through_the_channel(dir / "channel", saves);
        double bare = bare_transactions(dir / "bare.db", saves);
        std::printf("native_save_queued_note round trip: %.1f us per save (%d saves)\n", channel,
                    saves);
        std::printf("bare SQLite transaction:            %.1f us per save\n", bare);
        std::printf("ratio: %.2fx (goal: within 3x)\n", channel / bare);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "note_save_bench: %s\n", error.what());
        std::filesystem::remove_all(dir);
        return 1;
    }
    std::filesystem::remove_all(dir);
    return 0;
}
