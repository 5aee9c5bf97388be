/*
 * Checks the stored form of a recording source: which texts decode_stored reads, what
 * write_stored_json produces, and how the two answer objects are laid out. Small helpers assemble
 * record text from parts, source and item first and the whole record around them, so a case can
 * damage one part and leave the rest well formed. The reader is judged by a table of texts with a
 * yes or no. The writer is held to exact bytes, and its output is then fed back to the reader and
 * compared with the value it came from.
 */
#include "recording_sources/source_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using recording_sources::decode_stored;
using recording_sources::Stored;

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kSha = std::string(64, 'a');

// The extra text lands after the last field and just before the closing brace, so it has to bring
// its own leading comma, as in ,"x":1.
std::string source_object(const std::string& inner = "") {
    return R"({"sourceId":")" + kId +
           R"(","kind":"folder","name":"Rec","createdAt":1700000000000)" + inner + "}";
}
std::string item_object() {
    return R"({"itemId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","name":"a.m4a","mime":"audio/mp4",)"
           R"("byteLength":3,"modifiedAt":1700000000000,"sha256":")" +
           kSha + R"("})";
}
// Both parts are pasted in unchecked. That lets a case pass an array, null or a damaged object
// where the written form has something else.
std::string record(const std::string& source, const std::string& items) {
    return R"({"source":)" + source + R"(,"directory":"/home/u/Rec","items":)" + items + "}";
}
// The version repeats the item's byte length and modification time, 3 and 1700000000000, joined by
// a colon.
std::string one_item(const std::string& item) {
    return R"([{"item":)" + item + R"(,"path":"/home/u/Rec/a.m4a","version":"3:1700000000000"}])";
}
// Gives balanced brackets: a depth of 2 yields [[]].
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Only readability is compared here; the values that come out are checked by the round trip in the
// writer test.
TEST(SourceRecordReader, AcceptsAndRefusesByTheReadingRules) {
    struct Case {
        std::string what;
        std::string text;
        bool readable;
    };
    // The form the writer produces. The whitespace, byte-order mark, trailing text and truncation
    // cases are all derived from it.
    std::string plain = record(source_object(), one_item(item_object()));
    // Objects may also be arrays with the fields in order, but then the length must match exactly.
    // Unknown keys are skipped, with nesting of 60 accepted and 70 refused; the 100,000 case must
    // end in a refusal, not in an exhausted stack. Integers must be plain digits up to 2^64 - 1,
    // so 1.7e12 is refused although it equals the usual value. In the edits, 13 is the length of
    // 1700000000000, and a replaced length of 0 inserts. The first "Rec" found is the source name,
    // ahead of the directory.
    std::vector<Case> cases = {
        {"the written form", plain, true},
        {"empty items", record(source_object(), "[]"), true},
        {"unknown key with a nested value",
         record(source_object(R"(,"x":{"y":[1,-2.5,null,true,"z"]})"), "[]"), true},
        {"positional source", record(R"([")" + kId + R"(","folder","Rec",1700000000000])", "[]"),
         true},
        {"positional item",
         record(source_object(),
                one_item(R"(["7c9e6679-7425-40de-944b-e07fc1f90ae7","a.m4a","audio/mp4",3,)"
                         R"(1700000000000,")" +
                         kSha + R"("])")),
         true},
        {"positional whole record", R"([)" + source_object() + R"(,"/home/u/Rec",[]])", true},
        {"whitespace around", " \t\r\n" + plain + "\n\n \t\r", true},
        {"escapes in a text",
         record(source_object(), "[]")
             .replace(record(source_object(), "[]").find("Rec"), 3, R"(R\u00e9c\/)"),
         true},
        {"largest integer",
         record(R"({"sourceId":")" + kId +
                    R"(","kind":"folder","name":"Rec","createdAt":18446744073709551615})",
                "[]"),
         true},
        {"skipped value nested 60 deep", record(source_object(R"(,"x":)" + nested(60)), "[]"),
         true},

        {"skipped value nested 70 deep", record(source_object(R"(,"x":)" + nested(70)), "[]"),
         false},
        {"skipped value nested 100,000 deep",
         record(source_object(R"(,"x":)" + nested(100000)), "[]"), false},
        {"duplicate key with equal values", record(source_object(R"(,"name":"Rec")"), "[]"), false},
        {"duplicate name inside an item",
         record(source_object(), one_item(item_object().replace(1, 0, R"("name":"a.m4a",)"))),
         false},
        {"missing field",
         record(R"({"sourceId":")" + kId + R"(","kind":"folder","name":"Rec"})", "[]"), false},
        {"null field",
         record(R"({"sourceId":")" + kId + R"(","kind":null,"name":"Rec","createdAt":1})", "[]"),
         false},
        {"exponent",
         record(source_object().replace(source_object().find("1700000000000"), 13, "1.7e12"), "[]"),
         false},
        {"fraction",
         record(
             source_object().replace(source_object().find("1700000000000"), 13, "1700000000000.0"),
             "[]"),
         false},
        {"negative",
         record(source_object().replace(source_object().find("1700000000000"), 13, "-1"), "[]"),
         false},
        {"minus zero",
         record(source_object().replace(source_object().find("1700000000000"), 13, "-0"), "[]"),
         false},
        {"integer as a string",
         record(source_object().replace(source_object().find("1700000000000"), 13, R"("1")"), "[]"),
         false},
        {"integer beyond 64 bits",
         record(source_object().replace(source_object().find("1700000000000"), 13,
                                        "18446744073709551616"),
                "[]"),
         false},
        {"items null", record(source_object(), "null"), false},
        {"items missing", R"({"source":)" + source_object() + R"(,"directory":"/home/u/Rec"})",
         false},
        {"key differing in case",
         record(source_object().replace(source_object().find("sourceId"), 8, "SourceId"), "[]"),
         false},
        {"five-element item",
         record(source_object(),
                one_item(R"(["7c9e6679-7425-40de-944b-e07fc1f90ae7","a.m4a","audio/mp4",3,)"
                         R"(1700000000000])")),
         false},
        {"seven-element item",
         record(source_object(),
                one_item(R"(["7c9e6679-7425-40de-944b-e07fc1f90ae7","a.m4a","audio/mp4",3,)"
                         R"(1700000000000,")" +
                         kSha + R"(",1])")),
         false},
        {"byte-order mark", "\xEF\xBB\xBF" + plain, false},
        {"a second value", plain + "{}", false},
        {"text after the value", plain + " x", false},
        {"invalid UTF-8 in a text",
         record(source_object().replace(source_object().find("Rec"), 3, "R\xFF"), "[]"), false},
        {"NUL in the directory",
         record(source_object(), "[]")
             .replace(record(source_object(), "[]").find("/home"), 0, R"(\u0000)"),
         false},
        {"NUL in a path",
         record(source_object(), one_item(item_object()))
             .replace(record(source_object(), one_item(item_object())).find("/home/u/Rec/a"), 0,
                      R"(\u0000)"),
         false},
        {"NUL in the source name",
         record(source_object().replace(source_object().find("Rec"), 0, R"(\u0000)"), "[]"), false},
        {"a record that is an array of the wrong length", R"([1,2])", false},
        {"empty text", "", false},
        {"cut short", plain.substr(0, plain.size() / 2), false},
        {"item given as a text",
         record(source_object(), R"([{"item":"x","path":"/p","version":"v"}])"), false},
        {"a lone surrogate escape",
         record(source_object().replace(source_object().find("Rec"), 3, R"(\ud800)"), "[]"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_stored(c.text).has_value(), c.readable) << c.text;
    }
}

