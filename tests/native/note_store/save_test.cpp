// native_save_queued_note through the command channel: the swap won writes both rows as given,
// a lost swap answers false and leaves the file as it was.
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

const Json kStoredNote = note("n1", "one", 2);
// Reads
// {"opId":"op-1","noteId":"n1","baseRevision":0,"baseBody":null,"body":"one","createdAt":1,"updatedAt":2,"deletedAt":null,"pinned":false}.
// It is pasted between single quotes in an SQL statement below, so its body and op id must not
// contain an apostrophe.
const std::string kStoredOperation = operation_for(kStoredNote, "op-1");

// The stored note n1 and its pending operation, as the page's own statements leave them.
const std::vector<std::string> kNoteWithOperation = {
    "INSERT INTO notes (id, body, created_at, updated_at, pinned) VALUES ('n1', 'one', 1, 2, 0)",
    "INSERT INTO outbox (note_id, operation_json) VALUES ('n1', '" + kStoredOperation + "')",
};
// Copies the first statement of the vector above, so it has to be defined after it. This is the
// state of a note with nothing pending.
const std::vector<std::string> kNoteAlone = {kNoteWithOperation[0]};
// A note that was deleted at 4 and purged at 5: the body is empty, the row remains, and there is
// no outbox row.
const std::vector<std::string> kTombstone = {
    "INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, purged_at) VALUES "
    "('n1', '', 1, 2, 4, 0, 5)",
};

// Leaving `expected` null omits the key, which claims that no outbox row exists. The operation is
// derived from the same note, so the two agree unless a test builds the request by hand.
Json save_request(const Json& saved, const std::string& op_id, const Json& expected = nullptr) {
    Json request = {{"note", saved}, {"operationJson", operation_for(saved, op_id)}};
    if (!expected.is_null())
        request["expectedOperationJson"] = expected;
    return request;
}

// Starts with the schema loaded and no rows; a test adds the state it needs through run() or
// through saves of its own.
class NoteStoreSaveTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session_.load().ok); }

    // A failing statement ends run() and marks the test failed, but the test itself carries on
    // after the call.
    void run(const std::vector<std::string>& statements) {
        for (const auto& statement : statements)
            ASSERT_TRUE(session_.execute(statement).ok) << statement;
    }

    // On failure the result is null, which equals none of the expected values, so the comparison
    // in the test fails too.
    Json rows(const std::string& query) {
        auto answer = session_.select(query);
        EXPECT_TRUE(answer.ok) << answer;
        return answer.ok ? answer.value() : Json();
    }

    Json outbox() { return rows("SELECT note_id, operation_json FROM outbox ORDER BY note_id"); }
    Json notes() { return rows("SELECT * FROM notes ORDER BY id"); }

    testing_support::TempDir home_;
    Session session_{home_.path()};
};

TEST_F(NoteStoreSaveTest, AFirstSaveInsertsTheOperationAndTheNoteAsGiven) {
    Json saved = note("n1", "first", 5);
    // Pinned, revision 3 and synced body "base" all differ from what a plain note carries, so a
    // column left at its default would be noticed.
    saved["pinned"] = true;
    saved["serverRevision"] = 3;
    saved["syncedBody"] = "base";
    // Stored byte for byte: white space and key order are the page's.
    std::string operation = R"({"opId":"op-1", "noteId":"n1","baseRevision":3,"baseBody":"base",)"
                            R"("body":"first","createdAt":1,"updatedAt":5,"pinned":true})";

    auto answer = session_.save({{"note", saved}, {"operationJson", operation}});

    ASSERT_TRUE(answer.is(true)) << answer;
    EXPECT_EQ(outbox(), Json::array({{{"note_id", "n1"}, {"operation_json", operation}}}));
    // The whole row is compared, so a column added to notes has to be added here as well. The true
    // sent for pinned is stored as 1, and the two times not given stay null.
    EXPECT_EQ(notes(), Json::parse(R"([{"id":"n1","body":"first","created_at":1,"updated_at":5,
        "deleted_at":null,"pinned":1,"server_revision":3,"synced_body":"base","purged_at":null}])"));
}

