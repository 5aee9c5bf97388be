// The note commands under faults and contention: before the page's load, a statement that fails
// half-way, another process holding the write lock, and callers racing for the same row.
#include "note_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using note_testing::file_bytes;
using note_testing::Json;
using note_testing::note;
using note_testing::operation_for;
using note_testing::PendingAnswer;
using note_testing::RawDatabase;
using note_testing::Session;
using Clock = std::chrono::steady_clock;

// Must stay above kStoredOperation, which is built from it: constants of one file are initialised
// in order of definition, so the other way round would read a Json that does not exist yet.
const Json kStoredNote = note("n1", "one", 2);
const std::string kStoredOperation = operation_for(kStoredNote, "op-1");

// With `expected` null the key is left out of the request altogether, which is how a first save
// says that it has seen no outbox row. With a text it becomes a swap: the save wins only while the
// outbox still holds exactly that text.
Json save_request(const Json& saved, const std::string& op_id, const Json& expected = nullptr) {
    Json request = {{"note", saved}, {"operationJson", operation_for(saved, op_id)}};
    if (!expected.is_null())
        request["expectedOperationJson"] = expected;
    return request;
}

// The requests carry an empty id, a purgedAt, text that is not JSON and an array in place of an
// operation. Getting the not-loaded error for all three shows that this check comes before the
// contents are judged.
TEST(NoteStoreBeforeLoadTest, EveryCommandAnswersNotLoadedBeforeLookingAtTheRequest) {
    testing_support::TempDir home;
    Session session(home.path());
    Json broken_note = note("", "x");
    broken_note["purgedAt"] = 1;

    EXPECT_TRUE(session.save({{"note", broken_note}, {"operationJson", "not json"}})
                    .is_error("local_note_database_not_loaded"));
    EXPECT_TRUE(session.commit({{"note", broken_note}, {"nextOperationJson", "[]"}})
                    .is_error("local_note_database_not_loaded"));
    EXPECT_TRUE(session
                    .import({{"sessionId", ""},
                             {"serverUrl", "http://x"},
                             {"serverToken", ""},
                             {"vaultKey", ""}})
                    .is_error("local_note_database_not_loaded"));

    // The same session loads and saves normally afterwards, so the earlier refusals leave nothing
    // behind in it.
    ASSERT_TRUE(session.load().ok);
    EXPECT_TRUE(session.save(save_request(kStoredNote, "op-1")).is(true));
}

class NoteStoreFaultTest : public ::testing::Test {
protected:
    // Each test starts with n1 at body "one", updatedAt 2, server revision 0, and the op-1 text in
    // the outbox. A failed ASSERT here keeps the test body from running on a half-prepared
    // database.
    void SetUp() override {
        ASSERT_TRUE(session_.load().ok);
        ASSERT_TRUE(session_.save(save_request(kStoredNote, "op-1")).is(true));
    }

    // A failed query is recorded and gives a null Json. Indexing that with [0]["column"] yields
    // null again instead of crashing, so the caller's comparison fails as well and the test goes
    // on.
    Json value(const std::string& query) {
        auto answer = session_.select(query);
        EXPECT_TRUE(answer.ok) << answer;
        return answer.ok ? answer.value() : Json();
    }

    testing_support::TempDir home_;
    // Declared after home_ because it is built from that path, and because members are destroyed
    // in reverse: the session closes before its folder goes.
    Session session_{home_.path()};
};

// RAISE(ABORT) undoes just the statement that fired the trigger. The outbox change made before it
// disappears only if the command rolls its whole transaction back, which is what the op-1 text at
// the end shows.
TEST_F(NoteStoreFaultTest, ANoteStatementFailingAfterTheOutboxStatementUndoesBoth) {
    ASSERT_TRUE(session_
                    .execute("CREATE TRIGGER refuse_note BEFORE UPDATE ON notes BEGIN SELECT "
                             "RAISE(ABORT, 'refused'); END")
                    .ok);
    // Taken after the trigger is created, since creating it writes to the file too.
    std::string before = file_bytes(session_.database_path());

    // The expected text is the stored one, so this swap would win; the trigger is all that can
    // make it fail.
    auto answer = session_.save(save_request(note("n1", "two", 3), "op-2", kStoredOperation));

    EXPECT_TRUE(answer.is_error("local_note_storage_failed")) << answer;
    EXPECT_EQ(value("SELECT operation_json FROM outbox")[0]["operation_json"], kStoredOperation);
    EXPECT_EQ(file_bytes(session_.database_path()), before);
}