// Compares the complete text, so a changed field order, an added space or a different escape fails
// even where the reader would accept it.
TEST(SourceRecordWriter, WritesCompactFieldOrderAndReadsBackEqual) {
    Stored stored;
    stored.source = {kId, "folder", "Rec \"é\"", 1700000000000};
    // In this raw literal the backslashes are real characters of the folder name, so each appears
    // doubled in the JSON, while é stays as plain UTF-8.
    stored.directory = R"(/home/u/My Folder\with\backslashes é)";
    // The item name holds a real tab, which the writer has to turn into the two characters \t. The
    // path is built from the directory, so it carries the backslashes and the tab together.
    stored.items.push_back(
        {{"7c9e6679-7425-40de-944b-e07fc1f90ae7", "a\tb.m4a", "audio/mp4", 3, 1700000000000, kSha},
         stored.directory + "/a\tb.m4a",
         "3:1700000000000"});
    auto text = recording_sources::write_stored_json(stored);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"source":{"sourceId":")" + kId +
                  R"(","kind":"folder","name":"Rec \"é\"","createdAt":1700000000000},)"
                  R"("directory":"/home/u/My Folder\\with\\backslashes é","items":[{"item":)"
                  R"({"itemId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","name":"a\tb.m4a",)"
                  R"("mime":"audio/mp4","byteLength":3,"modifiedAt":1700000000000,"sha256":")" +
                  kSha +
                  R"("},"path":"/home/u/My Folder\\with\\backslashes é/a\tb.m4a",)"
                  R"("version":"3:1700000000000"}]})");
    // The round trip shows that the escapes are undone exactly, which the text comparison alone
    // would not.
    auto back = decode_stored(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, stored);

    // An empty list must still be written as []. The reader refuses a record whose items are
    // missing or null, so leaving the key out would make the record unreadable.
    stored.items.clear();
    auto empty = recording_sources::write_stored_json(stored);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->ends_with(R"("items":[]})"));
    EXPECT_EQ(decode_stored(*empty), stored);

    // The byte 0xFF occurs nowhere in valid UTF-8, though a Linux path may contain it. The writer
    // gives no text at all, since a replaced character would name a different folder.
    stored.directory = "/home/u/\xFF";
    EXPECT_FALSE(recording_sources::write_stored_json(stored));
}

// Answers are ordered differently from stored records: createdAt comes first here, although
// sourceId leads both the struct and the stored text.
TEST(SourceRecordAnswers, ObjectsComeOutWithKeysInByteOrder) {
    recording_sources::Source source{kId, "folder", "Rec", 5};
    EXPECT_EQ(recording_sources::source_to_value(source).dump(),
              R"({"createdAt":5,"kind":"folder","name":"Rec","sourceId":")" + kId + R"("})");
    // The one-letter texts would be no real id or digest, yet they come through unchanged: the
    // conversion only lays out fields and does not validate them.
    recording_sources::Candidate item{"i", "n", "audio/mp4", 3, 4, "s"};
    EXPECT_EQ(recording_sources::candidate_to_value(item).dump(),
              R"({"byteLength":3,"itemId":"i","mime":"audio/mp4","modifiedAt":4,"name":"n",)"
              R"("sha256":"s"})");
}

} // namespace
