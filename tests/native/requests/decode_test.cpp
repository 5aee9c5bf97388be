/*
 * Checks how JSON values are decoded into typed request records, either from an object with named
 * members or from an array in declaration order. A table with one entry per record drives the
 * rules they share: accepted array lengths, unknown members, missing fields and values that are no
 * record at all. The later tests take single records to pin down number kinds, absent against null
 * members, nesting, moved-out strings and the wording of faults. A decode yields either the record
 * or a fault text, and many checks look for fragments of that text, so rewording a fault can break
 * them.
 */
#include "lib/requests/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using namespace requests;

// Used where the JSON text itself matters, such as the spelling of a number or a repeated key,
// which a value built in C++ could not express. Malformed text throws.
json parse(const std::string& text) {
    return json::parse(text);
}

// Decodes with the record named by the case and answers its fault, or "" on success.
using Decoder = std::function<std::string(const json&)>;

// Hides the record type behind one signature, so that a single table can hold decoders for
// different records. Since the empty string means success, a fault with no text would pass for
// one.
template <typename Record> Decoder decoder() {
    return [](const json& value) {
        auto record = decode<Record>(value);
        return record ? std::string() : record.error();
    };
}

// One row of the table: a complete valid value and the rules its record must keep.
struct RecordCase {
    std::string name;
    Decoder decode;
    json valid; // every field, in declaration order when turned into an array
    // When false, an unknown member is ignored and the decode still succeeds.
    bool refuses_unknown;
    std::string first_required;         // the fault of an empty object names it
    // More than one length means that trailing elements may be left off, as with 8 or 9 for a
    // note.
    std::vector<size_t> element_counts; // accepted array lengths
};

// The tests copy this and change one member at a time. Every field is present here, including
// those that may be absent.
const json kNote = {{"id", "n1"},          {"body", "text"},    {"createdAt", 1},
                    {"updatedAt", 2},      {"deletedAt", 3},    {"pinned", true},
                    {"serverRevision", 4}, {"syncedBody", "t"}, {"purgedAt", 5}};

// The order has to be written out, because a JSON object of this library keeps its members sorted
// by key and not in the order they were given.
std::vector<std::string> note_keys() {
    return {"id",     "body",           "createdAt",  "updatedAt", "deletedAt",
            "pinned", "serverRevision", "syncedBody", "purgedAt"};
}

