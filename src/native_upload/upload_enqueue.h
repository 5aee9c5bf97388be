// The enqueue of a sealed file: every check in a fixed order (the first failure answers), the
// fingerprint that binds the id to its content and scope, and either the existing record or a
// new one, written last after its chunks were hashed and pinned.
#pragma once

#include "common/result.h"
#include "transfer_queue/queue_store.h"

#include <cstdint>
#include <string>
#include <vector>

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

// Which file a chunk was read from; a cache file that is complete is never written again.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A chunk of a new id hashed before the queue lock was taken, by index.
struct HashedChunk {
    std::string handle;
    std::string sha256;
    FileIdentity identity;
};
using HashedChunks = std::vector<HashedChunk>;

// Hashing 2 GB under queue.lock would stall every command and the running upload, so a new id's
// chunks are hashed first, without the lock. Answers the chunks that passed their checks, in
// order, stopping at the first that did not; it never answers an error: the locked enqueue runs
// every check again in its order, and only skips re-reading a chunk whose file is unchanged.
HashedChunks hash_upload_chunks_ahead(const QueueContext& queue, const json& request);

// The caller holds queue.lock.
common::Result<json> enqueue_upload(const QueueContext& queue, const json& request,
                                    const HashedChunks& ahead = {});

} // namespace native_upload
