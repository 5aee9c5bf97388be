/*
 * Checks the table of compressed web files and the functions that serve it. The first group
 * compares the embedded table with the built project on disk, which is read once and used as the
 * reference for keys, bytes, shared streams and script hashes. The second group follows a request
 * path through lookup, fallback to a page, decoding, content type and security policy. Where the
 * built project has no suitable case, FixtureTable compresses small files at run time and makes a
 * table in the same form, so wrong lengths, missing pages and inline hashes can be tried too.
 */
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using shell::AssetTable;
using shell::EmbeddedAsset;

// Has no script-src of its own; policy_with_scripts appends that directive from the origin and the
// hashes.
constexpr std::string_view kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";
constexpr std::string_view kOrigin = "'self'";

std::string read_file(const fs::path& path) {
    // Binary mode keeps line ends as they are on disk, since sizes and hashes are compared byte
    // for byte. A file that can't be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Key -> bytes of every file in the built web project that the table was generated from.
const std::map<std::string, std::string>& dist_files() {
    // Filled on first use and kept for the whole run, so the tests can hold references into it.
    static const std::map<std::string, std::string> files = [] {
        std::map<std::string, std::string> found;
        const fs::path root = TARNWICK_DIST_DIR;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) {
                // generic_string writes forward slashes on each platform, which gives keys in the
                // form of request paths, such as /assets/name.js.
                found["/" + entry.path().lexically_relative(root).generic_string()] =
                    read_file(entry.path());
            }
        }
        return found;
    }();
    return files;
}

// Gives the hash in the form a script-src directive takes, quotes included.
std::string script_hash(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_size, EVP_sha256(), nullptr);
    // Base64 writes 4 characters for each started group of 3 bytes: the 32 bytes of SHA-256 give 4
    // * 11 = 44. EVP_EncodeBlock also writes a closing zero, which falls on the string's own
    // terminator.
    std::string base64(4 * ((digest_size + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest.data(),
                    static_cast<int>(digest_size));
    return "'sha256-" + base64 + "'";
}

std::string decode(const EmbeddedAsset& asset) {
    auto decoded = shell::brotli_decode(asset.data, asset.size, asset.decoded_size);
    EXPECT_TRUE(decoded) << asset.key;
    // A failed decode has already been reported above; the empty string just lets the caller's
    // comparison go on.
    return decoded.value_or("");
}

// The address that the served page links with rel="<rel>".
std::string linked_href(std::string_view rel) {
    // Kept in a named string because the match holds iterators into it until the address is copied
    // out.
    const std::string page = dist_files().at("/index.html");
    // Expects rel before href within one tag; [^>]* keeps the match from running into the next
    // tag.
    const std::regex link("<link[^>]*rel=\"" + std::string(rel) + "\"[^>]*href=\"([^\"]+)\"");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(page, match, link)) << rel;
    return match.size() > 1 ? match[1].str() : "";
}

TEST(EmbeddedAssets, HoldEveryDistFileWithItsExactBytes) {
    const AssetTable& table = shell::embedded_assets();
    // Equal counts, together with each key being found on disk below, rule out a file missing from
    // the table.
    EXPECT_EQ(table.assets.size(), dist_files().size());
    for (const auto& asset : table.assets) {
        const auto file = dist_files().find(std::string(asset.key));
        ASSERT_NE(file, dist_files().end()) << asset.key;
        EXPECT_EQ(asset.decoded_size, file->second.size()) << asset.key;
        EXPECT_EQ(decode(asset), file->second) << asset.key;
    }
}

TEST(EmbeddedAssets, KeysAreSortedAndFoundExactly) {
    const AssetTable& table = shell::embedded_assets();
    ASSERT_FALSE(table.assets.empty());
    for (std::size_t i = 1; i < table.assets.size(); ++i) {
        // Strictly less, so a repeated key fails as well as a wrong order.
        EXPECT_LT(table.assets[i - 1].key, table.assets[i].key);
    }
    for (const auto& asset : table.assets) {
        // Compares addresses: the lookup must give the table's own record, not an equal one.
        EXPECT_EQ(table.find(asset.key), &asset);
    }
    // Near misses: no leading slash, a cut name, a trailing slash, folders, and a key past the
    // end. The fallback to a page belongs to serve_asset, so the plain lookup finds nothing for
    // "/".
    for (const std::string_view miss :
         {"", "/", "index.html", "/index.htm", "/index.html/", "/assets", "/assets/", "/zzz"}) {
        EXPECT_EQ(table.find(miss), nullptr) << miss;
    }
}