// Three saves form a chain: op-1 expects nothing, op-2 expects the op-1 text, op-3 expects the
// op-2 text.
TEST_F(NoteStoreSaveTest, EachSaveExpectsTheTextOfThePreviousOne) {
    Json first = note("n1", "a", 2), second = note("n1", "ab", 3), third = note("n1", "abc", 4);
    ASSERT_TRUE(session_.save(save_request(first, "op-1")).is(true));
    ASSERT_TRUE(session_.save(save_request(second, "op-2", operation_for(first, "op-1"))).is(true));
    // A caller that read the first text has lost the swap.
    EXPECT_TRUE(session_.save(save_request(third, "op-3", operation_for(first, "op-1"))).is(false));
    // The same save that was just refused wins once it names the current text, which shows that
    // the refusal left op-2 in place.
    ASSERT_TRUE(session_.save(save_request(third, "op-3", operation_for(second, "op-2"))).is(true));

    EXPECT_EQ(outbox()[0]["operation_json"], operation_for(third, "op-3"));
    EXPECT_EQ(notes()[0]["body"], "abc");
    EXPECT_EQ(notes()[0]["updated_at"], 4);
}

// The outbox text is swapped for itself. SQLite counts a matched row as changed even when the new
// value equals the old, so a swap judged by that count is won, and the note is written too.
TEST_F(NoteStoreSaveTest, TheStoredTextExpectedAndWrittenAgainCountsAsAChange) {
    run(kNoteWithOperation);
    Json same = kStoredNote;
    same["syncedBody"] = "given"; // the note is written as the caller gives it

    auto answer = session_.save({{"note", same},
                                 {"operationJson", kStoredOperation},
                                 {"expectedOperationJson", kStoredOperation}});

    ASSERT_TRUE(answer.is(true)) << answer;
    EXPECT_EQ(outbox()[0]["operation_json"], kStoredOperation);
    EXPECT_EQ(notes()[0]["synced_body"], "given");
}

// The outbox row is missing, so the save inserts it, while the note row exists and must be updated
// in place and not inserted a second time.
TEST_F(NoteStoreSaveTest, ANoteRowWithoutAnOutboxRowGetsOneAndIsUpdated) {
    run(kNoteAlone);
    Json edited = note("n1", "edited", 9);

    ASSERT_TRUE(session_.save(save_request(edited, "op-9")).is(true));

    EXPECT_EQ(outbox()[0]["operation_json"], operation_for(edited, "op-9"));
    EXPECT_EQ(notes()[0]["body"], "edited");
}

// Expecting no outbox row is correct here, so the purged note is what refuses the save. Repeating
// it four times shows that no refusal leaves an outbox row for the next attempt to meet.
TEST_F(NoteStoreSaveTest, APurgedNoteRowRefusesEveryAttemptAndGetsNoOutboxRow) {
    run(kTombstone);
    std::string before = file_bytes(session_.database_path());
    for (int attempt = 0; attempt < 4; ++attempt)
        EXPECT_TRUE(
            session_.save(save_request(note("n1", "revived", 9), "op-" + std::to_string(attempt)))
                .is(false));
    EXPECT_EQ(outbox(), Json::array());
    EXPECT_EQ(notes()[0]["purged_at"], 5);
    EXPECT_EQ(notes()[0]["updated_at"], 2);
    EXPECT_EQ(file_bytes(session_.database_path()), before);
}

// Everything that is not a won swap: the answer, and the file byte for byte as it was.
struct Refusal {
    // Shown in the failure trace, as all the cases run in one test.
    const char* name;
    // Statements run after the load and before the request; empty means a database without notes.
    std::vector<std::string> setup;
    Json request;
    const char* error;            // null: the answer false
    bool before_the_body = false; // refused by the request's decoding, not by the command
};

// Works on a copy, so kEdit and the other constants stay as they are. Calls nest: with(with(n,
// "deletedAt", 4), "purgedAt", 5) sets both keys.
Json with(Json value, const std::string& key, Json member) {
    value[key] = std::move(member);
    return value;
}

