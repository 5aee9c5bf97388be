#include "lib/migrations.h"
#include "note_store/commit_group.h"
#include "note_store/note_store.h"
#include "note_store/operation_json.h"
#include "shell/plugins/sql/database.h"
#include "shell/plugins/sql/sql_plugin.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace note_store {
namespace {

using nlohmann::json;
using requests::Note;

// The save. Its outbox statement comes first, so the transaction takes the write lock at once
// and the note is only written once the swap has been won; the purge fence is the note
// statement's own WHERE, so the note row is never read first.
constexpr std::string_view kSaveOutboxUpdate =
    "UPDATE outbox SET operation_json = ? WHERE note_id = ? AND operation_json = ?";
constexpr std::string_view kSaveOutboxInsert =
    "INSERT INTO outbox (note_id, operation_json) VALUES (?, ?) ON CONFLICT(note_id) DO NOTHING";
constexpr std::string_view kSaveNote =
    "INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision, "
    "synced_body, purged_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "         ON CONFLICT(id) DO UPDATE SET body = excluded.body, created_at = "
    "excluded.created_at,\n"
    "           updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, pinned = "
    "excluded.pinned,\n"
    "           server_revision = excluded.server_revision, synced_body = excluded.synced_body,\n"
    "           purged_at = excluded.purged_at WHERE notes.purged_at IS NULL";

// The commit. Its note statement proves the whole snapshot, the note row and the outbox row,
// before the outbox row is touched. Nullable columns compare with IS, so NULL matches only NULL.
constexpr std::string_view kCommitInsertNote =
    "INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision, "
    "synced_body, purged_at)\n"
    "             SELECT ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM notes WHERE "
    "id=?)\n"
    "             AND ((? IS NULL AND NOT EXISTS (SELECT 1 FROM outbox WHERE note_id=?))\n"
    "               OR EXISTS (SELECT 1 FROM outbox WHERE note_id=? AND operation_json=?))\n"
    "             ON CONFLICT(id) DO NOTHING";
constexpr std::string_view kCommitUpdateNote =
    "UPDATE notes SET body=?, created_at=?, updated_at=?, deleted_at=?, pinned=?, "
    "server_revision=?, synced_body=?, purged_at=?\n"
    "             WHERE id=? AND body=? AND created_at=? AND updated_at=? AND deleted_at IS ? AND "
    "pinned=? AND server_revision=? AND synced_body IS ? AND purged_at IS ?\n"
    "             AND ((? IS NULL AND NOT EXISTS (SELECT 1 FROM outbox WHERE note_id=?))\n"
    "               OR EXISTS (SELECT 1 FROM outbox WHERE note_id=? AND operation_json=?))";
constexpr std::string_view kCommitPutOperation =
    "INSERT INTO outbox (note_id, operation_json) VALUES (?, ?) ON CONFLICT(note_id) DO UPDATE "
    "SET operation_json=excluded.operation_json";
constexpr std::string_view kCommitDropOperation = "DELETE FROM outbox WHERE note_id=?";

common::Error invalid() {
    return common::make_error(kInvalidOperation);
}

// The database's own text stays out of the answer: the codes are whole strings.
template <typename T> common::Result<T> or_storage_failed(common::Result<T>&& result) {
    if (!result.has_value())
        return common::make_error(kStorageFailed);
    return std::move(result);
}

json optional_value(const std::optional<int64_t>& value) {
    return value ? json(*value) : json(nullptr);
}

json optional_value(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

// The eight columns after id, in table order.
void append_columns(json& values, const Note& note) {
    values.push_back(note.body);
    values.push_back(note.created_at);
    values.push_back(note.updated_at);
    values.push_back(optional_value(note.deleted_at));
    values.push_back(note.pinned ? 1 : 0);
    values.push_back(note.server_revision);
    values.push_back(optional_value(note.synced_body));
    values.push_back(optional_value(note.purged_at));
}

// The outbox guard's four values, shared by both forms of the commit's note statement.
void append_outbox_guard(json& values, const std::string& note_id,
                         const std::optional<std::string>& expected_operation_json) {
    values.push_back(optional_value(expected_operation_json));
    values.push_back(note_id);
    values.push_back(note_id);
    values.push_back(optional_value(expected_operation_json));
}

// A lost swap rolls back here rather than in the Transaction's destructor, which cannot report
// a failure: after a failed rollback nothing may be said to be unwritten.
common::Result<bool> end_lost_swap(sql::Connection& connection) {
    TRY(or_storage_failed(connection.execute_script("ROLLBACK")));
    return false;
}

common::Result<bool> end_won_swap(sql::Transaction& transaction) {
    TRY(or_storage_failed(transaction.commit()));
    return true;
}

common::Result<void> check_commit(const requests::SyncCommitRequest& request) {
    const Note& note = request.note;
    if (note.purged_at) {
        bool tombstone = note.body.empty() && (!note.synced_body || note.synced_body->empty()) &&
                         note.deleted_at && !note.pinned && !request.next_operation_json;
        if (!tombstone)
            return invalid();
    }
    if (request.expected_note) {
        const Note& expected = *request.expected_note;
        // A purge is never undone or re-dated.
        if (expected.purged_at && note.purged_at != expected.purged_at)
            return invalid();
        if (note.id.empty() || note.id != expected.id)
            return invalid();
    } else if (note.id.empty()) {
        return invalid();
    }
    if (request.expected_operation_json) {
        json expected = detail::parse_operation(*request.expected_operation_json);
        if (expected.is_discarded() ||
            !detail::is_string_equal(detail::member(expected, "noteId"), note.id))
            return invalid();
    }
    if (request.next_operation_json)
        TRY(check_note_operation(note, *request.next_operation_json));
    return {};
}

// The commit's statements inside an open transaction: false, with nothing written, when the
// swap is lost.
common::Result<bool> write_commit(sql::Connection& connection,
                                  const requests::SyncCommitRequest& request) {
    const Note& note = request.note;
    json note_values = json::array();
    std::string_view note_statement;
    if (request.expected_note) {
        note_statement = kCommitUpdateNote;
        append_columns(note_values, note);
        note_values.push_back(note.id);
        append_columns(note_values, *request.expected_note);
    } else {
        note_statement = kCommitInsertNote;
        note_values.push_back(note.id);
        append_columns(note_values, note);
        note_values.push_back(note.id);
    }
    append_outbox_guard(note_values, note.id, request.expected_operation_json);
    TRY_ASSIGN(sql::ExecuteResult written,
               or_storage_failed(connection.execute(note_statement, note_values)));
    if (written.rows_affected == 0)
        return false;

    const auto& next = request.next_operation_json;
    TRY(or_storage_failed(
        next ? connection.execute(kCommitPutOperation, json::array({note.id, *next}))
             : connection.execute(kCommitDropOperation, json::array({note.id}))));
    return true;
}

common::Result<bool> write_alone(sql::Connection& connection,
                                 const requests::SyncCommitRequest& request) {
    TRY_ASSIGN(sql::Transaction transaction,
               or_storage_failed(sql::Transaction::begin(connection)));
    TRY_ASSIGN(bool won, write_commit(connection, request));
    return won ? end_won_swap(transaction) : end_lost_swap(connection);
}

// Commits waiting to be written to their database. While no commit writes to that database, the
// first to look leads: it takes every commit then waiting for it, writes them in one transaction
// (detail::write_commits) and hands out the answers. The others wait for their answer on the
// queue, not on the connection, so the next leader finds the connection free at once instead of
// behind every answered commit of the last group.
struct WaitingCommit {
    const sql::Database* database;
    const requests::SyncCommitRequest* request;
    std::optional<common::Result<bool>> answer;
};

struct CommitQueue {
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<WaitingCommit*> waiting;
    std::vector<const sql::Database*> writing; // databases a leader is writing to
};

CommitQueue& commit_queue() {
    static CommitQueue queue;
    return queue;
}

bool is_writing(const CommitQueue& queue, const sql::Database* database) {
    return std::find(queue.writing.begin(), queue.writing.end(), database) != queue.writing.end();
}

// Ends a lead: the answers go to their commits, and the next commit of the database may lead.
void hand_out(CommitQueue& queue, const std::vector<WaitingCommit*>& group,
              std::vector<common::Result<bool>> answers) {
    {
        std::lock_guard lock(queue.mutex);
        for (size_t i = 0; i < group.size(); ++i)
            group[i]->answer = std::move(answers[i]);
        std::erase(queue.writing, group.front()->database);
    }
    queue.answered.notify_all();
}
} // namespace

common::Result<bool> save_queued_note(shell::AppHandle& app, const requests::SaveRequest& request) {
    auto database = sql::loaded_database(app, lib::kClientDatabaseUrl);
    if (!database)
        return common::make_error(kDatabaseNotLoaded);
    const Note& note = request.note;
    TRY(check_note_operation(note, request.operation_json));

    sql::Connection connection = database->lock();
    TRY_ASSIGN(sql::Transaction transaction,
               or_storage_failed(sql::Transaction::begin(connection)));

    const auto& expected = request.expected_operation_json;
    json outbox_values = expected ? json::array({request.operation_json, note.id, *expected})
                                  : json::array({note.id, request.operation_json});
    TRY_ASSIGN(sql::ExecuteResult outbox,
               or_storage_failed(connection.execute(
                   expected ? kSaveOutboxUpdate : kSaveOutboxInsert, outbox_values)));
    if (outbox.rows_affected == 0)
        return end_lost_swap(connection);

    json note_values = json::array({note.id});
    append_columns(note_values, note);
    TRY_ASSIGN(sql::ExecuteResult written,
               or_storage_failed(connection.execute(kSaveNote, note_values)));
    if (written.rows_affected != 1)
        return end_lost_swap(connection);
    return end_won_swap(transaction);
}

common::Result<bool> commit_note_sync(shell::AppHandle& app,
                                      const requests::SyncCommitRequest& request) {
    auto database = sql::loaded_database(app, lib::kClientDatabaseUrl);
    if (!database)
        return common::make_error(kDatabaseNotLoaded);
    TRY(check_commit(request));

    CommitQueue& queue = commit_queue();
    WaitingCommit self{database.get(), &request, std::nullopt};
    std::vector<WaitingCommit*> group;
    {
        std::unique_lock lock(queue.mutex);
        queue.waiting.push_back(&self);
        queue.answered.wait(lock,
                            [&] { return self.answer || !is_writing(queue, database.get()); });
        // Written meanwhile by the commit that led.
        if (self.answer)
            return std::move(*self.answer);
        auto others = std::stable_partition(
            queue.waiting.begin(), queue.waiting.end(),
            [&](const WaitingCommit* waiting) { return waiting->database != database.get(); });
        group.assign(others, queue.waiting.end());
        queue.waiting.erase(others, queue.waiting.end());
        queue.writing.push_back(database.get());
    }
    std::vector<const requests::SyncCommitRequest*> requests;
    for (const WaitingCommit* waiting : group)
        requests.push_back(waiting->request);
    try {
        // The connection goes back before the answers, so the next leader finds it free.
        auto answers = [&] {
            sql::Connection connection = database->lock();
            return detail::write_commits(connection, requests);
        }();
        hand_out(queue, group, std::move(answers));
    } catch (...) {
        // The others wait for their answer and must not find it missing.
        hand_out(
            queue, group,
            std::vector<common::Result<bool>>(group.size(), common::make_error(kStorageFailed)));
        throw;
    }
    return std::move(*self.answer);
}

namespace detail {

std::vector<common::Result<bool>>
write_commits(sql::Connection& connection,
              std::span<const requests::SyncCommitRequest* const> requests) {
    std::vector<common::Result<bool>> answers;
    answers.reserve(requests.size());
    if (requests.size() > 1) {
        auto together = [&]() -> common::Result<void> {
            TRY_ASSIGN(sql::Transaction transaction,
                       or_storage_failed(sql::Transaction::begin(connection)));
            for (const requests::SyncCommitRequest* request : requests) {
                // A lost swap has written nothing, so it needs no savepoint of its own: the
                // note statement proves the snapshot before anything is written.
                TRY_ASSIGN(bool won, write_commit(connection, *request));
                answers.push_back(won);
            }
            return or_storage_failed(transaction.commit());
        }();
        if (together)
            return answers;
        answers.clear();
        // After a rollback that failed too, nothing may be said to be unwritten.
        if (connection.in_transaction()) {
            answers.assign(requests.size(), common::make_error(kStorageFailed));
            return answers;
        }
    }
    for (const requests::SyncCommitRequest* request : requests)
        answers.push_back(write_alone(connection, *request));
    return answers;
}

} // namespace detail

} // namespace note_store