// Every record with all its fields; the key lists are the order of the array form.
std::vector<std::pair<RecordCase, std::vector<std::string>>> record_cases() {
    auto s = [](const char* v) { return json(v); };
    // Most optional fields may be missing from the object form yet still need their place in the
    // array, filled with null: SaveRequest takes exactly 3 elements although expectedOperationJson
    // is optional. Only Note and RecordingRequest list two lengths, for a last element that can be
    // dropped.
    return {
        {{"Note", decoder<Note>(), kNote, false, "id", {8, 9}}, note_keys()},
        {{"SaveRequest",
          decoder<SaveRequest>(),
          {{"note", kNote}, {"operationJson", "{}"}, {"expectedOperationJson", "{}"}},
          false,
          "note",
          {3}},
         {"note", "operationJson", "expectedOperationJson"}},
        {{"SyncCommitRequest",
          decoder<SyncCommitRequest>(),
          {{"note", kNote},
           {"expectedNote", kNote},
           {"expectedOperationJson", "{}"},
           {"nextOperationJson", "{}"}},
          false,
          "note",
          {4}},
         {"note", "expectedNote", "expectedOperationJson", "nextOperationJson"}},
        {{"ImportRequest",
          decoder<ImportRequest>(),
          {{"sessionId", "s"}, {"serverUrl", "u"}, {"serverToken", "t"}, {"vaultKey", "k"}},
          true,
          "sessionId",
          {4}},
         {"sessionId", "serverUrl", "serverToken", "vaultKey"}},
        {{"DropRequest", decoder<DropRequest>(), {{"dropId", "d"}}, true, "dropId", {1}},
         {"dropId"}},
        {{"HandleRequest", decoder<HandleRequest>(), {{"handle", "h"}}, false, "handle", {1}},
         {"handle"}},
        {{"WriteRequest (file)",
          decoder<native_media::WriteRequest>(),
          {{"handle", "h"}, {"offset", 0}, {"dataBase64", "AA=="}},
          false,
          "handle",
          {3}},
         {"handle", "offset", "dataBase64"}},
        {{"CreateRequest",
          decoder<CreateRequest>(),
          {{"name", "a"}, {"mime", "b"}, {"byteLength", 1}, {"purpose", "chunk"}},
          false,
          "name",
          {4}},
         {"name", "mime", "byteLength", "purpose"}},
        {{"PruneRequest",
          decoder<PruneRequest>(),
          {{"referencedHandles", json::array({"a"})}},
          false,
          "referencedHandles",
          {1}},
         {"referencedHandles"}},
        {{"ShareRequest", decoder<ShareRequest>(), {{"shareId", "x"}}, false, "shareId", {1}},
         {"shareId"}},
        {{"ReadRequest (file)",
          decoder<native_media::ReadRequest>(),
          {{"handle", "h"}, {"offset", 0}, {"length", 1}},
          false,
          "handle",
          {3}},
         {"handle", "offset", "length"}},
        {{"RecordingRequest",
          decoder<RecordingRequest>(),
          {{"recordingId", "r"}, {"shortcutRequestId", "s"}},
          false,
          "recordingId",
          {1, 2}},
         {"recordingId", "shortcutRequestId"}},
        {{"PhotoRequest",
          decoder<PhotoRequest>(),
          {{"recordingId", "r"}, {"photoId", "p"}},
          false,
          "recordingId",
          {2}},
         {"recordingId", "photoId"}},
        {{"SourceAddRequest", decoder<SourceAddRequest>(), {{"kind", s("k")}}, false, "kind", {1}},
         {"kind"}},
        {{"SourceRequest", decoder<SourceRequest>(), {{"sourceId", "s"}}, false, "sourceId", {1}},
         {"sourceId"}},
        {{"SourceImportRequest",
          decoder<SourceImportRequest>(),
          {{"sourceId", "s"}, {"itemId", "i"}},
          false,
          "sourceId",
          {2}},
         {"sourceId", "itemId"}},
        {{"UpdateRequest",
          decoder<UpdateRequest>(),
          {{"action", "check"}, {"version", "1"}, {"intent", "manual"}, {"code", "c"}},
          true,
          "action",
          {4}},
         {"action", "version", "intent", "code"}},
        {{"DefaultHandlerRequest",
          decoder<DefaultHandlerRequest>(),
          {{"action", "set"}},
          true,
          "action",
          {1}},
         {"action"}},
        {{"OpenRequest", decoder<OpenRequest>(), {{"ticketId", "t"}}, true, "ticketId", {1}},
         {"ticketId"}},
        {{"ConfigRequest", decoder<ConfigRequest>(), {{"action", "status"}}, false, "action", {1}},
         {"action"}},
        {{"RootRequest", decoder<RootRequest>(), {{"rootId", "r"}}, false, "rootId", {1}},
         {"rootId"}},
        {{"ReadRequest (markdown)",
          decoder<markdown_store::ReadRequest>(),
          {{"rootId", "r"}, {"path", "p"}, {"expectedVersion", "v"}},
          false,
          "rootId",
          {3}},
         {"rootId", "path", "expectedVersion"}},
        {{"WriteRequest (markdown)",
          decoder<markdown_store::WriteRequest>(),
          {{"rootId", "r"}, {"path", "p"}, {"body", "b"}, {"expectedHash", "h"}},
          false,
          "rootId",
          {4}},
         {"rootId", "path", "body", "expectedHash"}},
        {{"TrashRequest",
          decoder<TrashRequest>(),
          {{"rootId", "r"}, {"path", "p"}, {"expectedHash", "h"}},
          false,
          "rootId",
          {3}},
         {"rootId", "path", "expectedHash"}},
        {{"RenameRequest",
          decoder<RenameRequest>(),
          {{"rootId", "r"}, {"path", "p"}, {"expectedHash", "h"}, {"newPath", "n"}},
          true,
          "rootId",
          {4}},
         {"rootId", "path", "expectedHash", "newPath"}},
        {{"RevealNoteRequest",
          decoder<RevealNoteRequest>(),
          {{"noteId", "n"}},
          true,
          "noteId",
          {1}},
         {"noteId"}},
    };
}

