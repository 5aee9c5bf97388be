// Whether an operation text describes a note: the rule both commands apply to the operation they
// leave pending.
#include "note_store/note_store.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// Pairs a note with an operation text, passes both to note_store::check_note_operation and
// compares whether a value comes back with the verdict in the table. Small builders derive the
// notes from one live note, so a text differs from its note in a known way. The parameterised test
// runs once for each row of kCases, and a last test changes the note instead of the text. No
// database is involved.
requests::Note live_note() {
    requests::Note note;
    note.id = "n1";
    note.body = "caf\xC3\xA9";
    note.created_at = 1700000000000;
    note.updated_at = 1700000000500;
    note.pinned = true;
    // The row with baseRevision -4 and baseBody [1] is still accepted, so an operation need not
    // agree with this revision or with synced_body.
    note.server_revision = 7;
    note.synced_body = "old";
    return note;
}

requests::Note trashed_note() {
    requests::Note note = live_note();
    note.deleted_at = 1700000000900;
    // The live note is pinned, so without this line the accepted trashed row, whose text says
    // pinned false, would not match.
    note.pinned = false;
    return note;
}

// Must end in the closing brace of the object, because with_nested_key cuts off the last character
// to add a key.
constexpr const char* kDescribesLive =
    R"({"opId":"op","noteId":"n1","baseRevision":7,"baseBody":"old","body":"café",)"
    R"("createdAt":1700000000000,"updatedAt":1700000000500,"deletedAt":null,"pinned":true})";

