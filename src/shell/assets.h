// The embedded web assets: one brotli-compressed record per served file, looked up by URL path.
// The table itself is generated at build time from the web project's dist/ folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct EmbeddedAsset {
    std::string_view key; // URL path, beginning with "/"
    const std::uint8_t* data; // brotli stream; identical files share one stream
    std::size_t size;
    std::size_t decoded_size;
};

struct PageScriptHashes {
    std::string_view page; // e.g. "/index.html"
    std::span<const std::string_view> hashes; // inline scripts of that page
};

struct AssetTable {
    std::span<const EmbeddedAsset> assets; // sorted by key
    std::span<const std::string_view> script_hashes; // "'sha256-…'" of every script asset
    std::span<const PageScriptHashes> inline_script_hashes;

    const EmbeddedAsset* find(std::string_view key) const;
};

// The table compiled into this binary.
const AssetTable& embedded_assets();

struct AssetResponse {
    std::string key; // the record served
    std::string body; // decoded bytes
    std::string content_type;
    std::optional<std::string> content_security_policy; // HTML only
};

// Exact key, then key + "/index.html", then "/index.html". Answers nothing only when the table
// lacks the page itself or a record fails to decode.
std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view path,
                                         std::string_view policy, std::string_view origin);

std::optional<std::string> brotli_decode(const std::uint8_t* data, std::size_t size,
                                         std::size_t decoded_size);
std::string_view content_type_for(std::string_view key);

// The policy with a script-src of the origin and every hash appended.
std::string policy_with_scripts(std::string_view policy, std::string_view origin,
                                const AssetTable& table, std::string_view page);

} // namespace shell
