/*
 * Turns a URL path into a ready response from the compiled-in table. serve_asset() settles on a
 * record through up to three lookups, unpacks its brotli stream, and picks the content type from
 * the key of the record it found. For HTML it also builds a content security policy that admits
 * the scripts whose hashes the table lists. The table is only read, so the functions keep no state
 * between calls.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace shell {

namespace {

constexpr std::string_view kPageKey = "/index.html";

std::string_view extension_of(std::string_view key) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole key is the name.
    // Cutting at the slash first keeps a dot in a folder out of it: "/v1.2/readme" has no
    // extension, "/js/app.min.js" has "js".
    const auto name = key.substr(key.rfind('/') + 1);
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

} // namespace

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
    // A binary search, so a table that is not sorted by key would miss records it holds.
    // lower_bound gives the first key not less than the wanted one, hence the equality check.
    const auto it = std::ranges::lower_bound(assets, key, {}, &EmbeddedAsset::key);
    return it != assets.end() && it->key == key ? &*it : nullptr;
}

std::optional<std::string> brotli_decode(const std::uint8_t* data, std::size_t size,
                                         std::size_t decoded_size) {
    std::string decoded(decoded_size, '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes produced.
    std::size_t written = decoded_size;
    // Fails when the stream would decode to more than decoded_size bytes; fewer shows in written.
    const auto result = BrotliDecoderDecompress(size, data, &written,
                                                reinterpret_cast<std::uint8_t*>(decoded.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || written != decoded_size) {
        return std::nullopt;
    }
    return decoded;
}

std::string_view content_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypes{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"txt", "text/plain"},
        {"wasm", "application/wasm"},
    }};
    const auto extension = extension_of(key);
    for (const auto& [name, type] : kTypes) {
        if (equals_ignoring_case(extension, name)) {
            return type;
        }
    }
    // Reached by an unlisted extension and by a key with none, since the empty extension equals no
    // entry.
    return "application/octet-stream";
}

std::string policy_with_scripts(std::string_view policy, std::string_view origin,
                                const AssetTable& table, std::string_view page) {
    std::string result(policy);
    // An empty policy gets no leading "; " and the result begins with script-src. A policy passed
    // in should not hold a script-src of its own: browsers take the first directive of a name and
    // ignore later ones.
    if (!result.empty()) {
        result += "; ";
    }
    result += "script-src ";
    result += origin;
    for (const auto hash : table.script_hashes) {
        result += ' ';
        result += hash;
    }
    for (const auto& entry : table.inline_script_hashes) {
        // Inline hashes count only for the page they belong to, so one page's inline scripts are
        // not admitted on another.
        if (entry.page != page) {
            continue;
        }
        for (const auto hash : entry.hashes) {
            result += ' ';
            result += hash;
        }
    }
    return result;
}

std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view path,
                                         std::string_view policy, std::string_view origin) {
    std::string key = path.empty() ? std::string(kPageKey) : std::string(path);
    if (key.front() != '/') {
        key.insert(key.begin(), '/');
    }
    const EmbeddedAsset* asset = table.find(key);
    if (asset == nullptr) {
        // A folder's own page; "/docs/" and "/docs" both name "/docs/index.html".
        std::string_view folder = key;
        while (!folder.empty() && folder.back() == '/') {
            folder.remove_suffix(1);
        }
        // For "/" the trimming leaves an empty folder, so this looks up "/index.html" itself.
        asset = table.find(std::string(folder) + std::string(kPageKey));
    }
    if (asset == nullptr) {
        asset = table.find(kPageKey);
    }
    if (asset == nullptr) {
        return std::nullopt;
    }

    auto body = brotli_decode(asset->data, asset->size, asset->decoded_size);
    if (!body) {
        return std::nullopt;
    }
    AssetResponse response{
        .key = std::string(asset->key),
        .body = std::move(*body),
        .content_type = std::string(content_type_for(asset->key)),
        .content_security_policy = std::nullopt,
    };
    if (response.content_type == "text/html") {
        response.content_security_policy = policy_with_scripts(policy, origin, table, asset->key);
    }
    return response;
}

} // namespace shell
