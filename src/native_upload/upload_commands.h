// The seven operations of the upload queue, each under the queue's queue.lock, which it takes.
#pragma once

#include "common/result.h"
#include "transfer_queue/queue_store.h"

#include <string_view>

namespace native_upload {

using transfer_queue::json;
using transfer_queue::QueueContext;

// "setUploadScope", "enqueueUpload", "listUploads", "pauseUpload", "resumeUpload",
// "cancelUpload", "acknowledgeUpload"; any other name answers "invalid_upload_control".
common::Result<json> upload_command(const QueueContext& queue, std::string_view operation,
                                    const json& request);

// The caller holds queue.lock.
common::Result<json> list_uploads(const QueueContext& queue);

// Back to queued, or to the wait the server asked for; the caller saves the record.
void normalize_retry_state(json& record);

} // namespace native_upload
