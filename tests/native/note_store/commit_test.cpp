// native_commit_note_sync through the command channel: it writes only over the exact snapshot
// the caller saw, and never revives or re-dates a purged note.
#include "note_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using note_testing::Answer;
using note_testing::file_bytes;
using note_testing::Json;
using note_testing::note;
using note_testing::operation_for;
using note_testing::Session;

// Sends one commit at a time to a fresh database and checks the answer together with the rows or
// file bytes it leaves. Starting rows are written with plain SQL while requests are built as JSON,
// so kStoredNote and kInsertNote must go on describing the same note. The fixture's tests follow
// commits that are written; the refusal table gives each request its own database and expects
// false for an outdated snapshot, an error for a broken rule, and an unchanged file for both. The
// constants build on one another, so their order matters.
const Json kStoredNote = note("n1", "one", 2);
// The same string goes into the outbox row and into requests as the expected text, because the two
// are compared as text.
const std::string kStoredOperation = operation_for(kStoredNote, "op-1");

// Columns not named here take the table's defaults, which match kStoredNote: server revision 0,
// and null for synced body, deletion and purge times.
const std::string kInsertNote =
    "INSERT INTO notes (id, body, created_at, updated_at, pinned) VALUES ('n1', 'one', 1, 2, 0)";
// The text is placed between single quotes without escaping, so the operation may not contain one.
const std::string kInsertOperation =
    "INSERT INTO outbox (note_id, operation_json) VALUES ('n1', '" + kStoredOperation + "')";
const std::vector<std::string> kNoteWithOperation = {kInsertNote, kInsertOperation};
const std::vector<std::string> kNoteAlone = {kInsertNote};

// Takes and returns the value by copy, so shared constants such as kStoredNote stay as they are
// and calls can be nested.
Json with(Json value, const std::string& key, Json member) {
    value[key] = std::move(member);
    return value;
}

// The note after the server accepted its operation at revision 1.
const Json kAccepted = with(with(kStoredNote, "serverRevision", 1), "syncedBody", "one");

// Meets the rules that the refusal table breaks one by one: empty body, no synced body, not
// pinned, and a deletion time. Tests vary only the purge time.
Json tombstone(int64_t purged_at = 10) {
    Json purged = note("n1", "", 2);
    purged["deletedAt"] = 9;
    purged["purgedAt"] = purged_at;
    return purged;
}

// A null argument leaves its key out of the request. A missing expectedNote claims that the note
// has no row, and a missing expectedOperationJson that nothing is pending.
Json commit_request(const Json& written, const Json& expected_note, const Json& expected_operation,
                    const Json& next_operation = nullptr) {
    Json request = {{"note", written}};
    if (!expected_note.is_null())
        request["expectedNote"] = expected_note;
    if (!expected_operation.is_null())
        request["expectedOperationJson"] = expected_operation;
    if (!next_operation.is_null())
        request["nextOperationJson"] = next_operation;
    return request;
}

class NoteStoreCommitTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session_.load().ok); }

    // A failed ASSERT returns from this helper only: the remaining statements are skipped, but the
    // calling test goes on and is marked as failed.
    void run(const std::vector<std::string>& statements) {
        for (const auto& statement : statements)
            ASSERT_TRUE(session_.execute(statement).ok) << statement;
    }

    Json rows(const std::string& query) {
        auto answer = session_.select(query);
        EXPECT_TRUE(answer.ok) << answer;
        return answer.ok ? answer.value() : Json();
    }

    Json outbox() { return rows("SELECT note_id, operation_json FROM outbox ORDER BY note_id"); }
    // Selects every column, so a column added to the table also has to be added to the full rows
    // expected below.
    Json notes() { return rows("SELECT * FROM notes ORDER BY id"); }

    // Declared before session_, which needs its path and has to be destroyed first.
    testing_support::TempDir home_;
    Session session_{home_.path()};
};

TEST_F(NoteStoreCommitTest, ANoteNewToThisDeviceIsInserted) {
    Json remote = with(with(note("n1", "remote", 8), "serverRevision", 5), "syncedBody", "remote");

    // Both expectations are absent, so the swap holds only if there is neither a note row nor an
    // outbox row for n1.
    ASSERT_TRUE(session_.commit(commit_request(remote, nullptr, nullptr)).is(true));

    // Rows come back with column names and pinned as 0, unlike the request's keys and boolean.
    // Listing the whole row also shows that the deletion and purge times stay null.
    EXPECT_EQ(notes(), Json::parse(R"([{"id":"n1","body":"remote","created_at":1,"updated_at":8,
        "deleted_at":null,"pinned":0,"server_revision":5,"synced_body":"remote","purged_at":null}])"));
    EXPECT_EQ(outbox(), Json::array());
}