TEST(EmbeddedAssets, IdenticalFilesShareOneStoredStream) {
    const AssetTable& table = shell::embedded_assets();
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {linked_href("manifest"), "/manifest.webmanifest"},
        {linked_href("icon"), "/assets/tarnwick-icon-v3-192.png"},
    };
    for (const auto& [linked, fixed] : pairs) {
        // The page links to copies under other names than the fixed ones; if the names were equal,
        // the comparison below would prove nothing.
        EXPECT_NE(linked, fixed);
        const EmbeddedAsset* a = table.find(linked);
        const EmbeddedAsset* b = table.find(fixed);
        ASSERT_NE(a, nullptr) << linked;
        ASSERT_NE(b, nullptr) << fixed;
        // Equal pointers, not merely equal bytes, show that the stream is stored once.
        EXPECT_EQ(a->data, b->data) << linked << " and " << fixed;
        EXPECT_EQ(a->size, b->size);
    }
    // Any other pair of equal files is stored once too, and different files never share.
    for (const auto& a : table.assets) {
        for (const auto& b : table.assets) {
            const bool same_bytes =
                dist_files().at(std::string(a.key)) == dist_files().at(std::string(b.key));
            EXPECT_EQ(a.data == b.data, same_bytes) << a.key << " and " << b.key;
        }
    }
}

TEST(EmbeddedAssets, ScriptHashesCoverEveryScriptAndNothingElse) {
    const AssetTable& table = shell::embedded_assets();
    // A multiset, so two scripts with equal bytes must be listed twice and a stray repeat is
    // noticed.
    std::multiset<std::string> expected;
    for (const auto& [key, bytes] : dist_files()) {
        if (key.ends_with(".js")) {
            expected.insert(script_hash(bytes));
        }
    }
    ASSERT_TRUE(dist_files().count("/service-worker.js"));
    EXPECT_TRUE(expected.count(script_hash(dist_files().at("/service-worker.js"))));
    const std::multiset<std::string> listed(table.script_hashes.begin(), table.script_hashes.end());
    EXPECT_EQ(listed, expected);

    // The page has an entry even though it holds no inline script; its list of hashes is simply
    // empty.
    ASSERT_EQ(table.inline_script_hashes.size(), 1u);
    EXPECT_EQ(table.inline_script_hashes[0].page, "/index.html");
    EXPECT_TRUE(table.inline_script_hashes[0].hashes.empty());
}

TEST(AssetServing, PageFolderAndUnknownPathsAnswerThePage) {
    const AssetTable& table = shell::embedded_assets();
    // Computed for /index.html, because that is the page answered for each path below, whatever
    // was asked for.
    const std::string policy = shell::policy_with_scripts(kPolicy, kOrigin, table, "/index.html");
    // A missing script also gets the page, with status of success and type text/html, since the
    // type follows the key that was served and not the path.
    for (const std::string_view path :
         {"", "/", "/index.html", "/no/such/file", "/assets/", "/assets/missing.release.js"}) {
        const auto response = shell::serve_asset(table, path, kPolicy, kOrigin);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->key, "/index.html") << path;
        EXPECT_EQ(response->body, dist_files().at("/index.html")) << path;
        EXPECT_EQ(response->content_type, "text/html") << path;
        EXPECT_EQ(response->content_security_policy, policy) << path;
    }
}

TEST(AssetServing, OnlyHtmlCarriesThePolicy) {
    const AssetTable& table = shell::embedded_assets();
    const std::vector<std::pair<std::string, std::string>> types = {
        {".html", "text/html"}, {".js", "text/javascript"},
        {".css", "text/css"},   {".webmanifest", "application/manifest+json"},
        {".png", "image/png"},
    };
    // Collects the extensions that were met, so the type checks can't pass merely because the
    // build has no such file.
    std::set<std::string> seen;
    for (const auto& [key, bytes] : dist_files()) {
        const auto response = shell::serve_asset(table, key, kPolicy, kOrigin);
        ASSERT_TRUE(response) << key;
        EXPECT_EQ(response->key, key);
        EXPECT_EQ(response->body, bytes) << key;
        for (const auto& [extension, type] : types) {
            if (key.ends_with(extension)) {
                EXPECT_EQ(response->content_type, type) << key;
                seen.insert(extension);
            }
        }
        EXPECT_EQ(response->content_security_policy.has_value(), key.ends_with(".html")) << key;
    }
    EXPECT_EQ(seen.size(), types.size()) << "the build lacks a file type this test expects";
}

