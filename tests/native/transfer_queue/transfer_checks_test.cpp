/*
 * Checks the transfer queue's validation helpers against tables of small JSON values and URLs,
 * mostly with one accepted or refused case per row. The descriptor tests go from validating input,
 * through the reduced object that validation returns, to matching an echoed item against a stored
 * one. The scope tests cover destination, vault and token, and the URL tests look at the parsed
 * host and port directly. Chunk lists and digests come last. The tests share no mutable state, so
 * they can run in any order.
 */
#include "queue_fixture.h"

#include "transfer_queue/destination_url.h"
#include "transfer_queue/transfer_checks.h"

namespace queue_testing {
namespace {

namespace tq = transfer_queue;

// Folds a result into one string so that a table can hold success and error codes in the same
// column: empty text means accepted, otherwise it is the code itself. The accepted JSON is
// dropped, so tests that need the value call the check directly.
std::string outcome(const common::Result<json>& result) {
    return result.has_value() ? "" : result.error();
}
// Needed beside the JSON overload because Result<void> is a separate type; both give the same text
// for the same outcome, so callers compare either kind of check alike.
std::string outcome(const common::Result<void>& result) {
    return result.has_value() ? "" : result.error();
}

// Starts from a valid descriptor and changes a field or two per row, so a refusal can be traced to
// the patch. Lengths sit on both sides of the limits: 8388608 bytes fill one chunk, one byte more
// needs two, and 1999999999 bytes need 239, since 238 chunks hold only 1996488704. 2000000000
// bytes would also need 239, so that row fails on its size, not on its count.
TEST(DescriptorRules, AcceptedAndRefusedShapes) {
    const std::string id = fixed_id('0');
    const std::string meta_16 = "twtm1.AAAAAAAAAAAAAAAA.";
    struct Case {
        const char* name;
        json patch;
        bool accepted;
    };
    // The prefix takes 23 bytes (6 for "twtm1.", 16 for the middle part, 1 for the dot), so 65513
    // letters bring the whole string to exactly 65536. The limit counts the entire text, not just
    // the third part.
    std::string long_meta = meta_16 + std::string(65536 - meta_16.size(), 'A');
    // The rows with 10.0 and 8388608.0 hold the right value as a floating-point JSON number and
    // are refused for the type alone. A recording needs an endedAt other than 0, while a transfer
    // may carry one without being refused.
    const Case cases[] = {
        {"1 byte, 1 chunk", {{"byteLength", 1}, {"chunkCount", 1}}, true},
        {"8388608 bytes, 1 chunk", {{"byteLength", 8388608}, {"chunkCount", 1}}, true},
        {"8388609 bytes, 2 chunks", {{"byteLength", 8388609}, {"chunkCount", 2}}, true},
        {"largest, 239 chunks", {{"byteLength", 1999999999}, {"chunkCount", 239}}, true},
        {"0 bytes", {{"byteLength", 0}, {"chunkCount", 0}}, false},
        {"2000000000 bytes", {{"byteLength", 2000000000}, {"chunkCount", 239}}, false},
        {"byteLength 10.0", {{"byteLength", 10.0}}, false},
        {"byteLength as text", {{"byteLength", "10"}}, false},
        {"chunkSize 8388608.0", {{"chunkSize", 8388608.0}}, false},
        {"wrong chunkCount", {{"chunkCount", 2}}, false},
        {"kind upload", {{"kind", "upload"}}, false},
        {"id upper case", {{"id", "A" + id.substr(1)}}, false},
        {"metadata of 65536 bytes", {{"encryptedMetadata", long_meta}}, true},
        {"metadata of 65537 bytes", {{"encryptedMetadata", long_meta + "A"}}, false},
        {"middle part of 15", {{"encryptedMetadata", "twtm1.AAAAAAAAAAAAAAA.AA"}}, false},
        {"middle part of 17", {{"encryptedMetadata", "twtm1.AAAAAAAAAAAAAAAAA.AA"}}, false},
        {"four parts", {{"encryptedMetadata", "twtm1.AAAAAAAAAAAAAAAA.AA.AA"}}, false},
        {"empty third part", {{"encryptedMetadata", "twtm1.AAAAAAAAAAAAAAAA."}}, false},
        {"upper-case prefix", {{"encryptedMetadata", "TWTM1.AAAAAAAAAAAAAAAA.AA"}}, false},
        {"padding", {{"encryptedMetadata", "twtm1.AAAAAAAAAAAAAAAA.AA=="}}, false},
        {"recording without endedAt", {{"kind", "recording"}}, false},
        {"recording with endedAt 0", {{"kind", "recording"}, {"endedAt", 0}}, false},
        {"recording with endedAt", {{"kind", "recording"}, {"endedAt", 5}}, true},
        {"transfer with endedAt", {{"endedAt", 5}}, true},
    };
    // The descriptor is rebuilt for each row because update changes it in place: patched keys are
    // replaced or added, the rest stay. With chunkCount patched to 2, for example, the length
    // stays at 10 bytes, which fit in one chunk.
    for (const Case& c : cases) {
        json value = descriptor(id, 10);
        value.update(c.patch);
        EXPECT_EQ(tq::validate_transfer_descriptor(value).has_value(), c.accepted) << c.name;
    }
    // The table compares acceptance only; this call pins the error code and shows that a value
    // that is not an object is reported through the result, not by an exception.
    EXPECT_EQ(outcome(tq::validate_transfer_descriptor(json::array())),
              "invalid_transfer_descriptor");
}

// Unknown keys are no error, they are just left out of the returned object. What happens to
// endedAt depends on the kind: it is dropped for a transfer and kept once the same input becomes a
// recording.
TEST(DescriptorRules, NormalisedDescriptorKeepsOnlyItsKeys) {
    json input = descriptor(fixed_id('0'), 10);
    input["name"] = "secret.txt";
    input["dedupToken"] = "twrd1.x";
    input["endedAt"] = 5;
    auto normalised = tq::validate_transfer_descriptor(input);
    ASSERT_TRUE(normalised.has_value());
    EXPECT_EQ(*normalised, descriptor(fixed_id('0'), 10));
    input["kind"] = "recording";
    normalised = tq::validate_transfer_descriptor(input);
    ASSERT_TRUE(normalised.has_value());
    // The count catches an unlisted key such as name or dedupToken slipping through, which looking
    // up endedAt alone would miss.
    EXPECT_EQ(normalised->size(), 7u);
    EXPECT_EQ(normalised->at("endedAt"), 5);
}

// The item may hold more than the stored descriptor: status and endedAt are extra here and the
// match still succeeds. A stored field must come back with the same JSON type as well, so 5.0 does
// not match 5, although the library's own == treats them as equal.
TEST(DescriptorRules, EchoIsComparedWithTypes) {
    json stored = descriptor(fixed_id('0'), 5);
    json item = stored;
    item["status"] = "uploading";
    item["endedAt"] = 3;
    EXPECT_EQ(outcome(tq::match_transfer_descriptor(item, stored)), "");
    item["byteLength"] = 5.0;
    EXPECT_EQ(outcome(tq::match_transfer_descriptor(item, stored)), "invalid_transfer_response");
    // Starts again from the stored copy so that the missing field is the only difference;
    // otherwise the 5.0 set above would already cause the refusal.
    item = stored;
    item.erase("encryptedMetadata");
    EXPECT_EQ(outcome(tq::match_transfer_descriptor(item, stored)), "invalid_transfer_response");
}

// Stricter than the library's ==, which converts between number types. Signed and unsigned 5 are
// equal, but 5.0 and 5e0 parse as floating point and differ from the integer 5, inside objects
// too.
TEST(JsonEquality, IntegersNeverEqualFractions) {
    EXPECT_TRUE(tq::json_equal(json::parse("5"), json::parse("5")));
    EXPECT_TRUE(tq::json_equal(json(std::int64_t{5}), json(std::uint64_t{5})));
    EXPECT_FALSE(tq::json_equal(json::parse("5"), json::parse("5.0")));
    EXPECT_FALSE(tq::json_equal(json::parse("5"), json::parse("5e0")));
    // Both numbers have the same 64 bits, so a comparison that casts unsigned to signed would call
    // them equal.
    EXPECT_FALSE(tq::json_equal(json::parse("-1"), json(UINT64_MAX)));
    EXPECT_TRUE(tq::json_equal(json::parse("[1,{\"a\":null}]"), json::parse("[1,{\"a\":null}]")));
    EXPECT_FALSE(tq::json_equal(json::parse("{\"a\":1}"), json::parse("{\"a\":1.0}")));
    EXPECT_FALSE(tq::json_equal(json::parse("{\"a\":1}"), json::parse("{\"b\":1}")));
    // A missing field and an explicit null compare as equal.
    EXPECT_TRUE(tq::field_equal(json::object(), "x", json({{"x", nullptr}}), "x"));
    EXPECT_EQ(
        tq::field_u64(json::parse(R"({"a":-1,"b":1.0,"c":"1","d":18446744073709551615})"), "d"),
        UINT64_MAX);
    // Negative, fractional, textual and missing fields (the last is "e") all read as 0, so a
    // caller cannot tell them from a stored 0 by this function alone.
    for (const char* key : {"a", "b", "c", "e"})
        EXPECT_EQ(tq::field_u64(json::parse(R"({"a":-1,"b":1.0,"c":"1"})"), key), 0u) << key;
}

TEST(ScopeRules, DestinationVaultAndTokenTable) {
    const std::string d = kDestination;
    struct Case {
        json destination;
        json vault;
        const char* error;
    };
    // The last row has both fields wrong and expects the server error, which fixes the order:
    // destination is judged before vaultId.
    const Case cases[] = {
        {d, kVault, ""},
        {"https://relay.example/api/transfers", kVault, ""},
        {"https://relay.example:8443/sub/api/transfers", kVault, ""},
        {"http://localhost/api/transfers", kVault, ""},
        {"http://LOCALHOST:1/api/transfers", kVault, ""},
        {"http://[::1]:8787/api/transfers", kVault, ""},
        // Addresses the interface builds from internationalised and other legal names.
        {"https://xn--bcher-kva.example/api/transfers", kVault, ""},
        {"https://XN--BCHER-KVA.example/api/transfers", kVault, ""},
        {"https://xn--4db.xn--fiqs8s:8443/api/transfers", kVault, ""},
        {"https://my_relay.example/api/transfers", kVault, ""},
        {"https://relay.example./api/transfers", kVault, ""},
        {"http://localhost.:8787/api/transfers", kVault, "invalid_transfer_server"},
        {"https://relay.example/a|b/[v2]/x^y/api/transfers", kVault, ""},
        {d + "/", kVault, "invalid_transfer_server"},
        {d + "?", kVault, "invalid_transfer_server"},
        {d + "#", kVault, "invalid_transfer_server"},
        {d + "?a=1", kVault, "invalid_transfer_server"},
        {"http://u@127.0.0.1:8787/api/transfers", kVault, "invalid_transfer_server"},
        {"http://u:p@127.0.0.1:8787/api/transfers", kVault, "invalid_transfer_server"},
        {"http://127.0.0.1:8787/API/transfers", kVault, "invalid_transfer_server"},
        {"http://192.168.1.2/api/transfers", kVault, "invalid_transfer_server"},
        {"http://127.0.0.2/api/transfers", kVault, "invalid_transfer_server"},
        {"http://localhost.example/api/transfers", kVault, "invalid_transfer_server"},
        {"http://127.0.0.1:8787/a b/api/transfers", kVault, "invalid_transfer_server"},
        {"http://127.0.0.1:8787/a%20b/api/transfers", kVault, "invalid_transfer_server"},
        {"https://relay.example/x/../api/transfers", kVault, "invalid_transfer_server"},
        {"https://relay.example/x..y/api/transfers", kVault, "invalid_transfer_server"},
        {"https://relay.example\\api/transfers", kVault, "invalid_transfer_server"},
        {" https://relay.example/api/transfers", kVault, "invalid_transfer_server"},
        {"https://relay.example/api/transfers\t", kVault, "invalid_transfer_server"},
        {"ftp://relay.example/api/transfers", kVault, "invalid_transfer_server"},
        {"/api/transfers", kVault, "invalid_transfer_server"},
        {"https://relay.example/" + std::string(2048 - 35, 'a') + "/api/transfers", kVault,
         "invalid_transfer_server"},
        {42, kVault, "invalid_transfer_server"},
        {nullptr, kVault, "invalid_transfer_server"},
        {d, nullptr, "invalid_transfer_vault"},
        {d, "twv1.AAAAAAAAAAAAAAAAAAAAAAA=", "invalid_transfer_vault"},
        {d, "twv1.AAAAAAAAAAAAAAAAAAAAAA.A", "invalid_transfer_vault"},
        {d, "twv1.AAAAAAAAAAAAAAAAAAAAAAA", "invalid_transfer_vault"},
        {d, "TWV1.AAAAAAAAAAAAAAAAAAAAAAAA", "invalid_transfer_vault"},
        {nullptr, nullptr, "invalid_transfer_server"},
    };
    for (const Case& c : cases) {
        json request = {{"destination", c.destination}, {"vaultId", c.vault}};
        EXPECT_EQ(outcome(tq::validate_destination(request, tq::ScopeAbsence::refused)), c.error)
            << request.dump();
    }
    // 2048 bytes pass, 2049 do not.
    std::string at_limit =
        "https://relay.example/" + std::string(2048 - 35, 'a') + "/api/transfers";
    // The fixed parts take 22 and 14 bytes, so 2013 letters give 2049, the length of the refused
    // row in the table. Erasing offset 22, the first letter of the path, leaves 2048 and changes
    // nothing else.
    ASSERT_EQ(at_limit.size(), 2049u);
    at_limit.erase(22, 1);
    EXPECT_EQ(outcome(tq::validate_destination({{"destination", at_limit}, {"vaultId", kVault}},
                                               tq::ScopeAbsence::refused)),
              "");

    // Only the set-scope flag lets both be absent; one of two null fails, server first.
    EXPECT_EQ(outcome(tq::validate_destination(json::object(), tq::ScopeAbsence::allowed)), "");
    // An explicit null counts as absent, just like the missing keys of the empty object.
    EXPECT_EQ(outcome(tq::validate_destination({{"destination", nullptr}, {"vaultId", nullptr}},
                                               tq::ScopeAbsence::allowed)),
              "");
    EXPECT_EQ(outcome(tq::validate_destination({{"destination", nullptr}, {"vaultId", kVault}},
                                               tq::ScopeAbsence::allowed)),
              "invalid_transfer_server");
    EXPECT_EQ(outcome(tq::validate_destination({{"destination", d}, {"vaultId", nullptr}},
                                               tq::ScopeAbsence::allowed)),
              "invalid_transfer_vault");

    struct TokenCase {
        json token;
        bool accepted;
    };
    // Space and tilde are the two ends of printable ASCII, and both pass; a tab and the two bytes
    // of an accented letter do not. The length may run from 1 to 4096.
    const TokenCase tokens[] = {{" ", true},
                                {"tok", true},
                                {std::string(4096, '~'), true},
                                {"", false},
                                {"\t", false},
                                {std::string(4097, 'a'), false},
                                {"caf\xC3\xA9", false},
                                {5, false},
                                {nullptr, false}};
    // The message is built only when a row fails, and dump throws on invalid UTF-8, so a new
    // non-ASCII row should be well-formed UTF-8 like the existing one.
    for (const TokenCase& t : tokens)
        EXPECT_EQ(tq::validate_transfer_token({{"serverToken", t.token}}).has_value(), t.accepted)
            << t.token.dump();
}

// Destination and vault both have to agree. A request that leaves them out is no wildcard: the
// empty object is a mismatch.
TEST(ScopeRules, SameScopeAndLoopback) {
    json record = {{"destination", kDestination}, {"vaultId", kVault}};
    EXPECT_TRUE(tq::same_transfer_scope(record, scope_request()));
    EXPECT_FALSE(tq::same_transfer_scope(record, json::object()));
    EXPECT_FALSE(tq::same_transfer_scope(record, {{"destination", nullptr}, {"vaultId", kVault}}));
    EXPECT_FALSE(tq::same_transfer_scope(record, scope_request(kDestination, kOtherVault)));

    // The host is judged in its normal form, so LOCALHOST and 0:0::1 count. The whole host has to
    // match: localhostx and localhost.example begin with the right text and still fail, and text
    // that is not a URL gives false.
    EXPECT_TRUE(tq::is_loopback_host("http://LOCALHOST:1/api/transfers"));
    EXPECT_TRUE(tq::is_loopback_host("http://[0:0::1]/api/transfers"));
    EXPECT_TRUE(tq::is_loopback_host("https://127.0.0.1/api/transfers"));
    EXPECT_FALSE(tq::is_loopback_host("http://127.0.0.2/api/transfers"));
    EXPECT_FALSE(tq::is_loopback_host("http://localhost.example/api/transfers"));
    EXPECT_FALSE(tq::is_loopback_host("http://localhostx/api/transfers"));
    EXPECT_FALSE(tq::is_loopback_host("not a url"));
}

// A port equal to the scheme's default is dropped: 443 vanishes for https but stays for http, and
// 080 is read as 80 and vanishes there. In IPv6 hosts the first of two equally long zero runs is
// shortened, and a single zero group is left as it is.
TEST(DestinationUrl, HostsAndPortsAreSerialisedAsTheStandardDoes) {
    struct Case {
        const char* text;
        const char* host; // nullptr: refused
        int port;         // -1: none
    };
    // Host and path refuse different characters. Braces, backtick and double quote pass in a host
    // but not in a path; |, ^ and [ are refused in a host, yet the scope table accepts them in a
    // path.
    const Case cases[] = {
        {"https://Relay.Example/api", "relay.example", -1},
        {"https://relay.example:443/api", "relay.example", -1},
        {"http://relay.example:443/api", "relay.example", 443},
        {"http://127.0.0.1:080/api", "127.0.0.1", -1},
        {"http://[0:0:0:0:0:0:0:1]/", "[::1]", -1},
        {"http://[2001:DB8:0:0:1:0:0:1]:1/", "[2001:db8::1:0:0:1]", 1},
        {"http://[1::]/", "[1::]", -1},
        {"http://[::]/", "[::]", -1},
        {"http://[1:0:1:0:1:0:1:0]/", "[1:0:1:0:1:0:1:0]", -1},
        {"http://[::ffff:127.0.0.1]/", nullptr, -1},
        {"http://[1:2]/", nullptr, -1},
        {"http://127.1/", nullptr, -1},
        {"http://0x7f.0.0.1/", nullptr, -1},
        {"http://01.2.3.4/", nullptr, -1},
        {"http://1.2.3.256/", nullptr, -1},
        {"http://xn--nxasmq6b/", "xn--nxasmq6b", -1},
        {"http://XN--Bcher-KVA.example/", "xn--bcher-kva.example", -1},
        {"http://a_b.example./", "a_b.example.", -1},
        {"http://.a/", ".a", -1},
        {"http://a..b/", "a..b", -1},
        {"http://a!$&'()*+,;=_`{}~\"-b/", "a!$&'()*+,;=_`{}~\"-b", -1},
        {"http://xn--4db.example/", "xn--4db.example", -1},
        // Not valid Punycode, or not the encoding of a valid label: U+0080, nothing, a delimiter
        // first, ASCII alone (twice), "bÜcher" (upper case), "a" and a combining breve (not
        // NFC), a leading combining mark, "a⒈" (a mapped character).
        {"http://xn--a.example/", nullptr, -1},
        {"http://xn--.example/", nullptr, -1},
        {"http://xn---ckwb.example/", nullptr, -1},
        {"http://xn--9k-.example/", nullptr, -1},
        {"http://xn--zca-.example/", nullptr, -1},
        {"http://xn--bcher-2pa.example/", nullptr, -1},
        {"http://xn--a-7bb.example/", nullptr, -1},
        {"http://xn--a-wbb.example/", nullptr, -1},
        {"http://xn--a-ecp.example/", nullptr, -1},
        // The bidi rule holds for every label of a name with a right-to-left label.
        {"http://1.xn--4db/", nullptr, -1},
        {"http://xn--a-0hc.example/", nullptr, -1},
        // A joiner outside its context.
        {"http://xn--ab-m1t.example/", nullptr, -1},
        {"http://a<b/", nullptr, -1},
        {"http://a|b/", nullptr, -1},
        {"http://a^b/", nullptr, -1},
        {"http://a[b/", nullptr, -1},
        // Names that end in a number are addresses, and only their own serialisation passes.
        {"http://127.0.0.1./", nullptr, -1},
        {"http://a.1/", nullptr, -1},
        {"http://a.0x1f/", nullptr, -1},
        {"http://a.1a/", "a.1a", -1},
        {"http://host:/", nullptr, -1},
        {"http://host:65536/", nullptr, -1},
        {"http:/host/", nullptr, -1},
        {"http:///host/", nullptr, -1},
        {"http://@host/", nullptr, -1},
        {"http://ho%73t/", nullptr, -1},
        {"http://h\xC3\xA9/", nullptr, -1},
        {"http://host/./api", nullptr, -1},
        {"http://host/a{b", nullptr, -1},
        {"http://host/a`b", nullptr, -1},
        {"http://host/a\"b", nullptr, -1},
    };
    for (const Case& c : cases) {
        auto url = tq::parse_destination_url(c.text);
        // Refused rows must leave the loop here, since comparing the host with a null pointer
        // would be undefined behaviour.
        if (!c.host) {
            EXPECT_FALSE(url.has_value()) << c.text;
            continue;
        }
        // A fatal assertion, because the lines below dereference the result; one wrongly refused
        // row therefore ends the test and later rows are not tried.
        ASSERT_TRUE(url.has_value()) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port ? *url->port : -1, c.port) << c.text;
    }
}

TEST(ChunkReferences, ConsistencyAndPlainBytes) {
    const std::uint64_t total = 10000000;
    // Stored lengths are 32 bytes above the plain ones: 8388608 + 32 = 8388640 for the full chunk,
    // and 10000000 - 8388608 = 1611392, plus 32 = 1611424, for the rest.
    json chunks = {{{"index", 0},
                    {"handle", fixed_id('1')},
                    {"byteLength", 8388640},
                    {"sha256", std::string(64, 'a')}},
                   {{"index", 1},
                    {"handle", fixed_id('2')},
                    {"byteLength", 1611424},
                    {"sha256", std::string(64, 'b')}}};
    json record = {{"total", total}};
    EXPECT_TRUE(tq::check_downloaded_chunks(record, chunks));
    // An empty list is consistent, so the chunks need not add up to the total yet.
    EXPECT_TRUE(tq::check_downloaded_chunks(record, json::array()));
    EXPECT_EQ(tq::downloaded_plain_bytes(chunks), total);
    json gap = chunks;
    gap[1]["index"] = 2;
    EXPECT_FALSE(tq::check_downloaded_chunks(record, gap));
    json wrong_size = chunks;
    wrong_size[1]["byteLength"] = 1611425;
    EXPECT_FALSE(tq::check_downloaded_chunks(record, wrong_size));
    json short_hash = chunks;
    short_hash[0]["sha256"] = std::string(63, 'a');
    EXPECT_FALSE(tq::check_downloaded_chunks(record, short_hash));
    // Comparing addresses shows that the result points into the caller's array, so it is valid
    // only while that array is left unchanged.
    EXPECT_EQ(tq::find_chunk_ref(chunks, 1), &chunks[1]);
    EXPECT_EQ(tq::find_chunk_ref(chunks, 2), nullptr);
    // 31 bytes are fewer than the 32 of overhead and count as 0 instead of wrapping round; 40
    // gives 8.
    EXPECT_EQ(tq::downloaded_plain_bytes(json({{{"byteLength", 31}}, {{"byteLength", 40}}})), 8u);
}

// The expected text is lower-case hex, so upper-case output would fail as well.
TEST(Digest, Sha256Hex) {
    EXPECT_EQ(tq::sha256_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(tq::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace queue_testing