TEST(RequestRecords, EveryRecordDecodesInBothFormsAndRefusesWhatItMust) {
    auto cases = record_cases();
    // Keeps the table from shrinking unnoticed; a new record needs a row and a new count.
    ASSERT_EQ(cases.size(), 26u);
    size_t refusing = 0;
    for (const auto& [c, keys] : cases) {
        // Names the record in each failure below, as all rows share the same checks.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.decode(c.valid), "");

        // The same values in positional form. A key that is missing from the valid object makes
        // at() throw, so the two columns of a row cannot drift apart unseen.
        json array = json::array();
        for (const auto& key : keys)
            array.push_back(c.valid.at(key));
        EXPECT_EQ(c.decode(array), "");
        // Runs from an empty array to one element too many. For a note that is 0 to 10, of which
        // only 8 and 9 may pass.
        for (size_t length = 0; length <= keys.size() + 1; ++length) {
            json shorter = json::array();
            // The filler is needed only for the longest array, which has one element beyond the
            // known fields.
            for (size_t i = 0; i < length; ++i)
                shorter.push_back(i < array.size() ? array[i] : json("spare"));
            bool accepted = std::find(c.element_counts.begin(), c.element_counts.end(), length) !=
                            c.element_counts.end();
            std::string fault = c.decode(shorter);
            EXPECT_EQ(fault.empty(), accepted) << "length " << length << ": " << fault;
            if (!accepted) {
                // The fault gives the length received, so each refusal is known to come from the
                // length and not from the kind of an element.
                EXPECT_NE(fault.find("invalid length " + std::to_string(length)), std::string::npos)
                    << fault;
            }
        }

        // A copy of the valid object, so the added member is the only possible cause of a fault.
        json extra = c.valid;
        extra["extra"] = 1;
        std::string fault = c.decode(extra);
        if (c.refuses_unknown) {
            ++refusing;
            EXPECT_NE(fault.find("unknown field `extra`"), std::string::npos) << fault;
            // Besides the unknown name, the fault also mentions the record's own fields; the first
            // one stands for them here.
            EXPECT_NE(fault.find("`" + keys.front() + "`"), std::string::npos) << fault;
        } else {
            EXPECT_EQ(fault, "");
        }

        // Compared as a whole, unlike the other faults. With several required fields missing, the
        // one in first_required must be named.
        EXPECT_EQ(c.decode(json::object()), "missing field `" + c.first_required + "`");
        // Arrays are left out because they are the other accepted form and have been covered
        // above.
        for (const json& not_a_record : {json(nullptr), json(true), json(7), json("x")}) {
            fault = c.decode(not_a_record);
            EXPECT_NE(fault.find("expected the record `"), std::string::npos) << fault;
        }
    }
    // Pins how many records are strict, so that switching the flag in a row also requires a change
    // here.
    EXPECT_EQ(refusing, 7u);
}

// An integer field takes only numbers the JSON reader stored as integers, within the field's own
// range. 1.0 and 1e3 are whole in value but are read as floating point, as is
// 18446744073709551616, which no longer fits 64 bits.
TEST(RequestRecords, IntegerFieldsKeepTheReadersNumberKinds) {
    struct Case {
        const char* number;
        bool unsigned_ok;
        bool signed_ok;
    };
    // The pairs sit on both sides of each limit: 9223372036854775807 fits both kinds, one more
    // fits only the unsigned field, and -1 only the signed one.
    for (const Case& c : std::vector<Case>{{"0", true, true},
                                           {"18446744073709551615", true, false},
                                           {"9223372036854775807", true, true},
                                           {"9223372036854775808", true, false},
                                           {"-1", false, true},
                                           {"-9223372036854775808", false, true},
                                           {"1.0", false, false},
                                           {"1e3", false, false},
                                           {"1.5", false, false},
                                           {"18446744073709551616", false, false},
                                           {"-9223372036854775809", false, false},
                                           {"\"1\"", false, false},
                                           {"true", false, false},
                                           {"null", false, false}}) {
        SCOPED_TRACE(c.number);
        // The number is spliced in as text so that the JSON reader decides its kind, as it would
        // for a real request.
        auto read = decode<native_media::ReadRequest>(
            parse(std::string(R"({"handle":"h","length":1,"offset":)") + c.number + "}"));
        EXPECT_EQ(read.has_value(), c.unsigned_ok);
        if (read) {
            // Checks the value as well as the acceptance, since the largest unsigned number would
            // be damaged by a detour through a signed or floating type.
            EXPECT_EQ(read->offset, std::stoull(c.number));
        }

        json note = kNote;
        // The same number again, now in a signed field.
        note["createdAt"] = parse(c.number);
        auto decoded = decode<Note>(note);
        EXPECT_EQ(decoded.has_value(), c.signed_ok);
        if (decoded) {
            EXPECT_EQ(decoded->created_at, std::stoll(c.number));
        } else {
            EXPECT_NE(decoded.error().find("field `createdAt`"), std::string::npos);
        }
    }
}