TEST(AssetServing, PolicyAllowsTheOriginAndEveryScriptHash) {
    const AssetTable& table = shell::embedded_assets();
    std::string expected = std::string(kPolicy) + "; script-src 'self'";
    // The hashes follow the origin in table order, separated by single spaces.
    for (const auto hash : table.script_hashes) {
        expected += " " + std::string(hash);
    }
    EXPECT_EQ(shell::policy_with_scripts(kPolicy, kOrigin, table, "/index.html"), expected);
}

// A hand-made table, for the paths that the built project does not have.
class FixtureTable {
public:
    // Compresses the bytes and adds a record that points at the stored stream. The key is kept as
    // a view, so its text must outlive the fixture; the tests pass literals.
    FixtureTable& add(std::string_view key, std::string_view bytes) {
        std::string& stream =
            streams_.emplace_back(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
        // Goes in as the room available and comes back as the length written.
        std::size_t size = stream.size();
        EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                          BROTLI_MODE_GENERIC, bytes.size(),
                                          reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          &size, reinterpret_cast<std::uint8_t*>(stream.data())));
        // Shrinking leaves the buffer where it is, and the pointer for the record is taken only
        // afterwards.
        stream.resize(size);
        assets_.push_back(
            {key, reinterpret_cast<const std::uint8_t*>(stream.data()), size, bytes.size()});
        return *this;
    }
    AssetTable table() {
        // Puts the records in key order, as in the embedded table, so files may be added in
        // whatever order suits the test.
        std::ranges::sort(assets_, {}, &EmbeddedAsset::key);
        return {assets_, script_hashes, pages};
    }
    // The key must have been added, as the search result is used unchecked. The reference holds
    // only until the next add, which may move the records.
    EmbeddedAsset& asset(std::string_view key) {
        return *std::ranges::find(assets_, key, &EmbeddedAsset::key);
    }

    std::vector<std::string_view> script_hashes;
    std::vector<shell::PageScriptHashes> pages;

private:
    // A deque keeps its elements in place as it grows. In a vector, growth could move short
    // strings, whose bytes lie inside the string object, and leave earlier records pointing at
    // nothing.
    std::deque<std::string> streams_;
    std::vector<EmbeddedAsset> assets_;
};

TEST(AssetServing, TriesTheFolderPageBeforeFallingBack) {
    FixtureTable fixture;
    fixture.add("/index.html", "root page").add("/docs/index.html", "docs page");
    const AssetTable table = fixture.table();
    // A path is tried as it stands, then as a folder with its own index.html, then the root page
    // answers. "/docs/missing" goes straight to the root and not to the page of its parent folder,
    // "/doc" shows that a shared prefix is not enough, and "docs" that a missing leading slash is
    // supplied.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/docs/index.html", "/docs/index.html"},
        {"/docs/missing", "/index.html"},
        {"/doc", "/index.html"},
        {"docs", "/docs/index.html"},
    };
    for (const auto& [path, key] : cases) {
        const auto response = shell::serve_asset(table, path, kPolicy, kOrigin);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->key, key) << path;
        EXPECT_TRUE(response->content_security_policy) << path;
    }
}

TEST(AssetServing, AnswersNothingWithoutThePageOrForABrokenRecord) {
    FixtureTable no_page;
    no_page.add("/app.js", "1");
    EXPECT_FALSE(shell::serve_asset(no_page.table(), "/missing", kPolicy, kOrigin));
    // Without a page only the fallback fails; a file that is present is still served.
    EXPECT_TRUE(shell::serve_asset(no_page.table(), "/app.js", kPolicy, kOrigin));

    FixtureTable broken;
    broken.add("/index.html", "the page");
    // The record now promises one byte more than the stream holds, so decoding fails and nothing
    // is served, rather than a page of the wrong length.
    broken.asset("/index.html").decoded_size += 1;
    EXPECT_FALSE(shell::serve_asset(broken.table(), "/", kPolicy, kOrigin));
}

