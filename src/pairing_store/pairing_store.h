// The native half of the pairing import: the sync configuration received from another device is
// stored in `meta` only while this device holds none.
//
// Rows written, each value as its JSON string form (only the double quote, the backslash and
// control characters escaped; "/" and UTF-8 kept as they are), so the page reads them back as
// plain strings:
//   serverUrl, serverToken, vaultKey   the configuration
//   pairingImportId                    the pairing session's id, recording which pairing it was
// The device holds a configuration when serverUrl, serverToken or vaultKey has a value other
// than null and "". The existence test and the write are one statement, so two imports cannot
// both write.
//
// The token and the vault key are secrets: no answer, error or log carries them.
#pragma once

#include "common/result.h"
#include "lib/requests/records.h"
#include "shell/app.h"

#include <string>
#include <string_view>

namespace pairing_store {

// The page has not loaded the client database yet; tested before the request is looked at.
inline constexpr const char* kDatabaseNotLoaded = "local_note_database_not_loaded";
// A field of the request breaks its rule; nothing was written.
inline constexpr const char* kInvalidConfig = "pairing_invalid_config";
// A database or encoding failure; nothing was written.
inline constexpr const char* kStorageFailed = "pairing_local_storage_failed";

// The canonical unpadded base64url text of exactly 32 bytes: 43 characters of A-Z, a-z, 0-9,
// "-" and "_" whose last one carries no non-zero unused bits.
bool is_canonical_base64url_32(std::string_view text);

// The request's four rules: sessionId canonical base64url of 32 bytes; serverUrl an https URL
// of at most 512 bytes that is byte for byte the serialisation of its own origin; serverToken 32
// to 512 bytes of 0x21..0x7E; vaultKey "twk1." or "qxk1." and canonical base64url of 32 bytes.
bool validate_pairing_config(const requests::ImportRequest& request);

// The JSON string form of a value, as the page's JSON serialisation writes it.
common::Result<std::string> encode_pairing_value_json(std::string_view value);

// native_pairing_import_config: true when the four rows hold these values now (written by this
// call, or already), false when another configuration is stored and nothing was written.
common::Result<bool> import_pairing_config(shell::AppHandle& app,
                                           const requests::ImportRequest& request);

} // namespace pairing_store