TEST(RequestRecords, NoteFieldsFollowTheirPresenceRules) {
    // Decodes a complete note with one member replaced or added.
    auto with = [](const char* key, json value) {
        json note = kNote;
        note[key] = std::move(value);
        return decode<Note>(note);
    };
    // Decodes a complete note with one member removed, which is not the same as setting it to
    // null.
    auto without = [](const char* key) {
        json note = kNote;
        note.erase(key);
        return decode<Note>(note);
    };

    // Numbers are not converted to booleans, and null does not count as false.
    EXPECT_FALSE(with("pinned", 1).has_value());
    EXPECT_FALSE(with("pinned", nullptr).has_value());
    EXPECT_TRUE(with("pinned", false).has_value());

    // This field has a default for absence only: left out it becomes 0, but an explicit null is a
    // fault.
    EXPECT_EQ(without("serverRevision")->server_revision, 0);
    EXPECT_FALSE(with("serverRevision", nullptr).has_value());

    // For the optional fields, absent and null mean the same thing: no value.
    for (const auto& note : {without("syncedBody"), with("syncedBody", nullptr)}) {
        ASSERT_TRUE(note.has_value());
        EXPECT_FALSE(note->synced_body);
    }
    for (const auto& note : {without("purgedAt"), with("purgedAt", nullptr)}) {
        ASSERT_TRUE(note.has_value());
        EXPECT_FALSE(note->purged_at);
    }
    for (const auto& note : {without("deletedAt"), with("deletedAt", nullptr)}) {
        ASSERT_TRUE(note.has_value());
        EXPECT_FALSE(note->deleted_at);
    }
    // A required field draws a fault both when it is absent and when it is null.
    EXPECT_EQ(without("body").error(), "missing field `body`");
    EXPECT_FALSE(with("body", nullptr).has_value());

    // The note may carry more than the record has: the interface sends its whole note object.
    auto wider = with("localOnly", json::object({{"x", 1}}));
    ASSERT_TRUE(wider.has_value());
    EXPECT_EQ(wider->id, "n1");
    EXPECT_EQ(wider->purged_at, 5);
}

TEST(RequestRecords, NestedNotesDecodeInEitherFormAndOptionalNotesTakeNull) {
    // Eight elements, so purgedAt is dropped from the end. deletedAt and syncedBody sit further
    // forward and need null to hold their places.
    json note_array = {"n1", "text", 1, 2, nullptr, true, 0, nullptr};
    // The outer record is an object while the note inside it is an array; the form is chosen anew
    // at each level.
    auto save = decode<SaveRequest>(json{{"note", note_array}, {"operationJson", "{}"}});
    ASSERT_TRUE(save.has_value());
    EXPECT_EQ(save->note.id, "n1");
    EXPECT_FALSE(save->note.purged_at);
    EXPECT_FALSE(save->expected_operation_json);

    // These braces build a JSON array, because not every element is a pair that starts with a
    // string. The next requests are made of such pairs only and become objects.
    auto as_array = decode<SaveRequest>(json{kNote, "{}", nullptr});
    ASSERT_TRUE(as_array.has_value());
    EXPECT_FALSE(as_array->expected_operation_json);

    for (const json& none : {json(nullptr)}) {
        auto commit = decode<SyncCommitRequest>(json{{"note", kNote}, {"expectedNote", none}});
        ASSERT_TRUE(commit.has_value());
        EXPECT_FALSE(commit->expected_note);
    }
    auto absent = decode<SyncCommitRequest>(json{{"note", kNote}});
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->expected_note);

    // An optional note may be null or missing, but a value of the wrong kind is a fault and not
    // treated as no note. The text names both the outer field and the record expected there.
    auto wrong = decode<SyncCommitRequest>(json{{"note", kNote}, {"expectedNote", "n1"}});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().find("field `expectedNote`"), std::string::npos);
    EXPECT_NE(wrong.error().find("the record `Note`"), std::string::npos);

    json bad_inner = kNote;
    bad_inner["pinned"] = 1;
    auto inner = decode<SaveRequest>(json{{"note", bad_inner}, {"operationJson", "{}"}});
    ASSERT_FALSE(inner.has_value());
    // The path in a fault runs from the outside in, so the request's field comes before the field
    // of the nested note.
    EXPECT_NE(inner.error().find("field `note`: field `pinned`"), std::string::npos)
        << inner.error();
}

