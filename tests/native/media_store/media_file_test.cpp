/*
 * Pins down the text forms of a media file record and the decoder that reads them back. The stored
 * form has a fixed key order and leaves the folder out, a second form appends the folder, and the
 * embedded form is a JSON value with sorted keys. The decoder takes an object or a positional
 * array, and its faults carry a line and column. Small builders supply records and valid JSON, so
 * each test changes just the part it is about. The table of decoder cases is the fullest statement
 * of what is accepted and refused.
 */
#include "media_store/media_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using media_store::CachePurpose;
using media_store::decode_media_file;
using media_store::FolderManifest;
using media_store::MediaFile;

constexpr const char* kHandle = "3f2c6a4e-9b1d-4c8e-a7f0-12ab34cd56ef";
constexpr const char* kSession = "0b9e8d7c-6a5b-4f3e-8d2c-1b0a9f8e7d6c";

// Leaves `owned`, `complete` and the cache fields at their defaults; the expected texts below show
// that these are true, false and absent.
MediaFile picked_file() {
    MediaFile file;
    file.handle = kHandle;
    file.name = "notes.txt";
    file.mime = "text/plain";
    file.byte_length = 5;
    return file;
}

// Sets the three cache fields together, and uses a name outside ASCII so that the forms are also
// tested on multi-byte text.
MediaFile chunk_file() {
    MediaFile file = picked_file();
    file.name = "会议记录.txt";
    file.cache_purpose = CachePurpose::chunk;
    file.cache_created_at = 1700000000123;
    file.cache_session_id = kSession;
    return file;
}

// Uses EXPECT because ASSERT returns without a value and cannot be used in a function that returns
// one. The streamed `error()` is evaluated only if the expectation fails, so it is not called on a
// successful result.
std::string serialized(const MediaFile& file) {
    auto text = media_store::serialize_media_file(file);
    EXPECT_TRUE(text.has_value()) << text.error();
    return text.has_value() ? text.value() : std::string();
}

TEST(MediaFileSerialize, WritesTheTableOrderAndLeavesAbsentCacheFieldsOut) {
    EXPECT_EQ(serialized(picked_file()),
              std::string(R"({"handle":")") + kHandle +
                  R"(","name":"notes.txt","mime":"text/plain","byteLength":5,"owned":true,)"
                  R"("complete":false})");
    EXPECT_EQ(serialized(chunk_file()),
              std::string(R"({"handle":")") + kHandle +
                  R"(","name":"会议记录.txt","mime":"text/plain","byteLength":5,"owned":true,)"
                  R"("complete":false,"cachePurpose":"chunk","cacheCreatedAt":1700000000123,)"
                  R"("cacheSessionId":")" +
                  kSession + R"("})");
}

TEST(MediaFileSerialize, FolderAppearsOnlyInTheSecondForm) {
    MediaFile file = picked_file();
    file.name = "R.zip";
    file.cache_purpose = CachePurpose::download;
    file.cache_created_at = 0;
    file.cache_session_id = kSession;
    file.folder = FolderManifest{
        .version = 1, .name = "R", .entry_count = 2, .file_count = 1, .directory_count = 1};
    // The longer form is checked against this text: its closing brace is cut off, the folder
    // member is appended, and the last two braces close the folder and the record. The two forms
    // must therefore agree on everything before the folder.
    std::string stored = serialized(file);
    EXPECT_EQ(stored.find("folder"), std::string::npos);

    auto answer = media_store::serialize_media_file_with_folder(file);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer.value(),
              stored.substr(0, stored.size() - 1) +
                  R"(,"folder":{"version":1,"name":"R","entryCount":2,"fileCount":1,)"
                  R"("directoryCount":1}})");
    // Without a folder the second form is the first.
    EXPECT_EQ(media_store::serialize_media_file_with_folder(picked_file()).value(),
              serialized(picked_file()));
}

