// The enqueue of a sealed file: every check in a fixed order (the first failure answers), the
// fingerprint that binds the id to its content and scope, and either the existing record or a
// new one, written last after its chunks were hashed and pinned.
#pragma once

#include "common/result.h"
#include "transfer_queue/queue_store.h"

#include <cstdint>
#include <string>

namespace native_upload {

using transfer_queue::json;
using transfer_queue::QueueContext;

// SHA-256 hex of the compact [descriptor copy, [{handle, index}…], destination, vaultId].
common::Result<std::string> upload_fingerprint(const json& descriptor, const json& chunks,
                                               const json& destination, const json& vault_id);

// The bytes of record.chunks[index] after the checks of its cache record, length, magic and
// (when the entry has one) stored sha256.
common::Result<std::string> read_local_upload_chunk(const QueueContext& queue, const json& record,
                                                    std::uint64_t index);

// The caller holds queue.lock.
common::Result<json> enqueue_upload(const QueueContext& queue, const json& request);

} // namespace native_upload
