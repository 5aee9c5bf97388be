// native_pairing_import_config through the command channel, and its request checks.
#include "note_fixture.h"
#include "pairing_store/pairing_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using note_testing::Answer;
using note_testing::file_bytes;
using note_testing::Json;
using note_testing::Session;

// Holds 43 characters of unpadded base64url. They carry 43 * 6 = 258 bits for 32 bytes, so the two
// lowest bits of the last character must be zero. The closing 8 has index 60, binary 111100, and
// meets that.
constexpr const char* kSessionId = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr const char* kServer = "https://sync.tarnwick.example";
// The quote and the backslash are the only characters of a valid value that need escaping.
const std::string kToken = R"(tok"en\with/printable-ascii-0123456789)";
// After the five-character prefix come 43 characters under the same rule as the session id. The
// closing k has index 36, binary 100100, so its two spare bits are clear.
constexpr const char* kVaultKey = "twk1.AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK-2vcTL0tk";

// Builds a valid request and lays the changes over it key by key. A test that passes one field
// therefore keeps the other three valid, and the answer can be put down to that field.
Json import_request(const Json& changes = Json::object()) {
    Json request = {{"sessionId", kSessionId},
                    {"serverUrl", kServer},
                    {"serverToken", kToken},
                    {"vaultKey", kVaultKey}};
    request.update(changes);
    return request;
}

// The same request as a struct, for calling the validator directly without a session. The values
// go in by position, so their order here has to follow the order of the struct's fields.
requests::ImportRequest record(const Json& changes = Json::object()) {
    Json request = import_request(changes);
    return {request["sessionId"], request["serverUrl"], request["serverToken"],
            request["vaultKey"]};
}

// Gives a test its own folder and session. The folder is declared before the session because the
// session is constructed from its path; that order also destroys the session first, while the
// folder still exists.
class PairingStoreImportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session_.load().ok); }

    // Takes the value as JSON text, so a string has to bring its own quotes. The upsert works
    // whether or not the key already has a row. A failed assertion leaves this helper only, and
    // the calling test runs on.
    void set_meta(const std::string& key, const std::string& value_json) {
        ASSERT_TRUE(session_
                        .execute("INSERT INTO meta (key, value_json) VALUES ($1, $2) ON "
                                 "CONFLICT(key) DO UPDATE SET value_json = excluded.value_json",
                                 {key, value_json})
                        .ok);
    }

    // Returns the whole table as key to stored JSON text, without parsing the values, so
    // expectations must spell out quotes and escapes. It uses EXPECT because a fatal assertion
    // cannot be used in a function that returns a value; a failed query marks the test failed and
    // yields an empty object.
    Json meta() {
        auto answer = session_.select("SELECT key, value_json FROM meta ORDER BY key");
        EXPECT_TRUE(answer.ok) << answer;
        Json rows = Json::object();
        if (answer.ok)
            for (const auto& row : answer.value())
                rows[row["key"].get<std::string>()] = row["value_json"];
        return rows;
    }

    // Comparing the raw database file before and after a call is stricter than comparing rows, as
    // it also covers what the file holds outside the meta table.
    std::string bytes() { return file_bytes(session_.database_path()); }

    testing_support::TempDir home_;
    Session session_{home_.path()};
};

