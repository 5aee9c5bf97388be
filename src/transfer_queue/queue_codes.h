// The error codes of the relay queues. The shared file routines answer the upload-worded codes
// on both queues; each queue's own operations have their own.
#pragma once

#include "common/result.h"

#include <string>
#include <string_view>

namespace transfer_queue::codes {

// Answered when a file operation fails, and by compact_json for a value it cannot write;
// storage_code picks it for the upload queue.
inline constexpr std::string_view kUploadStorageError = "native_upload_storage_error";
inline constexpr std::string_view kUploadUnsafePath = "native_upload_unsafe_path";
// The stored text is too large, malformed or too deeply nested, or a listed upload's id differs
// from its file name.
inline constexpr std::string_view kUploadInvalidState = "native_upload_invalid_state";
// More records than may be loaded, or no room left after pruning.
inline constexpr std::string_view kUploadQueueFull = "native_upload_queue_full";
// The job's active lock is held elsewhere, so its pins or record cannot be removed yet.
inline constexpr std::string_view kUploadStopping = "native_upload_stopping";
inline constexpr std::string_view kUploadNotComplete = "native_upload_not_complete";
inline constexpr std::string_view kUploadStorageFailed = "native_upload_storage_failed";
// The download side of kUploadStorageError, not of kUploadStorageFailed: storage_code chooses
// between those two.
inline constexpr std::string_view kDownloadStorageFailed = "native_download_storage_failed";
inline constexpr std::string_view kDownloadUnsafePath = "native_download_unsafe_path";
inline constexpr std::string_view kDownloadInvalidState = "native_download_invalid_state";
inline constexpr std::string_view kDownloadQueueFull = "native_download_queue_full";
inline constexpr std::string_view kDownloadNotComplete = "native_download_not_complete";
// Transfer ids must pass the same check as file handles.
inline constexpr std::string_view kInvalidTransferId = "invalid_transfer_id";
inline constexpr std::string_view kInvalidFileHandle = "invalid_file_handle";
// The file already has a pin that names another transfer or is marked as a download's.
inline constexpr std::string_view kChunkAlreadyQueued = "transfer_chunk_already_queued";
inline constexpr std::string_view kInvalidDescriptor = "invalid_transfer_descriptor";
inline constexpr std::string_view kInvalidResponse = "invalid_transfer_response";
inline constexpr std::string_view kInvalidServer = "invalid_transfer_server";
inline constexpr std::string_view kInvalidVault = "invalid_transfer_vault";
inline constexpr std::string_view kInvalidToken = "invalid_transfer_token";
inline constexpr std::string_view kScopeChanged = "transfer_scope_changed";
inline constexpr std::string_view kImmutableConflict = "transfer_immutable_conflict";
inline constexpr std::string_view kLocalChunkMissing = "transfer_local_chunk_missing";
inline constexpr std::string_view kInvalidChunk = "invalid_transfer_chunk";

} // namespace transfer_queue::codes

namespace transfer_queue {

// The error carrying one of the codes above, or a code of the Parts' own wording.
inline common::Error fail(std::string_view code) {
    return common::make_error(std::string(code));
}

} // namespace transfer_queue