// The trigger is on INSERT here, because n2 has no row yet. The n1 row went in during SetUp,
// before the trigger existed.
TEST_F(NoteStoreFaultTest, AFailedInsertOfANewNoteLeavesNoOutboxRow) {
    ASSERT_TRUE(session_
                    .execute("CREATE TRIGGER refuse_note BEFORE INSERT ON notes BEGIN SELECT "
                             "RAISE(ABORT, 'refused'); END")
                    .ok);

    auto answer = session_.save(save_request(note("n2", "new"), "op-2"));

    EXPECT_TRUE(answer.is_error("local_note_storage_failed")) << answer;
    // count(*) returns a row even when nothing matches, so this compares with a real 0 and not
    // with the null of an empty result.
    EXPECT_EQ(value("SELECT count(*) AS n FROM outbox WHERE note_id = 'n2'")[0]["n"], 0);
}

// The order is the reverse of a save: the note is updated first and the outbox row dropped second.
// A revision of 1 left in notes would mean that the first half had been kept.
TEST_F(NoteStoreFaultTest, AnOutboxStatementFailingAfterTheCommitsNoteStatementUndoesBoth) {
    ASSERT_TRUE(session_
                    .execute("CREATE TRIGGER refuse_drop BEFORE DELETE ON outbox BEGIN SELECT "
                             "RAISE(ABORT, 'refused'); END")
                    .ok);
    Json accepted = kStoredNote;
    accepted["serverRevision"] = 1;
    std::string before = file_bytes(session_.database_path());

    // Without a nextOperationJson the commit has to delete the outbox row, and that DELETE is what
    // the trigger refuses.
    auto answer = session_.commit({{"note", accepted},
                                   {"expectedNote", kStoredNote},
                                   {"expectedOperationJson", kStoredOperation}});

    EXPECT_TRUE(answer.is_error("local_note_storage_failed")) << answer;
    EXPECT_EQ(value("SELECT server_revision FROM notes")[0]["server_revision"], 0);
    EXPECT_EQ(file_bytes(session_.database_path()), before);
}

// The plugin's connection waits up to its busy timeout (5 s) for another process's write lock:
// a lock released in time is waited for, one held longer fails the command cleanly.
TEST_F(NoteStoreFaultTest, AnotherProcessesWriteLockIsWaitedForThenGivesUpCleanly) {
    // SQLite grants the write lock per connection, so a second connection in this process blocks
    // the plugin just as another process would.
    RawDatabase other(session_.database_path());
    Json edit = note("n1", "two", 3);

    // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until its first write.
    other.exec("BEGIN IMMEDIATE");
    auto started = Clock::now();
    // Started without waiting: session_.save() would block this thread, and the COMMIT that frees
    // the lock would not be reached in time.
    PendingAnswer pending = session_.start(
        note_testing::kSave, {{"request", save_request(edit, "op-2", kStoredOperation)}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
    auto waited = session_.wait(pending);
    EXPECT_TRUE(waited.is(true)) << waited;
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));

    other.exec("BEGIN IMMEDIATE");
    other.exec("INSERT INTO meta (key, value_json) VALUES ('other', '1')");
    // Taken after the other connection's uncommitted insert, so whatever that put in the files is
    // already counted and a difference could come only from the plugin.
    std::string before = file_bytes(session_.database_path());
    started = Clock::now();
    // It expects the op-2 text that the save above has just stored, so the swap itself is good and
    // the lock is the one obstacle. Blocking is fine here, as the lock is meant to outlast the
    // call.
    auto given_up =
        session_.save(save_request(note("n1", "three", 4), "op-3", operation_for(edit, "op-2")));
    auto elapsed = Clock::now() - started;
    other.exec("ROLLBACK");

    EXPECT_TRUE(given_up.is_error("local_note_storage_failed")) << given_up;
    // The bounds sit around the 5 s timeout: under 4.5 s the command would have given up early,
    // and a second full wait would reach 10 s.
    EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_EQ(file_bytes(session_.database_path()), before);
    EXPECT_EQ(value("SELECT body FROM notes")[0]["body"], "two");
}

