// The answer writer must give the library's text byte for byte, and fail where and as it fails,
// for every string a column or a file can hold.
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The library's text, or its error.
template <typename Json> std::string library_text(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& error) {
        return std::string("error: ") + error.what();
    }
}

// Plain text is what the library writes as it stands, in ASCII.
bool plain_by_definition(const std::string& text) {
    // Non-ASCII counts as not plain although the library writes valid UTF-8 unescaped, so "é" is
    // refused here.
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    // The two match only if nothing was escaped: a quote mark gains a backslash and differs, while
    // 0x7f is written raw and counts as plain.
    return library_text(json(text)) == '"' + text + '"';
}

// Uses the same error prefix as library_text, so a test also fails when just one side throws or
// when the messages differ.
template <typename Json> std::string our_text(const Json& value) {
    try {
        return common::dump_json(value);
    } catch (const nlohmann::json::exception& error) {
        return std::string("error: ") + error.what();
    }
}

TEST(JsonText, StringsReadAsTheLibraryWritesThem) {
    // The string with a NUL is given its length, 12, because a plain literal would end at the NUL.
    // The long one puts multi-byte characters and an escape before 1015 plain bytes.
    std::vector<std::string> cases = {
        "",
        "plain",
        "\"",
        "\\",
        "\x7f",
        "\b\f\n\r\t",
        std::string("nul \0 inside", 12),
        "é",
        "笔记 1\n" + std::string(1015, 'x'),
        "\xF0\x9F\x98\x80 emoji",
        "\xE2\x80\xA8 line separator",
        "\xEF\xBF\xBF",
        "\xF4\x8F\xBF\xBF",
        "{\"opId\":\"a\",\"body\":\"笔记\\n\"}",
    };
    // Every ASCII byte alone and at each place around the sixteen- and sixty-four-byte steps.
    for (int c = 0; c < 0x80; ++c) {
        for (std::size_t length : {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129}) {
            // First, middle and last place; at length 1 the three coincide.
            for (std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
                std::string text(length, 'a');
                text[at] = static_cast<char>(c);
                cases.push_back(text);
            }
        }
    }
    for (const auto& text : cases) {
        json value = text;
        EXPECT_EQ(our_text(value), library_text(value)) << testing::PrintToString(text);
        EXPECT_EQ(common::is_plain_json_text(text), plain_by_definition(text))
            << testing::PrintToString(text);
    }
}

TEST(JsonText, TextThatIsNotUtf8FailsAsTheLibraryFails) {
    // Stray continuation bytes, overlong forms, encoded surrogates, values above U+10FFFF, bytes
    // that can never start a sequence, and sequences cut short.
    const std::vector<std::string> cases = {
        "\x80",
        "\xBF",
        "\xC0\x80",
        "\xC1\xBF",
        "\xC2",
        "\xC2\x41",
        "\xE0\x80\x80",
        "\xE0\x9F\xBF",
        "\xED\xA0\x80",
        "\xED\xBF\xBF",
        "\xE4\xB8",
        "\xE4\xB8x",
        "\xF0\x80\x80\x80",
        "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",
        "\xF8\x88\x80\x80\x80",
        "\xFF",
        "\xFE",
        "\xF0\x9F\x98",
    };
    for (const auto& bad : cases) {
        // Alone, a cut sequence meets the end of the string; with "tail" after it, it meets a
        // wrong byte instead. The twenty letters move the fault past the first sixteen bytes.
        for (const auto& text : {bad, "ok " + bad, std::string(20, 'a') + bad + "tail"}) {
            json value = text;
            std::string expected = library_text(value);
            // Makes sure the library really refuses the text; otherwise two equal successes would
            // pass as a test of failure.
            ASSERT_TRUE(expected.starts_with("error: ")) << testing::PrintToString(text);
            // For an invalid byte the library's message names its index in the string, so equal
            // texts also mean that both stopped at the same place.
            EXPECT_EQ(our_text(value), expected) << testing::PrintToString(text);
            // In a key and deep in a row too.
            json row = {{"rows", json::array({json{{text, 1}}})}};
            EXPECT_EQ(our_text(row), library_text(row)) << testing::PrintToString(text);
        }
    }
}