TEST(MediaFileSerialize, EscapesOnlyQuotesBackslashesAndControlCharacters) {
    MediaFile file = picked_file();
    file.name = "a\"b\\c/d\n\t\x01\x1f\x7f é😀";
    std::string text = serialized(file);
    EXPECT_NE(text.find(R"("name":"a\"b\\c/d\n\t\u0001\u001f)"
                        "\x7f"
                        R"( é😀")"),
              std::string::npos)
        << text;
    auto back = decode_media_file(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->name, file.name);
}

TEST(MediaFileSerialize, RefusesATextThatIsNotUtf8) {
    MediaFile file = picked_file();
    // The byte 0xff cannot occur in UTF-8. The fault has to name the offending field, which is why
    // another field than the name is broken here.
    file.mime = "text/\xff";
    auto text = media_store::serialize_media_file(file);
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().find("`mime`"), std::string::npos) << text.error();
}

TEST(MediaFileSerialize, EmbeddedFormSortsItsKeysBytewise) {
    MediaFile file = chunk_file();
    file.folder = FolderManifest{
        .version = 1, .name = "D", .entry_count = 3, .file_count = 2, .directory_count = 1};
    // Unlike the stored form, this one includes the folder, and the folder's own keys are sorted
    // too, from `directoryCount` to `version`.
    EXPECT_EQ(
        media_store::embedded_media_file(file).dump(),
        std::string(R"({"byteLength":5,"cacheCreatedAt":1700000000123,"cachePurpose":"chunk",)"
                    R"("cacheSessionId":")") +
            kSession +
            R"(","complete":false,"folder":{"directoryCount":1,"entryCount":3,)"
            R"("fileCount":2,"name":"D","version":1},"handle":")" +
            kHandle + R"(","mime":"text/plain","name":"会议记录.txt","owned":true})");
    // An absent cache field has no key at all, as opposed to a key with a null value.
    EXPECT_FALSE(media_store::embedded_media_file(picked_file()).contains("cachePurpose"));
}

TEST(MediaFileDecode, RoundTripsEveryField) {
    // One record has no cache fields and the other has all three, so both the absent and the
    // present state of each optional make the round trip.
    for (const MediaFile& file : {picked_file(), chunk_file()}) {
        auto back = decode_media_file(serialized(file));
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(back->handle, file.handle);
        EXPECT_EQ(back->name, file.name);
        EXPECT_EQ(back->mime, file.mime);
        EXPECT_EQ(back->byte_length, file.byte_length);
        EXPECT_EQ(back->owned, file.owned);
        EXPECT_EQ(back->complete, file.complete);
        EXPECT_EQ(back->cache_purpose, file.cache_purpose);
        EXPECT_EQ(back->cache_created_at, file.cache_created_at);
        EXPECT_EQ(back->cache_session_id, file.cache_session_id);
        EXPECT_FALSE(back->folder.has_value());
    }
}

// The six required members of a valid record, to which each case adds its own.
const std::string kRequired =
    R"("handle":"h","name":"n","mime":"m","byteLength":7,"owned":true,"complete":true)";

// `extra` is pasted directly after the last required member, so it must be empty or begin with a
// comma.
std::string with_required(const std::string& extra) {
    return "{" + kRequired + extra + "}";
}

// `fault` is a fragment that the error must contain, not the whole message, so a case does not
// have to spell out its position.
struct DecodeCase {
    const char* what;
    std::string text;
    const char* fault; // empty: decodes
};