// Each purpose is decoded twice, as a member of a whole request and through the visitor alone, and
// both must agree.
TEST(RequestRecords, CachePurposeTakesTheTwoWordsOrTheirOneMemberObjects) {
    struct Case {
        const char* purpose; // JSON text, or nullptr for an absent member
        bool ok;
        std::optional<CachePurpose> expected;
    };
    // An object form needs exactly one member, spelled in lower case and holding null. Both words
    // together, an empty object, or a value of 1 are refused, and so is the word inside an array.
    for (const Case& c : std::vector<Case>{
             {"\"download\"", true, CachePurpose::download},
             {"\"chunk\"", true, CachePurpose::chunk},
             {R"({"chunk":null})", true, CachePurpose::chunk},
             {R"({"download":null})", true, CachePurpose::download},
             {"null", true, std::nullopt},
             {nullptr, true, std::nullopt},
             {"\"Download\"", false, std::nullopt},
             {"\"CHUNK\"", false, std::nullopt},
             {"\"\"", false, std::nullopt},
             {R"({"chunk":1})", false, std::nullopt},
             {R"({"Chunk":null})", false, std::nullopt},
             {"{}", false, std::nullopt},
             {R"({"chunk":null,"download":null})", false, std::nullopt},
             {"[\"chunk\"]", false, std::nullopt},
             {"0", false, std::nullopt},
         }) {
        // A null pointer must not be turned into a string, so the absent case gets its own label.
        SCOPED_TRACE(c.purpose ? c.purpose : "(absent)");
        json request = {{"name", "a"}, {"mime", "b"}, {"byteLength", 1}};
        // Skipping the assignment leaves the member out, which keeps this case apart from the one
        // whose text is "null".
        if (c.purpose)
            request["purpose"] = parse(c.purpose);
        auto created = decode<CreateRequest>(request);
        ASSERT_EQ(created.has_value(), c.ok) << (created ? "" : created.error());
        if (created) {
            EXPECT_EQ(created->purpose, c.expected);
        }

        json value = c.purpose ? parse(c.purpose) : json();
        // The visitor takes a pointer, where nullptr means the member is absent. A pointer to a
        // JSON null is a separate case that must lead to the same result, no purpose.
        auto visited = visit_cache_purpose(c.purpose ? &value : nullptr);
        ASSERT_EQ(visited.has_value(), c.ok);
        if (visited) {
            EXPECT_EQ(*visited, c.expected);
        }
    }
}

TEST(RequestRecords, StringListsHoldOnlyStrings) {
    // The two-string lists passed below arrive here as JSON arrays, since their elements are plain
    // strings and not key and value pairs.
    auto prune = [](json handles) {
        return decode<PruneRequest>(json{{"referencedHandles", std::move(handles)}});
    };
    // An empty list is valid and stays distinct from null, which is refused below.
    auto empty = prune(json::array());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->referenced_handles.empty());
    auto two = prune({"a", "b"});
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->referenced_handles, (std::vector<std::string>{"a", "b"}));
    // One element of another kind refuses the whole list; it is neither skipped nor converted.
    EXPECT_FALSE(prune({"a", 1}).has_value());
    EXPECT_FALSE(prune({"a", nullptr}).has_value());
    // A single string is not taken as a list of one.
    EXPECT_FALSE(prune("a").has_value());
    EXPECT_FALSE(prune(nullptr).has_value());
}

