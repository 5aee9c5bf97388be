// The write-back of one upload job's outcome, each under queue.lock and only while the record
// is still on the job's course (its epoch, a running state, the queue's scope): an outcome a
// command has overtaken is dropped. The retry policy of uploads lives here:
//
//   retryable  transfer_network_error, transfer_http_408, _429, and _<status> of 500 and up
//   attempts   min(attempts + 1, 8); a retry only while attempts <= 7 and the server's wait is
//              not blocked
//   delay      min(min(500 * 2^attempts, 30000) + jitter, 30000), jitter = h mod 251 with
//              h = attempts, then h * 31 + each byte of the id, wrapping at 2^64
//   next       max(now + delay, serverRetryAt)
#pragma once

#include "common/result.h"
#include "transfer_queue/queue_store.h"

#include <cstdint>
#include <string_view>

namespace native_upload {

using transfer_queue::json;
using transfer_queue::QueueContext;

bool is_retryable_upload_error(std::string_view code);
std::uint64_t upload_retry_delay(std::string_view id, std::uint64_t attempts);

// The saved record, or "upload_stopped" when the job's course has ended.
common::Result<json> record_upload_success(const QueueContext& queue, std::string_view id,
                                           std::uint64_t epoch, const json& result);
common::Result<void> record_upload_failure(const QueueContext& queue, std::string_view code,
                                           std::string_view id, std::uint64_t epoch);
common::Result<void> cancel_upload_record(const QueueContext& queue, std::string_view code,
                                          std::string_view id, std::uint64_t epoch);
common::Result<void> unpin_upload_chunks(const QueueContext& queue, const json& record);

} // namespace native_upload