TEST(JsonText, RandomStringsReadAsTheLibraryWritesThem) {
    // Pieces that a careless scan gets wrong: escapes, and sequences whole, cut or malformed.
    const std::vector<std::string> valid = {
        "a",
        "xyz",
        " ",
        "\"",
        "\\",
        "\n",
        "\x01",
        "\x1f",
        "\x7f",
        "é",
        "笔",
        "\xF0\x9F\x98\x80",
        "\xE2\x80\xA8",
        std::string(16, 'p'),
        std::string(40, 'q'),
    };
    // Broken pieces can join into valid ones: "\xC3" followed by "\x80" is a whole character. The
    // expected result therefore comes from the library, not from which pieces were drawn.
    std::vector<std::string> any = valid;
    any.insert(any.end(),
               {"\xC3", "\x80", "\xE4\xB8", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"});
    std::mt19937 random(20261217);
    // Zero pieces are possible, so the empty string is drawn too; forty pieces of forty bytes make
    // the longest, 1600 bytes.
    std::uniform_int_distribution<int> count(0, 40);
    for (int round = 0; round < 20000; ++round) {
        // Half the strings are UTF-8 throughout, so that most of those are written, not refused.
        const auto& pieces = round % 2 == 0 ? valid : any;
        // The range includes both ends, hence the size less one.
        std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
        std::string text;
        for (int i = count(random); i > 0; --i)
            text += pieces[piece(random)];
        json value = text;
        // Stops at the first mismatch and prints the string, which the fixed seed brings back on
        // the next run.
        ASSERT_EQ(our_text(value), library_text(value)) << testing::PrintToString(text);
        ASSERT_EQ(common::is_plain_json_text(text), plain_by_definition(text))
            << testing::PrintToString(text);
    }
}

TEST(JsonText, ValuesOfEveryKindReadAsTheLibraryWritesThem) {
    json rows = json::array();
    // Covers the edges of number output: both ends of the 64-bit integers, a whole double that
    // must keep its ".0", negative zero, and NaN and infinity, which the library writes as null.
    rows.push_back({{"id", "n1"},
                    {"body", "笔记\n\"quoted\""},
                    {"pinned", 0},
                    {"deletedAt", nullptr},
                    {"flag", true},
                    {"off", false},
                    {"big", std::numeric_limits<std::int64_t>::max()},
                    {"small", std::numeric_limits<std::int64_t>::min()},
                    {"huge", std::numeric_limits<std::uint64_t>::max()},
                    {"tenth", 0.1},
                    {"whole", 1.0},
                    {"negativeZero", -0.0},
                    {"far", 1e300},
                    {"nan", std::nan("")},
                    {"infinite", std::numeric_limits<double>::infinity()},
                    {"empty", json::object()},
                    {"none", json::array()},
                    {"nested", {{"a", {1, 2, {{"b", "c"}}}}}},
                    {"bytes", json::binary({1, 2, 3})}});
    // Empty containers and an empty string inside a row, where separators and brackets are easily
    // misplaced.
    rows.push_back(json::array({json::array(), json::object(), "", 7}));
    EXPECT_EQ(our_text(rows), library_text(rows));
    // Single values at the top level, with no array or object around them.
    for (const json& scalar : {json(nullptr), json(true), json(42), json(-1.5), json("x")})
        EXPECT_EQ(our_text(scalar), library_text(scalar));

    // Members keep the order their kind of object gives them.
    ordered_json ordered = {{"z", 1}, {"a", {{"y", "笔"}, {"b", nullptr}}}, {"m", {3, 2, 1}}};
    // "z" comes before "a" here; a plain json object would sort its keys and hide a writer that
    // reorders members.
    EXPECT_EQ(our_text(ordered), library_text(ordered));
    // A fixed text as well, so the order is checked even if both writers changed it in the same
    // way.
    EXPECT_EQ(our_text(ordered), R"({"z":1,"a":{"y":"笔","b":null},"m":[3,2,1]})");
}

} // namespace
