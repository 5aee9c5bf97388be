// One attempt at one download record: the relay item, checked against the record's
// descriptor, then chunk by chunk either the verification of a chunk already on disk or the
// chunk streamed in 128 KiB blocks into a pinned file of the cache, with an incremental SHA-256
// and a still-current check before every block; one fsync per chunk. Every change of the
// record is one of six short steps under queue.lock after the currency check, so a command
// that changes the record's course stops the attempt at its next check, writing nothing more.
//
// Retry policy: the retryable codes of uploads; attempts + 1; a retry while attempts < 8 after
// min(5000 * 2^min(attempts, 6), 300000) ms (10, 20, 40, 80, 160, 300, 300 s); anything else,
// "transfer_expired" included, blocks at once.
#pragma once

#include "common/result.h"
#include "relay_http/http_client.h"
#include "transfer_queue/queue_store.h"

#include <cstdint>
#include <string_view>

namespace native_download {

using transfer_queue::json;
using transfer_queue::QueueContext;

std::uint64_t expected_chunk_length(const json& record, std::uint64_t index);
std::uint64_t download_retry_delay(std::uint64_t attempts);

// Success also when a command stopped the attempt; an error only when the failure could not
// be written into the record.
common::Result<void> run_download_step(const QueueContext& queue, relay_http::Transport& client,
                                       const json& snapshot);

} // namespace native_download