TEST(MediaFileDecode, AcceptsAndRefusesAsTheRecordRulesSay) {
    // A known key may appear once, even if the repeated value is equal or null, while an unknown
    // key may repeat but its value must still be well-formed JSON. Integers are judged by how they
    // are written: 12.0 and 1.2e1 are refused although both equal 12. The largest byte length is
    // 18446744073709551615, the top of an unsigned 64-bit integer, and one more is out of range. A
    // purpose is a string or a one-key object holding null. Arrays need six to nine values.
    const std::vector<DecodeCase> cases = {
        {"keys in another order",
         R"({"complete":false,"owned":true,"byteLength":0,"mime":"m","name":"n","handle":"h"})",
         ""},
        {"unknown keys, folder included, skipped",
         with_required(
             R"(,"folder":{"version":1,"a":[1,-2.5e3,{"b":null}]},"x":"\u00e9\ud83d\ude00")"),
         ""},
        {"an unknown key given twice", with_required(R"(,"x":1,"x":2)"), ""},
        {"escaped key names match",
         R"({"h\u0061ndle":"h","name":"n","mime":"m","byteLength":7,)"
         R"("owned":true,"complete":true})",
         ""},
        {"handle given twice with equal values", with_required(R"(,"handle":"h")"),
         "duplicate field `handle`"},
        {"a null cache field given twice",
         with_required(R"(,"cacheSessionId":null,"cacheSessionId":null)"),
         "duplicate field `cacheSessionId`"},
        {"byteLength 12.0",
         R"({"handle":"h","name":"n","mime":"m","byteLength":12.0,"owned":true,"complete":true})",
         "floating point `12.0`"},
        {"byteLength 1.2e1",
         R"({"handle":"h","name":"n","mime":"m","byteLength":1.2e1,"owned":true,"complete":true})",
         "floating point `1.2e1`"},
        {"byteLength -1",
         R"({"handle":"h","name":"n","mime":"m","byteLength":-1,"owned":true,"complete":true})",
         "integer `-1`"},
        {"byteLength as a string",
         R"({"handle":"h","name":"n","mime":"m","byteLength":"7","owned":true,"complete":true})",
         "invalid type: a string"},
        {"byteLength at the largest value",
         R"({"handle":"h","name":"n","mime":"m","byteLength":18446744073709551615,"owned":true,"complete":true})",
         ""},
        {"byteLength past the largest value",
         R"({"handle":"h","name":"n","mime":"m","byteLength":18446744073709551616,"owned":true,"complete":true})",
         "out of range"},
        {"cacheCreatedAt 1.0", with_required(R"(,"cacheCreatedAt":1.0)"), "floating point"},
        {"owned as a string",
         R"({"handle":"h","name":"n","mime":"m","byteLength":7,"owned":"true","complete":true})",
         "invalid type"},
        {"name as null",
         R"({"handle":"h","name":null,"mime":"m","byteLength":7,"owned":true,"complete":true})",
         "invalid type: null"},
        {"mime missing", R"({"handle":"h","name":"n","byteLength":7,"owned":true,"complete":true})",
         "missing field `mime`"},
        {"the purpose capitalised", with_required(R"(,"cachePurpose":"Chunk")"),
         "unknown variant `Chunk`"},
        {"the purpose as a one-key object", with_required(R"(,"cachePurpose":{"chunk":null})"), ""},
        {"a purpose object with a value", with_required(R"(,"cachePurpose":{"chunk":1})"),
         "expected null"},
        {"a purpose object with two keys",
         with_required(R"(,"cachePurpose":{"chunk":null,"download":null})"), "single key"},
        {"an unknown value that is not well-formed", with_required(R"(,"x":[1,])"),
         "expected a value"},
        {"an unknown value with a lone surrogate", with_required(R"(,"x":"\ud800")"),
         "lone leading surrogate"},
        {"a raw control character in a string", with_required(",\"x\":\"a\tb\""),
         "control character"},
        {"leading zeros", with_required(R"(,"x":012)"), "expected `,` or `}`"},
        {"a trailing comma", "{" + kRequired + ",}", "expected a string key"},
        {"blank lines after the record", with_required("") + "\n\n \t\r\n", ""},
        {"a second JSON value after the record", with_required("") + "\n{}", "trailing characters"},
        {"not an object", R"("record")", "expected struct MediaFile"},
        {"nothing at all", "  ", "end of input"},
        {"an object cut short", R"({"handle":"h","na)", "end of input"},
        {"array of six values", R"(["h","n","m",7,true,false])", ""},
        {"array of nine values with null cache fields",
         R"(["h","n","m",7,true,false,null,null,null])", ""},
        {"array of five values", R"(["h","n","m",7,true])",
         "invalid length 5, expected struct MediaFile with 9 elements"},
        {"empty array", "[]", "invalid length 0, expected struct MediaFile with 9 elements"},
        {"array of ten values", R"(["h","n","m",7,true,false,"chunk",1,"s",0])",
         "more than 9 values"},
    };
    for (const auto& c : cases) {
        // Adds the description to failures inside this iteration, which otherwise would not tell
        // which table row they belong to.
        SCOPED_TRACE(c.what);
        auto decoded = decode_media_file(c.text);
        if (std::string(c.fault).empty()) {
            EXPECT_TRUE(decoded.has_value()) << decoded.error();
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_NE(decoded.error().find(c.fault), std::string::npos) << decoded.error();
            // Every refusal in the table must also carry a position, whatever its cause.
            EXPECT_NE(decoded.error().find(" at line "), std::string::npos) << decoded.error();
        }
    }
}