TEST(AssetPolicy, AddsThePagesOwnInlineHashesOnly) {
    FixtureTable fixture;
    fixture.add("/index.html", "a").add("/other.html", "b");
    fixture.script_hashes = {"'sha256-one='", "'sha256-two='"};
    static constexpr std::array<std::string_view, 1> kInline = {"'sha256-inline='"};
    // Only /other.html has an inline hash, so it must appear in that page's policy, after the
    // shared ones, and stay out of the policy for /index.html.
    fixture.pages = {{"/index.html", {}}, {"/other.html", kInline}};
    const AssetTable table = fixture.table();

    EXPECT_EQ(shell::policy_with_scripts("default-src 'self'", "tarnwick://localhost", table,
                                         "/index.html"),
              "default-src 'self'; script-src tarnwick://localhost 'sha256-one=' 'sha256-two='");
    EXPECT_EQ(shell::policy_with_scripts("default-src 'self'", "'self'", table, "/other.html"),
              "default-src 'self'; script-src 'self' 'sha256-one=' 'sha256-two=' "
              "'sha256-inline='");
    // An empty base policy gives the directive alone, with no leading semicolon.
    EXPECT_EQ(shell::policy_with_scripts("", "'self'", table, "/index.html"),
              "script-src 'self' 'sha256-one=' 'sha256-two='");
    EXPECT_EQ(shell::serve_asset(table, "/other.html", "default-src 'self'", "'self'")
                  ->content_security_policy,
              shell::policy_with_scripts("default-src 'self'", "'self'", table, "/other.html"));
}

TEST(AssetBrotliDecode, RefusesAWrongLengthOrABrokenStream) {
    const std::string text(5000, 'x');
    FixtureTable fixture;
    fixture.add("/a", text);
    const EmbeddedAsset& asset = fixture.asset("/a");

    EXPECT_EQ(shell::brotli_decode(asset.data, asset.size, asset.decoded_size), text);
    // One byte too few and one too many are both refused: the length must match exactly, not just
    // be large enough.
    EXPECT_FALSE(shell::brotli_decode(asset.data, asset.size, asset.decoded_size - 1));
    EXPECT_FALSE(shell::brotli_decode(asset.data, asset.size, asset.decoded_size + 1));
    // A stream cut by its last byte never reaches its end, so what was decoded up to there is not
    // returned.
    EXPECT_FALSE(shell::brotli_decode(asset.data, asset.size - 1, asset.decoded_size));
    const std::array<std::uint8_t, 4> garbage = {0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(shell::brotli_decode(garbage.data(), garbage.size(), 4));

    FixtureTable empty;
    empty.add("/empty", "");
    const EmbeddedAsset& nothing = empty.asset("/empty");
    // Even an empty file has a stream of its own. Decoding it gives an empty string, which is a
    // success and differs from the missing value of a failure.
    EXPECT_EQ(shell::brotli_decode(nothing.data, nothing.size, 0), "");
}

TEST(AssetContentType, ChoosesByTheLastNamesExtension) {
    // Only the last extension of the last name counts, without regard to case. In
    // "/assets.js/file" the dot belongs to a folder, "/archive.tar.gz" is judged by .gz, which has
    // no type here, and both fall back to application/octet-stream, as does a name with no
    // extension.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"/index.html", "text/html"},
        {"/assets/index-Ab12Cd34.release.js", "text/javascript"},
        {"/worker.mjs", "text/javascript"},
        {"/assets/index-Ab12Cd34.css", "text/css"},
        {"/data.json", "application/json"},
        {"/manifest.webmanifest", "application/manifest+json"},
        {"/assets/ICON.PNG", "image/png"},
        {"/logo.svg", "image/svg+xml"},
        {"/favicon.ico", "image/x-icon"},
        {"/robots.txt", "text/plain"},
        {"/README", "application/octet-stream"},
        {"/assets.js/file", "application/octet-stream"},
        {"/archive.tar.gz", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) {
        EXPECT_EQ(shell::content_type_for(key), type) << key;
    }
}

} // namespace
