/*
 * Tests JSON values against the limits and text forms the queues accept, and does the chunk
 * arithmetic that goes with them. Small boolean tests do the work; the functions returning a
 * Result turn a failed test into one error code. Destination and vault are first checked for form
 * here, and later only compared for equality when records are matched to a scope. Nothing is
 * stored between calls, so each answer depends on the arguments alone.
 */
#include "transfer_queue/transfer_checks.h"

#include "media_store/native_file_store.h"
#include "transfer_queue/destination_url.h"
#include "transfer_queue/queue_codes.h"

#include <array>

namespace transfer_queue {
namespace {

// Used both for the normalised copy and for comparing the server's echo. endedAt is not in the
// list because only recordings carry it, so the echo is not compared on it.
constexpr std::array kDescriptorKeys{"id",        "kind",       "byteLength",
                                     "chunkSize", "chunkCount", "encryptedMetadata"};

// Accepts exactly three parts split by two dots: "twtm1", a nonce of 16 base64url characters and a
// non-empty base64url body. A third dot is refused before the parts are cut.
bool valid_metadata(const std::string& meta) {
    if (meta.size() > kMetadataLimit)
        return false;
    std::size_t first = meta.find('.');
    if (first == std::string::npos)
        return false;
    std::size_t second = meta.find('.', first + 1);
    if (second == std::string::npos || meta.find('.', second + 1) != std::string::npos)
        return false;
    std::string_view text(meta);
    std::string_view nonce = text.substr(first + 1, second - first - 1);
    std::string_view body = text.substr(second + 1);
    return text.substr(0, first) == "twtm1" && nonce.size() == 16 && !body.empty() &&
           all_base64url(nonce) && all_base64url(body);
}

// A text with no control character (below U+0020, U+007F..U+009F) and no backslash.
bool clean_destination_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F || byte == '\\')
            return false;
        // In UTF-8, U+0080..U+009F are the byte pairs C2 80 to C2 9F, so the second byte decides:
        // C2 85 is refused, C2 A0 passes. A byte in 80..9F without C2 before it is let through,
        // since it also occurs inside other characters.
        if (byte == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return false;
        }
    }
    return true;
}

bool valid_destination(const json& request) {
    const json* field = member(request, "destination");
    if (!field || !field->is_string())
        return false;
    const std::string& text = field->get_ref<const std::string&>();
    auto url = parse_destination_url(text);
    if (!url || text.size() > kDestinationLimit || !clean_destination_text(text))
        return false;
    if (url->has_query || url->has_fragment)
        return false;
    // The path only has to end this way, so a server may sit under a prefix. Refusing '%' keeps
    // escaped spellings, such as %2e for a dot, out of the path.
    if (!url->path.ends_with("/api/transfers") || url->path.find('%') != std::string::npos)
        return false;
    // Searches the raw text instead of the parsed path, so two dots in a row are refused wherever
    // they stand, whatever the parser made of them.
    if (text.find("..") != std::string::npos)
        return false;
    if (url->scheme == "https")
        return true;
    // Plain http is accepted only for the local machine, where the traffic does not cross a
    // network.
    return url->scheme == "http" &&
           (url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]");
}

bool valid_vault(const json& request) {
    const json* field = member(request, "vaultId");
    if (!field || !field->is_string())
        return false;
    std::string_view text = field->get_ref<const std::string&>();
    // 29 is the five characters of the prefix plus 24 base64url characters.
    return text.size() == 29 && text.starts_with("twv1.") && all_base64url(text.substr(5));
}

} // namespace

bool descriptor_rules_hold(const json& descriptor) {
    std::uint64_t byte_length = field_u64(descriptor, "byteLength");
    std::string kind = field_str(descriptor, "kind");
    if (kind != "transfer" && kind != "recording")
        return false;
    if (byte_length - 1 > kMaxByteLength - 1) // unsigned: also refuses 0
        return false;
    if (field_u64(descriptor, "chunkSize") != kChunkSize)
        return false;
    std::string meta = field_str(descriptor, "encryptedMetadata");
    if (meta.size() > kMetadataLimit)
        return false;
    // Division by the chunk size, rounded up; the shift by 23 matches 8388608 = 2^23, so both must
    // change together. 8388608 bytes need 1 chunk, 8388609 need 2. The length limit above keeps
    // the addition from overflowing.
    if (field_u64(descriptor, "chunkCount") != (byte_length + kChunkSize - 1) >> 23)
        return false;
    if (!valid_metadata(meta))
        return false;
    if (kind == "recording" && field_u64(descriptor, "endedAt") == 0)
        return false;
    return true;
}

common::Result<json> validate_transfer_descriptor(const json& descriptor) {
    if (!media_store::is_valid_file_handle(field_str(descriptor, "id")) ||
        !descriptor_rules_hold(descriptor))
        return fail(codes::kInvalidDescriptor);
    json normalised = json::object();
    // Copies only the listed keys, so extra fields in the descriptor are dropped. It runs after
    // the rules because at() throws on a missing key.
    for (const char* key : kDescriptorKeys)
        normalised[key] = descriptor.at(key);
    if (field_str(descriptor, "kind") == "recording")
        normalised["endedAt"] = descriptor.at("endedAt");
    return normalised;
}

