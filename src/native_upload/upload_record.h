// UploadRecord: <id>.json of the upload queue, one JSON object per relay upload.
//
//   id, destination, vaultId        identity and scope
//   serverToken, descriptor, chunks [{handle, index, sha256}], response
//                                   removed on acknowledge
//   fingerprint, sourceRecordingId? set at enqueue
//   state     live: queued, uploading, waiting_network, blocked, paused (pauseReason user|scope)
//             terminal: uploaded, duplicate, cancelled
//   epoch     +1 on every change of course a command makes; a running job stops on a mismatch
//   attempts, lastError, nextAttemptAt, serverRetryAt, serverRetryCode, serverRetryBlocked
//   uploadedChunks, initializationConfirmed, loaded, total, receipt, acknowledged, notEnqueued
//   updatedAt stamped by every save
//
// A cancellation marker stands for an id cancelled before it was ever queued: state
// "cancelled", notEnqueued true, no token, descriptor or chunks. The list item (TransferTask)
// carries no secret and nothing bulky the interface has no use for.
#pragma once

#include "common/result.h"
#include "transfer_queue/queue_store.h"

#include <string_view>

namespace native_upload {

using transfer_queue::json;
using transfer_queue::QueueContext;

bool is_upload_terminal(const json& record);

json cancellation_marker(const json& id, const json& destination, const json& vault_id);

// The TransferTask of a record: the listed fields, fresh progress, and transportStopped for a
// cancelled record (false while its job still holds the active lock).
common::Result<json> upload_list_item(const QueueContext& queue, const json& record);

} // namespace native_upload