// The command table decodes from the call's own arguments and moves their strings out; what it
// gets is what decoding a kept tree gets, in either form and nested.
TEST(RequestRecords, ATreeGivenUpDecodesAsAKeptOne) {
    // Long enough that the string lives on the heap, where a move takes the buffer and leaves the
    // source changed. A short string might be copied either way and hide a mistake.
    const std::string piece(5000, 'Q');
    const json write = {{"handle", "h"}, {"offset", 3}, {"dataBase64", piece}};
    const json write_array = {"h", 3, piece};
    for (const json& value : {write, write_array}) {
        auto kept = decode<native_media::WriteRequest>(value);
        // The copy is a temporary, so this call may take its strings, while the call above gets a
        // const value it has to leave alone.
        auto moved = decode<native_media::WriteRequest>(json(value));
        ASSERT_TRUE(kept.has_value() && moved.has_value());
        EXPECT_EQ(moved->data_base64, kept->data_base64);
        EXPECT_EQ(moved->data_base64, piece);
        EXPECT_EQ(moved->handle, "h");
        // Read after both decodes. If the first call had moved from its argument, or the second
        // had reached past its copy, the piece would be gone here.
        const json& kept_piece = value.is_array() ? value[2] : value["dataBase64"];
        EXPECT_EQ(kept_piece, piece) << "the kept tree is intact";
    }
    json note = kNote;
    note["body"] = piece;
    // The long text is placed at several depths: in a note given as an object, and as the second
    // and eighth elements of a note given as an array.
    const json commit = {{"note", note},
                         {"expectedNote", {"n1", piece, 1, 2, nullptr, true, 0, piece}},
                         {"nextOperationJson", "{}"}};
    auto kept = decode<SyncCommitRequest>(commit);
    auto moved = decode<SyncCommitRequest>(json(commit));
    ASSERT_TRUE(kept.has_value() && moved.has_value());
    EXPECT_EQ(moved->note.body, piece);
    ASSERT_TRUE(moved->expected_note);
    EXPECT_EQ(moved->expected_note->body, piece);
    // Comes from the last of the eight elements, so moving out the body earlier must not disturb
    // the elements after it.
    EXPECT_EQ(moved->expected_note->synced_body, piece);
    EXPECT_EQ(moved->next_operation_json, kept->next_operation_json);
    auto prune = decode<PruneRequest>(json{{"referencedHandles", {piece, "b"}}});
    ASSERT_TRUE(prune.has_value());
    EXPECT_EQ(prune->referenced_handles, (std::vector<std::string>{piece, "b"}));
    // A fault part-way through answers as from a kept tree.
    const json bad = {{"handle", "h"}, {"offset", "3"}, {"dataBase64", piece}};
    // Members are taken in key order, so dataBase64 and handle are read before offset fails for
    // being a string. Giving up the tree must not change the fault even then.
    auto kept_fault = decode<native_media::WriteRequest>(bad);
    auto moved_fault = decode<native_media::WriteRequest>(json(bad));
    ASSERT_FALSE(kept_fault.has_value() || moved_fault.has_value());
    EXPECT_EQ(moved_fault.error(), kept_fault.error());
}

TEST(RequestRecords, ARepeatedKeyKeepsItsLastValueAndMembersFailInKeyOrder) {
    // The JSON reader replaces the earlier value when a key repeats, so the record sees only
    // "last".
    auto handle = decode<HandleRequest>(parse(R"({"handle":"first","handle":"last"})"));
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->handle, "last");
    // The valid first value does not help, because the 5 that follows has replaced it.
    EXPECT_FALSE(decode<HandleRequest>(parse(R"({"handle":"first","handle":5})")).has_value());

    // "handle" sorts before "offset": its fault is the one reported.
    auto read = decode<native_media::ReadRequest>(parse(R"({"offset":1.5,"length":1,"handle":5})"));
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().find("field `handle`"), std::string::npos) << read.error();

    // Kinds are checked before a required field is found missing.
    auto drop = decode<DropRequest>(parse(R"({"aaa":1})"));
    ASSERT_FALSE(drop.has_value());
    EXPECT_NE(drop.error().find("unknown field `aaa`"), std::string::npos);
}

TEST(RequestRecords, FaultsNeverCarryAFieldsValue) {
    // The tests below search the fault for a fragment of this, so a shortened or quoted copy that
    // still contains the fragment is caught as well.
    const std::string secret = "twk1.SECRET-KEY-MATERIAL";
    // The value is placed wherever a fault could pick it up: inside a member of the wrong kind, in
    // a valid member beside a bad one, under an unknown key, in arrays one element too short and
    // one too long, and as the whole request.
    std::vector<json> requests = {
        {{"sessionId", "s"},
         {"serverUrl", "u"},
         {"serverToken", json::array({secret})},
         {"vaultKey", "k"}},
        {{"sessionId", "s"},
         {"serverUrl", "u"},
         {"serverToken", "t"},
         {"vaultKey", json::object({{"k", secret}})}},
        {{"sessionId", "s"}, {"serverUrl", "u"}, {"serverToken", secret}, {"vaultKey", 5}},
        {{"sessionId", "s"},
         {"serverUrl", "u"},
         {"serverToken", secret},
         {"vaultKey", secret},
         {"zz", secret}},
        json::array({"s", "u", secret}),
        json::array({"s", "u", secret, secret, secret}),
        json(secret),
    };
    for (const auto& request : requests) {
        auto imported = decode<ImportRequest>(request);
        // Every request here has to fail, since a successful decode would leave no fault text to
        // examine.
        ASSERT_FALSE(imported.has_value()) << request.dump();
        EXPECT_EQ(imported.error().find("SECRET"), std::string::npos) << imported.error();
    }
}

} // namespace
