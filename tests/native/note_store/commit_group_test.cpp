// Commits that wait for the connection together are written in one transaction: each still wins
// or loses its own swap, sees the commits before it, and fails alone.
#include "note_fixture.h"
#include "note_store/commit_group.h"
#include "shell/plugins/sql/sql_plugin.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using note_testing::Json;
using note_testing::note;
using note_testing::operation_for;
using note_testing::PendingAnswer;
using note_testing::Session;
using requests::SyncCommitRequest;

// Saves notes that each have a pending operation, commits server results for them and checks the
// answers against what the notes and outbox tables then hold. The fixture hands a group straight
// to write_commits on a locked connection, so the test fixes its members and their order; the last
// test sends 48 commits through the command channel and leaves the grouping open. Everything is
// matched by index: note n2 has the body "body 2" and the operation op-2, and each answer stands
// at its request's position.
std::string id_of(int i) {
    return "n" + std::to_string(i);
}

// Works on a copy, so the note passed in can still serve as the expected snapshot of the same
// request.
Json accepted(const Json& stored, int revision) {
    Json written = stored;
    written["serverRevision"] = revision;
    written["syncedBody"] = stored["body"];
    return written;
}

// Sends no next operation, so a commit that wins also removes the note's outbox row.
Json commit_request(const Json& written, const Json& expected_note,
                    const std::string& expected_operation) {
    return {{"note", written},
            {"expectedNote", expected_note},
            {"expectedOperationJson", expected_operation}};
}

// Each test starts with n0 to n3 at server revision 0 and one pending operation apiece. stored_
// and operations_ grow in the same loop, so an index means the same note in both.
class NoteStoreCommitGroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so tests may index
        // the two vectors without checking their size.
        ASSERT_TRUE(session_.load().ok);
        for (int i = 0; i < kNotes; ++i) {
            Json saved = note(id_of(i), "body " + std::to_string(i));
            std::string operation = operation_for(saved, "op-" + std::to_string(i));
            ASSERT_TRUE(session_.save({{"note", saved}, {"operationJson", operation}}).is(true));
            stored_.push_back(saved);
            operations_.push_back(operation);
        }
    }

    Json rows(const std::string& query) {
        auto answer = session_.select(query);
        EXPECT_TRUE(answer.ok) << answer;
        return answer.ok ? answer.value() : Json();
    }

    // The server revision of n0 … n3, and the ids with an operation still pending.
    std::vector<int> revisions() {
        std::vector<int> found;
        // The ids sort as text, which matches number order only while they have one digit: n10
        // would come before n2.
        for (const Json& row : rows("SELECT server_revision AS r FROM notes ORDER BY id"))
            found.push_back(row["r"].get<int>());
        return found;
    }
    std::vector<std::string> pending() {
        std::vector<std::string> found;
        for (const Json& row : rows("SELECT note_id FROM outbox ORDER BY note_id"))
            found.push_back(row["note_id"].get<std::string>());
        return found;
    }

    // Bypasses the command channel so that the requests surely form one group, in the order given.
    std::vector<common::Result<bool>> write_together(const std::vector<Json>& requests) {
        std::vector<SyncCommitRequest> decoded;
        for (const Json& request : requests) {
            auto record = requests::decode<SyncCommitRequest>(request);
            EXPECT_TRUE(record.has_value());
            decoded.push_back(std::move(record.value()));
        }
        // Pointers are taken only once decoded is complete, since a push_back that reallocates
        // would leave earlier ones dangling. decoded must also outlive the call to write_commits.
        std::vector<const SyncCommitRequest*> pointers;
        for (const SyncCommitRequest& request : decoded)
            pointers.push_back(&request);
        // The connection is a local that ends with this function, before the tests read the tables
        // through session_.
        sql::Connection connection =
            sql::loaded_database(session_.handle(), note_testing::kUrl)->lock();
        return note_store::detail::write_commits(connection, pointers);
    }

    static constexpr int kNotes = 4;
    // Must stay above session_, which is built from its path and, as members are destroyed in
    // reverse order, goes away before the directory does.
    testing_support::TempDir home_;
    Session session_{home_.path()};
    std::vector<Json> stored_;
    std::vector<std::string> operations_;
};

// Folds a won swap, a lost swap and an error into one kind of text, so a whole group is compared
// at once and a mismatch shows every answer.
std::vector<std::string> answer_texts(const std::vector<common::Result<bool>>& answers) {
    std::vector<std::string> texts;
    for (const auto& answer : answers)
        texts.push_back(answer ? (answer.value() ? "true" : "false") : answer.error());
    return texts;
}