// The page's own text with one more key whose value is `arrays` nested arrays.
std::string with_nested_key(std::size_t arrays) {
    std::string text = kDescribesLive;
    text.pop_back();
    // The outer object counts as one level: 255 arrays nest the text 256 deep and 99999 nest it
    // 100,000 deep. With 2 arrays the text ends in "more":[[]]}.
    return text + R"(,"more":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

// The name labels failures and also becomes the test's name, so two rows may not have names that
// turn equal once punctuation and spaces are underscores.
struct Case {
    const char* name;
    requests::Note note;
    std::string operation;
    bool describes;
};

// GoogleTest finds this through the namespace of Case and prints a parameter with it; otherwise it
// would fall back to dumping the object's bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class CheckNoteOperation : public ::testing::TestWithParam<Case> {};

TEST_P(CheckNoteOperation, AcceptsExactlyTheOperationsThatDescribeTheNote) {
    const Case& c = GetParam();
    auto checked = note_store::check_note_operation(c.note, c.operation);
    EXPECT_EQ(checked.has_value(), c.describes) << c.operation;
    // The error can be read only when there is no value. Whatever was wrong with the text, the
    // same error is expected.
    if (!checked) {
        EXPECT_EQ(checked.error(), "invalid_local_note_operation");
    }
}

// In the row with the empty id the text has an empty noteId too, so note and operation agree and
// are refused all the same.
requests::Note with_id(std::string id) {
    auto note = live_note();
    note.id = std::move(id);
    return note;
}

// Its row's text agrees with this note in id, body, times and pin, which leaves purged_at as the
// ground for refusal.
requests::Note purged() {
    auto note = trashed_note();
    note.body = "";
    note.purged_at = 1700000001000;
    return note;
}

// Numbers are judged by how they are written: 17000000005e2 equals 1700000000500 but is refused
// for its exponent. 9223372036854775808 is one more than a signed 64-bit integer holds. A live
// note may lack deletedAt or have it null, but 0 counts as a time.
const Case kCases[] = {
    {"the page's own text", live_note(), kDescribesLive, true},
    {"surrounded by white space", live_note(), std::string(" \n\t") + kDescribesLive + "\r\n ",
     true},
    {"keys in another order, extra keys, an unrelated base", live_note(),
     R"({"pinned":true,"deletedAt":null,"updatedAt":1700000000500,"createdAt":1700000000000,)"
     R"("body":"caf\u00e9","noteId":"n1","opId":"x","baseRevision":-4,"baseBody":[1],"more":{}})",
     true},
    {"no deletedAt key for a live note", live_note(),
     R"({"opId":"op","noteId":"n1","body":"café","createdAt":1700000000000,)"
     R"("updatedAt":1700000000500,"pinned":true})",
     true},
    {"the deletedAt of a trashed note", trashed_note(),
     R"({"opId":"op","noteId":"n1","body":"café","createdAt":1700000000000,)"
     R"("updatedAt":1700000000500,"deletedAt":1700000000900,"pinned":false})",
     true},
    {"deletedAt 0 for a live note", live_note(),
     R"({"opId":"op","noteId":"n1","body":"café","createdAt":1700000000000,)"
     R"("updatedAt":1700000000500,"deletedAt":0,"pinned":true})",
     false},
    {"no deletedAt for a trashed note", trashed_note(),
     R"({"opId":"op","noteId":"n1","body":"café","createdAt":1700000000000,)"
     R"("updatedAt":1700000000500,"pinned":false})",
     false},
    {"createdAt with a zero fraction", live_note(),
     R"({"opId":"op","noteId":"n1","body":"café","createdAt":1700000000000.0,)"
     R"("updatedAt":1700000000500,"pinned":true})",
     false},
    {"updatedAt with an exponent", live_note(),
     R"({"opId":"op","noteId":"n1","body":"café","createdAt":1700000000000,)"
     R"("updatedAt":17000000005e2,"pinned":true})",
     false},
    {"createdAt as a string", live_note(),
     R"({"opId":"op","noteId":"n1","body":"café","createdAt":"1700000000000",)"
     R"("updatedAt":1700000000500,"pinned":true})",
     false},
    {"pinned as the number 1", live_note(),
     R"({"opId":"op","noteId":"n1","body":"café","createdAt":1700000000000,)"
     R"("updatedAt":1700000000500,"pinned":1})",
     false},
    {"pinned missing", live_note(),
     R"({"opId":"op","noteId":"n1","body":"café","createdAt":1700000000000,)"
     R"("updatedAt":1700000000500})",
     false},
    {"an empty opId", live_note(),
     R"({"opId":"","noteId":"n1","body":"café","createdAt":1700000000000,)"
     R"("updatedAt":1700000000500,"pinned":true})",
     false},
    {"another note's id", live_note(),
     R"({"opId":"op","noteId":"n2","body":"café","createdAt":1700000000000,)"
     R"("updatedAt":1700000000500,"pinned":true})",
     false},
    {"a body with a trailing newline", live_note(),
     R"({"opId":"op","noteId":"n1","body":"café\n","createdAt":1700000000000,)"
     R"("updatedAt":1700000000500,"pinned":true})",
     false},
    {"the body in another Unicode normal form", live_note(),
     R"({"opId":"op","noteId":"n1","body":"cafe\u0301","createdAt":1700000000000,)"
     R"("updatedAt":1700000000500,"pinned":true})",
     false},
    {"an integer beyond 64 signed bits", with_id("n1"),
     R"({"opId":"op","noteId":"n1","body":"café","createdAt":9223372036854775808,)"
     R"("updatedAt":1700000000500,"pinned":true})",
     false},
    {"a note with an empty id", with_id(""),
     R"({"opId":"op","noteId":"","body":"café","createdAt":1700000000000,)"
     R"("updatedAt":1700000000500,"pinned":true})",
     false},
    {"a purged note, whatever the operation", purged(),
     R"({"opId":"op","noteId":"n1","body":"","createdAt":1700000000000,)"
     R"("updatedAt":1700000000500,"deletedAt":1700000000900,"pinned":false})",
     false},
    {"an array", live_note(), "[1,2]", false},
    {"a string", live_note(), R"("{}")", false},
    {"an object followed by more", live_note(), std::string(kDescribesLive) + " {}", false},
    {"a byte order mark first", live_note(), std::string("\xEF\xBB\xBF") + kDescribesLive, false},
    {"not JSON at all", live_note(), "{opId:op}", false},
    {"empty text", live_note(), "", false},
    {"an extra key nesting the text 256 levels deep", live_note(), with_nested_key(255), true},
    {"an extra key nesting the text 100,000 levels deep", live_note(), with_nested_key(99999),
     false},
};

INSTANTIATE_TEST_SUITE_P(NoteStore, CheckNoteOperation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "pinned as the number 1" becomes pinned_as_the_number_1.
                             std::string name;
                             // The cast is needed because isalnum is undefined for the negative
                             // values a plain char can have.
                             for (const char* c = info.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// Here the text stays right and the note moves by one millisecond, which shows that times are
// compared without tolerance.
TEST(NoteStoreOperationTest, AnOperationOfAnotherCreationTimeIsRefused) {
    auto note = live_note();
    note.created_at = 1700000000001;
    EXPECT_FALSE(note_store::check_note_operation(note, kDescribesLive).has_value());
}

} // namespace