TEST(MediaFileDecode, NullCacheFieldsAndOtherFormsDecodeToTheirValues) {
    // A null cache field decodes to the same empty optional as a missing key, although the two are
    // written differently.
    auto nulls = decode_media_file(
        with_required(R"(,"cachePurpose":null,"cacheCreatedAt":null,"cacheSessionId":null)"));
    ASSERT_TRUE(nulls.has_value()) << nulls.error();
    EXPECT_FALSE(nulls->cache_purpose || nulls->cache_created_at || nulls->cache_session_id);

    auto object_purpose = decode_media_file(
        with_required(R"(,"cachePurpose": { "download" : null },"cacheCreatedAt":0)"));
    ASSERT_TRUE(object_purpose.has_value()) << object_purpose.error();
    EXPECT_EQ(object_purpose->cache_purpose, CachePurpose::download);
    // An empty optional does not compare equal to 0, so this shows that a timestamp of zero is
    // kept as a value and not taken for an absent one.
    EXPECT_EQ(object_purpose->cache_created_at, 0u);

    // Array values are matched by position, in the order in which the stored form writes its keys.
    // `owned` and `complete` get opposite values here so that swapping them would be noticed.
    auto array = decode_media_file(R"(["h","n","m",7,false,true,"chunk",42,"s"])");
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(array->handle, "h");
    EXPECT_EQ(array->byte_length, 7u);
    EXPECT_FALSE(array->owned); // the decoder leaves that judgement to the load
    EXPECT_TRUE(array->complete);
    EXPECT_EQ(array->cache_purpose, CachePurpose::chunk);
    EXPECT_EQ(array->cache_created_at, 42u);
    EXPECT_EQ(array->cache_session_id, "s");

    // The three cache values may be left off the end of an array, and they then decode as absent.
    auto six = decode_media_file(R"(["h","n","m",7,true,false])");
    ASSERT_TRUE(six.has_value());
    EXPECT_FALSE(six->cache_purpose || six->cache_created_at || six->cache_session_id);
}

TEST(MediaFileDecode, FaultNamesItsLineAndColumn) {
    // The second "handle" key starts at line 3, column 3.
    auto decoded = decode_media_file("{\n  " + kRequired + ",\n  \"handle\": \"again\"\n}");
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), "duplicate field `handle` at line 3 column 3");

    auto trailing = decode_media_file(with_required("") + "\n x");
    ASSERT_FALSE(trailing.has_value());
    EXPECT_EQ(trailing.error(), "trailing characters after the record at line 2 column 2");
}

} // namespace