TEST_F(NoteStoreCommitGroupTest, EachCommitOfAGroupWinsOrLosesItsOwnSwap) {
    Json first = accepted(stored_[0], 1);
    Json again = accepted(stored_[0], 2);
    // Goes with the correct operation text, so the body alone makes this commit lose.
    Json stale = note(id_of(1), "not what is stored");

    // The third request names no expected operation because the first has already removed op-0. No
    // request touches n3, which shows the untouched state.
    auto answers = write_together({
        commit_request(first, stored_[0], operations_[0]),
        commit_request(accepted(stale, 1), stale, operations_[1]),
        // Sees the group's first commit of its note, written before it in the same transaction.
        {{"note", again}, {"expectedNote", first}},
        commit_request(accepted(stored_[2], 1), stored_[2], operations_[2]),
    });

    EXPECT_EQ(answer_texts(answers), (std::vector<std::string>{"true", "false", "true", "true"}));
    // n0 went from 0 to 1 to 2 within the group, while the lost swap left n1 at 0.
    EXPECT_EQ(revisions(), (std::vector<int>{2, 0, 1, 0}));
    EXPECT_EQ(pending(), (std::vector<std::string>{"n1", "n3"}));
}

TEST_F(NoteStoreCommitGroupTest, ACommitThatFailsFailsAloneAndTheOthersAreWritten) {
    // RAISE(ABORT) undoes the failing statement but keeps the transaction open. The refused note
    // sits in the middle, so a commit before it and one after it are both put to the test.
    ASSERT_TRUE(session_
                    .execute("CREATE TRIGGER refuse_n2 BEFORE UPDATE ON notes WHEN NEW.id = 'n2' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok);

    auto answers = write_together({
        commit_request(accepted(stored_[0], 1), stored_[0], operations_[0]),
        commit_request(accepted(stored_[2], 1), stored_[2], operations_[2]),
        commit_request(accepted(stored_[3], 1), stored_[3], operations_[3]),
    });

    EXPECT_EQ(answer_texts(answers),
              (std::vector<std::string>{"true", "local_note_storage_failed", "true"}));
    EXPECT_EQ(revisions(), (std::vector<int>{1, 0, 0, 1}));
    // n2 keeps its outbox row as well as its old revision, so no half of the failed commit
    // remains. n1 was in no request.
    EXPECT_EQ(pending(), (std::vector<std::string>{"n1", "n2"}));
}

// Many commits at once through the command channel, as a sync pass sends them: every answer is
// the one the commit would have had alone, however they were grouped.
TEST(NoteStoreConcurrentCommitTest, CommitsInFlightTogetherAnswerAsIfAlone) {
    testing_support::TempDir home;
    Session session(home.path());
    ASSERT_TRUE(session.load().ok);
    constexpr int kCommits = 48;
    std::vector<Json> requests;
    for (int i = 0; i < kCommits; ++i) {
        Json saved = note(id_of(i), "body " + std::to_string(i));
        std::string operation = operation_for(saved, "op-" + std::to_string(i));
        ASSERT_TRUE(session.save({{"note", saved}, {"operationJson", operation}}).is(true));
        // Every third commit expects a body that is not stored and must lose.
        Json expected = i % 3 == 0 ? note(id_of(i), "stale") : saved;
        // The operation text is correct in every request, so the losers lose by the note snapshot
        // alone.
        requests.push_back(commit_request(accepted(saved, 1), expected, operation));
    }

    // Every commit is started before the first wait; waiting inside this loop would send them one
    // at a time and nothing could be grouped.
    std::vector<PendingAnswer> pending;
    for (const Json& request : requests)
        pending.push_back(session.start(note_testing::kCommit, {{"request", request}}));
    // Of the 48 commits, 16 (0, 3, 6 and so on) must answer false and 32 true.
    for (int i = 0; i < kCommits; ++i) {
        auto answer = session.wait(pending[i]);
        EXPECT_TRUE(answer.is(i % 3 != 0)) << i << ": " << answer;
    }

    // A win sets revision 1 and removes the outbox row, a loss does neither, so each note belongs
    // in exactly one of the two lists.
    auto synced = session.select("SELECT id FROM notes WHERE server_revision = 1 ORDER BY id");
    auto waiting = session.select("SELECT note_id AS id FROM outbox ORDER BY note_id");
    ASSERT_TRUE(synced.ok && waiting.ok);
    Json expected_synced = Json::array();
    Json expected_waiting = Json::array();
    for (int i = 0; i < kCommits; ++i)
        (i % 3 == 0 ? expected_waiting : expected_synced).push_back({{"id", id_of(i)}});
    // The expected lists are built in number order but SQL returns ids in text order, n10 before
    // n2, so they are sorted by the id string before comparing.
    auto by_id = [](Json list) {
        std::sort(list.begin(), list.end(),
                  [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
        return list;
    };
    EXPECT_EQ(synced.value(), by_id(expected_synced));
    EXPECT_EQ(waiting.value(), by_id(expected_waiting));
}

} // namespace