// Each round starts two saves before waiting for either, both expecting the text the last winner
// stored. Round 0 expects op-1; if left wins it, both saves of round 1 must name the left-0 text.
TEST_F(NoteStoreFaultTest, TwoSavesRacingWithTheSameExpectedTextExactlyOneWins) {
    std::string expected = kStoredOperation;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        // Both sides carry the same updatedAt, 10 in round 0 up to 34 in round 24, so only body
        // and op id tell the winner from the loser.
        Json left = note("n1", "left " + std::to_string(round), 10 + round);
        Json right = note("n1", "right " + std::to_string(round), 10 + round);
        std::string left_op = operation_for(left, "left-" + std::to_string(round));
        std::string right_op = operation_for(right, "right-" + std::to_string(round));
        auto a = session_.start(
            note_testing::kSave,
            {{"request",
              {{"note", left}, {"operationJson", left_op}, {"expectedOperationJson", expected}}}});
        auto b = session_.start(note_testing::kSave, {{"request",
                                                       {{"note", right},
                                                        {"operationJson", right_op},
                                                        {"expectedOperationJson", expected}}}});
        auto left_answer = session_.wait(a);
        auto right_answer = session_.wait(b);
        // The loser has to be answered false, not with an error. Both checks are fatal because the
        // next round's expected text depends on a single winner.
        ASSERT_TRUE(left_answer.ok && right_answer.ok) << left_answer << " " << right_answer;
        ASSERT_NE(left_answer.is(true), right_answer.is(true))
            << left_answer << " " << right_answer;

        bool left_won = left_answer.is(true);
        expected = left_won ? left_op : right_op;
        // The join reads both tables together, so an outbox row from one side beside a body from
        // the other would show.
        auto row = value("SELECT body, operation_json FROM notes JOIN outbox ON note_id = id")[0];
        EXPECT_EQ(row["operation_json"], expected);
        EXPECT_EQ(row["body"], (left_won ? left : right)["body"]);
    }
}

TEST_F(NoteStoreFaultTest, ASaveAndACommitOfOneNoteExcludeEachOtherThroughTheOutboxRow) {
    // The commit's snapshot is taken, then a save lands before the commit.
    Json edit = note("n1", "typed", 3);
    // This replaces op-1 by op-2, so the commit below, which still names op-1, is out of date.
    ASSERT_TRUE(session_.save(save_request(edit, "op-2", kStoredOperation)).is(true));
    Json accepted = kStoredNote;
    accepted["serverRevision"] = 1;
    EXPECT_TRUE(session_
                    .commit({{"note", accepted},
                             {"expectedNote", kStoredNote},
                             {"expectedOperationJson", kStoredOperation}})
                    .is(false));

    // A commit that removes the row makes the save that expected it lose.
    Json accepted_edit = edit;
    accepted_edit["serverRevision"] = 2;
    ASSERT_TRUE(session_
                    .commit({{"note", accepted_edit},
                             {"expectedNote", edit},
                             {"expectedOperationJson", operation_for(edit, "op-2")}})
                    .is(true));
    // The outbox row is gone, so the op-2 text matches nothing. The save must answer false and not
    // insert a fresh row as a first save would.
    EXPECT_TRUE(
        session_
            .save(save_request(note("n1", "typed more", 4), "op-3", operation_for(edit, "op-2")))
            .is(false));
    EXPECT_EQ(value("SELECT body, server_revision FROM notes")[0],
              Json({{"body", "typed"}, {"server_revision", 2}}));
}

} // namespace