// The complete meta table after an import into a new store. The session id is kept under
// pairingImportId, and the values are JSON text: the quote and the backslash in the token each
// gain a backslash, while the slash stays bare.
const Json kImported = {{"pairingImportId", R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8")"},
                        {"serverToken", R"("tok\"en\\with/printable-ascii-0123456789")"},
                        {"serverUrl", R"("https://sync.tarnwick.example")"},
                        {"vaultKey", R"("twk1.AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK-2vcTL0tk")"}};

// A repeated import has to be recognised from what is stored, because the second call must answer
// true without touching the file. The comparison with the full table also shows that the first
// call adds four rows and nothing else.
TEST_F(PairingStoreImportTest, TheSameImportTwiceWritesOnceAndAnswersTrueBothTimes) {
    ASSERT_TRUE(session_.import(import_request()).is(true));
    EXPECT_EQ(meta(), kImported);

    std::string after_first = bytes();
    EXPECT_TRUE(session_.import(import_request()).is(true));
    EXPECT_EQ(bytes(), after_first);
}

// JSON null, an empty string and a missing row, here the vault key, all count as not configured.
// An older pairing id left without such values does not block the import either; it is
// overwritten.
TEST_F(PairingStoreImportTest, AnEmptyOrNullConfigurationCountsAsNoneAndIsReplaced) {
    set_meta("serverUrl", "null");
    set_meta("serverToken", R"("")");
    set_meta("pairingImportId", R"("an older pairing")");
    set_meta("deviceId", R"("kept")");

    ASSERT_TRUE(session_.import(import_request()).is(true));

    // The device id is no part of the request and must survive, so an import may replace its own
    // four keys but must not clear the table.
    Json expected = kImported;
    expected["deviceId"] = R"("kept")";
    EXPECT_EQ(meta(), expected);
}

// One stored value that is neither null nor empty is enough to refuse. The second case holds the
// same address, token and vault key under a different pairing id and is still refused, so equal
// values alone do not make a repeat. The number 0 as a token is unusable, yet it counts as
// present.
TEST_F(PairingStoreImportTest, AnotherStoredConfigurationIsNeverReplaced) {
    struct Stored {
        const char* name;
        std::vector<std::pair<std::string, std::string>> rows;
    };
    const std::vector<Stored> cases = {
        {"another token",
         {{"serverUrl", R"("https://sync.tarnwick.example")"},
          {"serverToken", R"("another-token-of-thirty-two-bytes-or-more")"},
          {"vaultKey", kImported["vaultKey"]}}},
        {"the same three values from another pairing",
         {{"serverUrl", kImported["serverUrl"]},
          {"serverToken", kImported["serverToken"]},
          {"vaultKey", kImported["vaultKey"]},
          {"pairingImportId", R"("another pairing")"}}},
        {"a server address alone", {{"serverUrl", R"("https://other.example")"}}},
        {"a vault key alone", {{"vaultKey", kImported["vaultKey"]}}},
        {"a token that is not a JSON string", {{"serverToken", "0"}}},
    };
    for (const auto& stored : cases) {
        SCOPED_TRACE(stored.name);
        // A new folder and session for each case keep the rows of one case from deciding the
        // answer of the next.
        testing_support::TempDir home;
        Session session(home.path());
        ASSERT_TRUE(session.load().ok);
        for (const auto& [key, value] : stored.rows)
            ASSERT_TRUE(
                session.execute("INSERT INTO meta (key, value_json) VALUES ($1, $2)", {key, value})
                    .ok);
        // Taken after the rows are inserted, so that a difference later can only come from the
        // import.
        std::string before = file_bytes(session.database_path());

        // A conflict is a normal answer with the value false. A malformed request gets an error
        // instead, as the next test shows.
        EXPECT_TRUE(session.import(import_request()).is(false));
        EXPECT_EQ(file_bytes(session.database_path()), before);
    }
}

// Each case breaks one field and mostly one rule. The session id ending in 9 has the right length
// and alphabet, but 9 has index 61, binary 111101, so a spare bit is set. The one containing a
// plus sign has 43 characters and fails on the alphabet alone. The tokens with a space or a
// non-ASCII character are 41 and 42 bytes long, within the length limits, so only their content
// can be the reason.
TEST_F(PairingStoreImportTest, EachMalformedFieldIsRefusedAndNothingIsWritten) {
    const std::vector<std::pair<const char*, Json>> cases = {
        {"a padded session id", {{"sessionId", std::string(kSessionId) + "="}}},
        {"a session id with spare bits set",
         {{"sessionId", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9"}}},
        {"a short session id", {{"sessionId", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh"}}},
        {"a standard base64 session id",
         {{"sessionId", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd+h8"}}},
        {"a trailing slash", {{"serverUrl", "https://sync.tarnwick.example/"}}},
        {"http", {{"serverUrl", "http://sync.tarnwick.example"}}},
        {"a user name", {{"serverUrl", "https://me@sync.tarnwick.example"}}},
        {"an empty query", {{"serverUrl", "https://sync.tarnwick.example?"}}},
        {"a token of 31 bytes", {{"serverToken", std::string(31, 't')}}},
        {"a token of 513 bytes", {{"serverToken", std::string(513, 't')}}},
        {"a token with a space",
         {{"serverToken", std::string(20, 't') + " " + std::string(20, 't')}}},
        {"a token with a byte above 0x7e", {{"serverToken", std::string(40, 't') + "\xC3\xA9"}}},
        {"a vault key prefix in upper case",
         {{"vaultKey", "TWK1.AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK-2vcTL0tk"}}},
        {"a padded vault key", {{"vaultKey", std::string(kVaultKey) + "="}}},
        {"a vault key of 44 characters", {{"vaultKey", std::string(kVaultKey) + "A"}}},
        {"a vault key with spare bits set",
         {{"vaultKey", "twk1.AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK-2vcTL0tl"}}},
        {"a vault key prefix alone", {{"vaultKey", "twk1."}}},
    };
    // One snapshot serves the whole table: since no case may write, a write by one of them still
    // shows in the comparison after the loop.
    std::string before = bytes();
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        Answer answer = session_.import(import_request(change));
        // The code is the same whichever field is wrong. The search below looks for three letters,
        // so an answer that merely contained the word token would fail it too.
        EXPECT_TRUE(answer.is_error("pairing_invalid_config")) << answer;
        // The refusal names no value, so no secret travels back in it.
        EXPECT_EQ(answer.payload.find("tok"), std::string::npos);
    }
    EXPECT_EQ(bytes(), before);
}

TEST_F(PairingStoreImportTest, TheOtherPrefixAndTheLongestTokenAndAddressPass) {
    // The scheme and the ending take 8 characters each, leaving 496 for the first label: 8 + 496 +
    // 8 = 512, the longest address accepted. One more character is refused in the address table
    // further down.
    std::string address = "https://" + std::string(512 - 8 - 8, 'a') + ".example";
    ASSERT_EQ(address.size(), 512u);
    // Uses the upper limits together: 512 bytes of token, made of the tilde, 0x7e, the highest
    // byte allowed. The session id can serve as the key's body because both follow the same
    // 32-byte base64url rule.
    auto answer =
        session_.import(import_request({{"serverUrl", address},
                                        {"serverToken", std::string(512, '~')},
                                        {"vaultKey", std::string("qxk1.") + kSessionId}}));
    ASSERT_TRUE(answer.is(true)) << answer;
    EXPECT_EQ(meta()["vaultKey"], std::string("\"qxk1.") + kSessionId + "\"");
}

// Both requests are started before either is waited for, so they can overlap. They differ in token
// and session id, and those are the two rows that would expose a mixture of both imports.
TEST_F(PairingStoreImportTest, TwoImportsOfDifferentConfigurationsAtOnceLeaveOneWholeSet) {
    auto first = session_.start(note_testing::kImport, {{"request", import_request()}});
    auto second = session_.start(
        note_testing::kImport,
        {{"request",
          import_request({{"serverToken", std::string(40, 'z')},
                          {"sessionId", "__________________________________________8"}})}});
    Answer a = session_.wait(first), b = session_.wait(second);
    ASSERT_TRUE(a.ok && b.ok) << a << " " << b;
    // Exactly one may win. Which one is left open, so the checks below follow the answer instead
    // of expecting the first to succeed.
    ASSERT_NE(a.is(true), b.is(true)) << a << " " << b;

    Json stored = meta();
    if (a.is(true)) {
        EXPECT_EQ(stored, kImported);
    } else {
        EXPECT_EQ(stored["serverToken"], "\"" + std::string(40, 'z') + "\"");
        EXPECT_EQ(stored["pairingImportId"], R"("__________________________________________8")");
    }
}

TEST(PairingStoreValueTest, EncodesAsThePagesJsonSerialisation) {
    auto encoded = pairing_store::encode_pairing_value_json("a\"b\\c/\xC3\xA9\n\x01");
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded.value(), "\"a\\\"b\\\\c/\xC3\xA9\\n\\u0001\"");

    // 0xC3 opens a two-byte UTF-8 sequence that never continues. The encoder must report an error
    // and not store a replacement character.
    auto broken = pairing_store::encode_pairing_value_json("\xC3");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "pairing_local_storage_failed");
}

// Answers as a WHATWG URL parser gives them (checked against Node's URL): a server address
// passes only when it is the serialisation of its own https origin.
TEST(PairingStoreServerUrlTest, OnlyTheSerialisationOfAnHttpsOriginPasses) {
    // Many refused entries are valid URLs spelled differently from their serialisation. Port 443
    // is the https default and would be dropped, and 1.2.3 would become 1.2.0.3. [1:0::2:0:0:3]
    // and [1::2:0:0:3] are the same address, but only the second compresses the whole run of three
    // zeros. A last label made of digits makes the host an IPv4 address, so foo.123 fails while
    // 123.foo and 1e3 remain names. Two literals are split because a hex escape would otherwise
    // swallow the letter after it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://a.example", true},
        {"https://a.example:8443", true},
        {"https://a.example:0", true},
        {"https://a.example:65535", true},
        {"https://a.example.", true},
        {"https://localhost", true},
        {"https://1.2.3.4", true},
        {"https://0.0.0.0:8443", true},
        {"https://123.foo", true},
        {"https://1e3", true},
        {"https://[::1]", true},
        {"https://[::1]:8443", true},
        {"https://[1::2:0:0:3]", true},
        {"https://[::ffff:7f00:1]", true},
        {"https://[1:2:3:4:5:6:7:8]", true},
        {"https://xn--bcher-kva.example", true},
        {"https://xn--mnchen-3ya.de", true},
        {"https://xn----7sbbcjfh4bhh.xn--p1ai", true},
        {"https://a_b.example", true},
        {"https://-a.example", true},
        {"https://ab--c.example", true},
        {"https://a..b", true},
        {"https://a.example:443", false},
        {"https://a.example/", false},
        {"https://a.example:", false},
        {"https://a.example:080", false},
        {"https://a.example:65536", false},
        {"https://A.example", false},
        {"HTTPS://a.example", false},
        {"http://a.example", false},
        {"wss://a.example", false},
        {" https://a.example", false},
        {"https://a.example ", false},
        {"https://a.ex\tample", false},
        {"https://u@a.example", false},
        {"https://:p@a.example", false},
        {"https://a.example?", false},
        {"https://a.example#", false},
        {"https:a.example", false},
        {"https:///a.example", false},
        {"https://", false},
        {"https://b\xC3\xBC"
         "cher.example",
         false},
        {"https://xn--Bcher-kva.example", false},
        {"https://xn--abc.example", false},
        {"https://xn--a-ecp.ru", false},
        {"https://ex\xE2\x80\x8D"
         "ample",
         false},
        {"https://a%41", false},
        {"https://a^b", false},
        {"https://a|b", false},
        {"https://01.2.3.4", false},
        {"https://1.2.3", false},
        {"https://0x7f.0.0.1", false},
        {"https://1.2.3.4.", false},
        {"https://256.1.1.1", false},
        {"https://4294967295", false},
        {"https://foo.123", false},
        {"https://foo.0x1", false},
        {"https://0x", false},
        {"https://a.09", false},
        {"https://[0:0:0:0:0:0:0:1]", false},
        {"https://[::ffff:127.0.0.1]", false},
        {"https://[ABCD::]", false},
        {"https://[1:0::2:0:0:3]", false},
        {"https://[1:2:3:4:5:6:7::]", false},
        {"https://[::1]/", false},
        {"https://[::1", false},
        {"https://" + std::string(513 - 8 - 8, 'a') + ".example", false},
    };
    // The other three fields stay valid, so the result depends on the address alone.
    for (const auto& [url, passes] : cases)
        EXPECT_EQ(pairing_store::validate_pairing_config(record({{"serverUrl", url}})), passes)
            << url;
}

// The last character decides canonical form: E has index 4, binary 000100, and 8 has index 60,
// both with the two spare bits clear, while B has index 1 and sets one. An equals sign as the 43rd
// character keeps the length right, so it has to be refused by the alphabet.
TEST(PairingStoreBase64Test, OnlyTheCanonicalUnpaddedTextOf32BytesPasses) {
    EXPECT_TRUE(pairing_store::is_canonical_base64url_32(kSessionId));
    EXPECT_TRUE(pairing_store::is_canonical_base64url_32(std::string(42, 'A') + "E"));
    EXPECT_TRUE(pairing_store::is_canonical_base64url_32(std::string(42, '_') + "8"));
    for (const std::string& text :
         {std::string(42, 'A') + "B", std::string(42, 'A') + "=", std::string(42, 'A'),
          std::string(44, 'A'), std::string(42, 'A') + "+", std::string(kSessionId) + "=",
          std::string()})
        EXPECT_FALSE(pairing_store::is_canonical_base64url_32(text)) << text;
}

} // namespace