common::Result<void> match_transfer_descriptor(const json& item, const json& descriptor) {
    for (const char* key : kDescriptorKeys)
        if (!field_equal(item, key, descriptor, key))
            return fail(codes::kInvalidResponse);
    return {};
}

common::Result<void> validate_destination(const json& request, ScopeAbsence absence) {
    // Both must be null to clear the scope. If only one is, the checks below run and refuse the
    // request with the code of the missing field.
    if (absence == ScopeAbsence::allowed && field_null(request, "destination") &&
        field_null(request, "vaultId"))
        return {};
    if (!valid_destination(request))
        return fail(codes::kInvalidServer);
    if (!valid_vault(request))
        return fail(codes::kInvalidVault);
    return {};
}

bool is_valid_token(const json* token) {
    if (!token || !token->is_string())
        return false;
    const std::string& text = token->get_ref<const std::string&>();
    if (text.empty() || text.size() > kTokenLimit)
        return false;
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

common::Result<void> validate_transfer_token(const json& request) {
    if (!is_valid_token(member(request, "serverToken")))
        return fail(codes::kInvalidToken);
    return {};
}

bool same_transfer_scope(const json& record, const json& scope) {
    // A cleared scope matches nothing; without this test, a record whose own destination and vault
    // are null could count as equal to it.
    if (field_null(scope, "destination"))
        return false;
    return field_equal(record, "destination", scope, "destination") &&
           field_equal(record, "vaultId", scope, "vaultId");
}

bool is_loopback_host(std::string_view destination) {
    auto url = parse_destination_url(destination);
    return url && (url->host == "localhost" || url->host == "127.0.0.1" || url->host == "::1" ||
                   url->host == "[::1]");
}

std::uint64_t chunk_plain_bytes(std::uint64_t total, std::uint64_t index) {
    // The first test keeps index * kChunkSize from overflowing; the second gives 0 for a chunk
    // past the end and keeps the subtraction below from wrapping. With a total of 10000000, chunk
    // 0 has 8388608 bytes, chunk 1 has 1611392 and chunk 2 has 0.
    if (index >= (UINT64_MAX / kChunkSize) || total <= index * kChunkSize)
        return 0;
    return std::min(total - index * kChunkSize, kChunkSize);
}

bool check_downloaded_chunks(const json& record, const json& chunks) {
    if (!chunks.is_array())
        return false;
    std::uint64_t total = field_u64(record, "total");
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const json& entry = chunks[i];
        const json* sha = member(entry, "sha256");
        // Each entry must carry its own position as index, which rules out gaps, duplicates and
        // reordering. The list may still be shorter than the file, or empty, as in a partial
        // download. Stored lengths include the envelope: for a total of 10000000, entry 1 must say
        // 1611392 + 32 = 1611424.
        if (field_u64(entry, "index") != i ||
            !media_store::is_valid_file_handle(field_str(entry, "handle")) ||
            field_u64(entry, "byteLength") != chunk_plain_bytes(total, i) + kEnvelopeOverhead ||
            !sha || !sha->is_string() || sha->get_ref<const std::string&>().size() != 64)
            return false;
    }
    return true;
}

// Searches by the index field, not by position. The pointer refers into `chunks` and holds only
// while that array is alive and unchanged.
const json* find_chunk_ref(const json& chunks, std::uint64_t index) {
    if (!chunks.is_array())
        return nullptr;
    for (const json& entry : chunks)
        if (field_u64(entry, "index") == index)
            return &entry;
    return nullptr;
}

std::uint64_t downloaded_plain_bytes(const json& chunks) {
    std::uint64_t sum = 0;
    if (!chunks.is_array())
        return 0;
    for (const json& entry : chunks) {
        std::uint64_t length = field_u64(entry, "byteLength");
        // A length below the overhead adds nothing, as the unsigned subtraction would wrap to a
        // huge sum. Entries of 8388640 and 1611424 bytes add up to 10000000.
        if (length >= kEnvelopeOverhead)
            sum += length - kEnvelopeOverhead;
    }
    return sum;
}

bool is_retryable_transfer_error(std::string_view code) {
    if (code == "transfer_network_error" || code == "transfer_http_408" ||
        code == "transfer_http_429")
        return true;
    constexpr std::string_view prefix = "transfer_http_";
    if (!code.starts_with(prefix))
        return false;
    std::string_view status = code.substr(prefix.size());
    if (status.starts_with('+'))
        status.remove_prefix(1);
    if (status.empty())
        return false;
    std::uint32_t value = 0;
    for (char c : status) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after every digit, so the value is at most 65535 before the next multiplication
        // and cannot overflow, however long the text is.
        if (value > 65535)
            return false;
    }
    // "transfer_http_503" is retried and "transfer_http_404" is not; 408 and 429 were accepted at
    // the top.
    return value >= 500;
}

} // namespace transfer_queue