// The stored operation with noteId and opId exchanged: equal to it as JSON, different as text, and
// so not accepted as the expected value.
const std::string kReordered =
    R"({"noteId":"n1","opId":"op-1","baseRevision":0,"baseBody":null,"body":"one","createdAt":1,)"
    R"("updatedAt":2,"deletedAt":null,"pinned":false})";

// The stored note n1 taken from "one" at 2 to "two" at 3, an edit that would be accepted if the
// expected text were right.
const Json kEdit = note("n1", "two", 3);

// The cases come in three groups: five well-formed requests that lose the swap and are answered
// false, four whose note or operation is invalid and that get the error code, and two whose field
// types fail while the request is decoded. Each is meant to differ from a good save in the one
// thing its name says.
std::vector<Refusal> refusals() {
    return {
        {"no text expected while an outbox row exists", kNoteWithOperation,
         save_request(kEdit, "op-2"), nullptr},
        {"the stored operation with its keys in another order", kNoteWithOperation,
         save_request(kEdit, "op-2", kReordered), nullptr},
        {"the stored text with white space added", kNoteWithOperation,
         save_request(kEdit, "op-2", kStoredOperation + " "), nullptr},
        {"a text expected after the row was removed", kNoteAlone,
         save_request(kEdit, "op-2", kStoredOperation), nullptr},
        {"a purged note row", kTombstone, save_request(note("n1", "revived", 9), "op-2"), nullptr},
        {"a purged request note",
         {},
         {{"note", with(with(note("n1", ""), "deletedAt", 4), "purgedAt", 5)},
          {"operationJson", operation_for(with(note("n1", ""), "deletedAt", 4), "op-2")}},
         "invalid_local_note_operation"},
        {"an operation of another note",
         kNoteWithOperation,
         {{"note", kEdit},
          {"operationJson", operation_for(note("n2", "two", 3), "op-2")},
          {"expectedOperationJson", kStoredOperation}},
         "invalid_local_note_operation"},
        {"an operation whose time has a fraction",
         {},
         {{"note", kEdit},
          {"operationJson", R"({"opId":"o","noteId":"n1","body":"two","createdAt":1.0,)"
                            R"("updatedAt":3,"pinned":false})"}},
         "invalid_local_note_operation"},
        {"an empty note id",
         {},
         {{"note", note("", "x")}, {"operationJson", operation_for(note("", "x"), "op")}},
         "invalid_local_note_operation"},
        {"a time that is not an integer",
         {},
         {{"note", with(kEdit, "updatedAt", 3.5)}, {"operationJson", operation_for(kEdit, "o")}},
         nullptr,
         true},
        {"pinned as a number",
         {},
         {{"note", with(kEdit, "pinned", 0)}, {"operationJson", operation_for(kEdit, "o")}},
         nullptr,
         true},
    };
}

// A won swap would change the database or its log, and so the fingerprint; equal fingerprints show
// that a refusal wrote to neither.
TEST_F(NoteStoreSaveTest, EveryRefusalLeavesTheFileByteIdentical) {
    for (const Refusal& refusal : refusals()) {
        SCOPED_TRACE(refusal.name);
        // A folder and session of its own for each case, in place of the fixture's, so rows set up
        // for one case cannot affect the next.
        testing_support::TempDir home;
        Session session(home.path());
        ASSERT_TRUE(session.load().ok);
        for (const auto& statement : refusal.setup)
            ASSERT_TRUE(session.execute(statement).ok) << statement;
        // Taken after the setup statements, so only what the save does can make a difference.
        std::string before = file_bytes(session.database_path());

        Answer answer = session.save(refusal.request);

        // Has to be tested first: these cases have a null error as well and would otherwise be
        // taken for an answer of false. Only the start of the message is compared, as the rest
        // depends on which field failed.
        if (refusal.before_the_body)
            EXPECT_EQ(answer.payload.rfind("invalid args `request` for command "
                                           "`native_save_queued_note`: ",
                                           0),
                      0u)
                << answer;
        else if (refusal.error)
            EXPECT_TRUE(answer.is_error(refusal.error)) << answer;
        else
            EXPECT_TRUE(answer.is(false)) << answer;
        EXPECT_EQ(file_bytes(session.database_path()), before);
    }
}

} // namespace