TEST_F(NoteStoreCommitTest, AnAcceptedOperationIsRecordedAndLeavesNothingPending) {
    run(kNoteWithOperation);

    // The request carries no next operation, which is what empties the outbox once the swap is
    // won.
    ASSERT_TRUE(session_.commit(commit_request(kAccepted, kStoredNote, kStoredOperation)).is(true));

    EXPECT_EQ(notes()[0]["server_revision"], 1);
    EXPECT_EQ(notes()[0]["synced_body"], "one");
    EXPECT_EQ(outbox(), Json::array());
}

TEST_F(NoteStoreCommitTest, TheNextOperationIsLeftPendingAsItsExactText) {
    run(kNoteWithOperation);
    // The case of an edit merged with a newer server state: the note takes the merged body and
    // revision 4, with "r" as the synced body.
    Json rebased = with(with(note("n1", "one+remote", 3), "serverRevision", 4), "syncedBody", "r");
    // Built from the rebased note, since a next operation has to describe the note being written
    // and not the one expected.
    std::string next = operation_for(rebased, "op-2", 4, "r");

    ASSERT_TRUE(
        session_.commit(commit_request(rebased, kStoredNote, kStoredOperation, next)).is(true));

    EXPECT_EQ(outbox(), Json::array({{{"note_id", "n1"}, {"operation_json", next}}}));
    EXPECT_EQ(notes()[0]["body"], "one+remote");
}

TEST_F(NoteStoreCommitTest, APurgeWritesTheTombstoneAndDropsThePendingOperationTogether) {
    run(kNoteWithOperation);

    ASSERT_TRUE(
        session_.commit(commit_request(tombstone(), kStoredNote, kStoredOperation)).is(true));

    // The note is written just as the tombstone states it: updated_at stays 2 and the revision 0,
    // and the purge time appears only in purged_at.
    EXPECT_EQ(notes(), Json::parse(R"([{"id":"n1","body":"","created_at":1,"updated_at":2,
        "deleted_at":9,"pinned":0,"server_revision":0,"synced_body":null,"purged_at":10}])"));
    EXPECT_EQ(outbox(), Json::array());
}

// With no text expected, a missing outbox row is a match, and deleting nothing must not count as a
// lost swap. The refusal table has the opposite case, where a text is expected but no row exists,
// and answers false.
TEST_F(NoteStoreCommitTest, ADeleteThatFindsNoOutboxRowStillCommits) {
    run(kNoteAlone);
    ASSERT_TRUE(session_.commit(commit_request(kAccepted, kStoredNote, nullptr)).is(true));
    EXPECT_EQ(notes()[0]["server_revision"], 1);
}

// Everything that is not a won swap: the answer, and the file byte for byte as it was.
struct Refusal {
    const char* name;
    // Run in order on a new database; an empty list leaves it without notes.
    std::vector<std::string> setup;
    Json request;
    const char* error; // null: the answer false
};

