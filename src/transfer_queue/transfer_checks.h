// The shapes every queue operation checks before anything is stored or sent: the transfer
// descriptor and its normalised copy, the server's echo of it, the scope fields (destination,
// vault id, token), the same-scope test and the downloaded-chunk references. Pure functions.
#pragma once

#include "common/result.h"
#include "transfer_queue/queue_json.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace transfer_queue {

inline constexpr std::uint64_t kChunkSize = 8388608;
inline constexpr std::uint64_t kMaxByteLength = 1999999999;
inline constexpr std::size_t kMetadataLimit = 65536;
inline constexpr std::size_t kDestinationLimit = 2048;
inline constexpr std::size_t kTokenLimit = 4096;
inline constexpr std::uint64_t kEnvelopeOverhead = 32;

// The normalised descriptor (id, kind, byteLength, chunkSize, chunkCount, encryptedMetadata,
// and endedAt for a recording), or "invalid_transfer_descriptor".
common::Result<json> validate_transfer_descriptor(const json& descriptor);
// Each rule of the descriptor apart from the id; the enqueue checks the id first on its own.
bool descriptor_rules_hold(const json& descriptor);
// "invalid_transfer_response" unless the item repeats the descriptor's six identity fields.
common::Result<void> match_transfer_descriptor(const json& item, const json& descriptor);

enum class ScopeAbsence { refused, allowed };
// "invalid_transfer_server" or "invalid_transfer_vault" for the request's destination and
// vaultId; with `allowed`, both null or absent clear the scope.
common::Result<void> validate_destination(const json& request, ScopeAbsence absence);
// "invalid_transfer_token" unless serverToken is 1 to 4096 bytes of 0x20..0x7E.
common::Result<void> validate_transfer_token(const json& request);
bool is_valid_token(const json* token);

// True when the record's destination and vaultId equal the scope's; never for a scope
// without a destination.
bool same_transfer_scope(const json& record, const json& scope);
// True for the hosts localhost, 127.0.0.1 and [::1] as the URL parser normalises them.
bool is_loopback_host(std::string_view destination);

// Plaintext bytes of chunk `index` of a file of `total` bytes.
std::uint64_t chunk_plain_bytes(std::uint64_t total, std::uint64_t index);
bool check_downloaded_chunks(const json& record, const json& chunks);
const json* find_chunk_ref(const json& chunks, std::uint64_t index);
std::uint64_t downloaded_plain_bytes(const json& chunks);

// Worth a retry: transfer_network_error, transfer_http_408, _429, and "transfer_http_" with a
// decimal status (one optional "+", at most 65535) of 500 or more.
bool is_retryable_transfer_error(std::string_view code);

} // namespace transfer_queue