// In the tombstone and purge rows the expected snapshot is correct, so the swap would be won if
// the rule did not stop it. Where a request breaks a rule and its snapshot is outdated too, as
// with an expected text that is not JSON, the error comes before the answer false. Null and the
// empty text count as different synced bodies in both directions.
std::vector<Refusal> refusals() {
    const char* invalid = "invalid_local_note_operation";
    // Matches tombstone() value for value, so requests that expect tombstone() meet the row they
    // describe.
    const std::string tombstone_row =
        "INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, purged_at) "
        "VALUES ('n1', '', 1, 2, 9, 0, 10)";
    // Has the values of the stored operation with noteId ahead of opId. Comparing parsed JSON
    // would accept it; comparing text does not.
    const std::string reordered =
        R"({"noteId":"n1","opId":"op-1","baseRevision":0,"baseBody":null,"body":"one",)"
        R"("createdAt":1,"updatedAt":2,"deletedAt":null,"pinned":false})";
    return {
        // The snapshot no longer holds.
        {"no note expected while its row exists", kNoteAlone,
         commit_request(kAccepted, nullptr, nullptr), nullptr},
        {"syncedBody null expected, the empty text stored",
         {"INSERT INTO notes (id, body, created_at, updated_at, pinned, synced_body) VALUES "
          "('n1', 'one', 1, 2, 0, '')"},
         commit_request(kAccepted, kStoredNote, nullptr),
         nullptr},
        {"the empty syncedBody expected, null stored", kNoteAlone,
         commit_request(kAccepted, with(kStoredNote, "syncedBody", ""), nullptr), nullptr},
        {"deletedAt null expected, a time stored",
         {"INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned) VALUES "
          "('n1', 'one', 1, 2, 7, 0)"},
         commit_request(kAccepted, kStoredNote, nullptr),
         nullptr},
        {"another body expected", kNoteAlone,
         commit_request(kAccepted, with(kStoredNote, "body", "older"), nullptr), nullptr},
        {"another server revision expected", kNoteAlone,
         commit_request(kAccepted, with(kStoredNote, "serverRevision", 1), nullptr), nullptr},
        {"pinned expected, not stored", kNoteAlone,
         commit_request(kAccepted, with(kStoredNote, "pinned", true), nullptr), nullptr},
        {"no text expected while an outbox row exists", kNoteWithOperation,
         commit_request(kAccepted, kStoredNote, nullptr), nullptr},
        {"a text expected while the row holds another", kNoteWithOperation,
         commit_request(kAccepted, kStoredNote, operation_for(kStoredNote, "op-0")), nullptr},
        {"a text expected while there is no row", kNoteAlone,
         commit_request(kAccepted, kStoredNote, kStoredOperation), nullptr},
        {"the stored operation with its keys in another order", kNoteWithOperation,
         commit_request(kAccepted, kStoredNote, reordered), nullptr},
        {"a purged row taken for a new note",
         {tombstone_row},
         commit_request(kAccepted, nullptr, nullptr),
         nullptr},
        // The request breaks a rule.
        {"a tombstone with a next operation", kNoteWithOperation,
         commit_request(tombstone(), kStoredNote, kStoredOperation,
                        operation_for(note("n1", "", 2), "op-2")),
         invalid},
        {"a tombstone with a body", kNoteWithOperation,
         commit_request(with(tombstone(), "body", "x"), kStoredNote, kStoredOperation), invalid},
        {"a tombstone with a synced body", kNoteWithOperation,
         commit_request(with(tombstone(), "syncedBody", "x"), kStoredNote, kStoredOperation),
         invalid},
        {"a pinned tombstone", kNoteWithOperation,
         commit_request(with(tombstone(), "pinned", true), kStoredNote, kStoredOperation), invalid},
        {"a tombstone outside the trash", kNoteWithOperation,
         commit_request(with(tombstone(), "deletedAt", nullptr), kStoredNote, kStoredOperation),
         invalid},
        {"a purge undone",
         {tombstone_row},
         commit_request(kAccepted, tombstone(), nullptr),
         invalid},
        {"a purge re-dated",
         {tombstone_row},
         commit_request(tombstone(11), tombstone(10), nullptr),
         invalid},
        {"ids that differ", kNoteAlone,
         commit_request(with(kAccepted, "id", "n2"), kStoredNote, nullptr), invalid},
        {"an empty id", {}, commit_request(note("", "x"), nullptr, nullptr), invalid},
        {"an expected text that is not JSON", kNoteWithOperation,
         commit_request(kAccepted, kStoredNote, "{\"noteId\":\"n1\""), invalid},
        {"an expected text of another note", kNoteWithOperation,
         commit_request(kAccepted, kStoredNote, operation_for(note("n2", "one", 2), "op-1")),
         invalid},
        {"an expected text whose noteId is no string", kNoteWithOperation,
         commit_request(kAccepted, kStoredNote, R"({"noteId":1})"), invalid},
        {"a next operation of the expected note, not of the written one", kNoteWithOperation,
         commit_request(note("n1", "merged", 3), kStoredNote, kStoredOperation,
                        operation_for(kStoredNote, "op-2")),
         invalid},
    };
}

TEST(NoteStoreCommitRefusalTest, EveryRefusalLeavesTheFileByteIdentical) {
    for (const Refusal& refusal : refusals()) {
        SCOPED_TRACE(refusal.name);
        // Created anew for each row, so no refusal starts from what an earlier one left behind.
        testing_support::TempDir home;
        Session session(home.path());
        ASSERT_TRUE(session.load().ok);
        for (const auto& statement : refusal.setup)
            ASSERT_TRUE(session.execute(statement).ok) << statement;
        // Read after the setup and before the commit, so that any difference comes from the
        // commit. Bytes can also reveal a write that leaves the rows looking the same.
        std::string before = file_bytes(session.database_path());

        Answer answer = session.commit(refusal.request);

        // A lost swap is a successful answer whose value is false, while a broken rule is an
        // error, so the two need separate checks.
        if (refusal.error)
            EXPECT_TRUE(answer.is_error(refusal.error)) << answer;
        else
            EXPECT_TRUE(answer.is(false)) << answer;
        EXPECT_EQ(file_bytes(session.database_path()), before);
    }
}

TEST_F(NoteStoreCommitTest, ARepeatedTombstoneCommitKeepsItsFirstPurgeTime) {
    run(kNoteWithOperation);
    // This commit also removes the pending operation, which is why the two after it expect none.
    ASSERT_TRUE(
        session_.commit(commit_request(tombstone(10), kStoredNote, kStoredOperation)).is(true));
    // The same purge arriving again is harmless; a later one may not move the fence.
    EXPECT_TRUE(session_.commit(commit_request(tombstone(10), tombstone(10), nullptr)).is(true));
    // The expected snapshot is correct here, so what is refused is moving the purge time from 10
    // to 12 and not an outdated view of the note.
    EXPECT_TRUE(session_.commit(commit_request(tombstone(12), tombstone(10), nullptr))
                    .is_error("invalid_local_note_operation"));
    EXPECT_EQ(notes()[0]["purged_at"], 10);
}

} // namespace
