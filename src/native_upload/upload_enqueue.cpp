/*
 * Turns an enqueue request into a stored upload record and reads its encrypted chunks back for
 * sending. The request is checked without touching the disk, and a fingerprint of its content
 * tells a repeated enqueue from a conflicting one. Hashing happens in two stages:
 * hash_upload_chunks_ahead works without the queue lock, then enqueue_upload, whose caller holds
 * it, reopens each chunk and reuses a hash if the file's identity is unchanged. Pins are written
 * before the record. Later, read_local_upload_chunk compares the bytes with the hash kept in the
 * record.
 */
#include "native_upload/upload_enqueue.h"

#include "media_store/native_file_store.h"
#include "native_upload/upload_record.h"
#include "transfer_queue/chunk_hash.h"
#include "transfer_queue/queue_codes.h"
#include "transfer_queue/transfer_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace native_upload {
namespace {

namespace codes = transfer_queue::codes;
using transfer_queue::fail;
using transfer_queue::field_str;
using transfer_queue::field_true;
using transfer_queue::field_u64;
using transfer_queue::member;

// Returns a reference in both cases: into value, which must outlive it, or to a shared static
// null. Callers can thus treat an absent key and an explicit null alike.
const json& field_or_null(const json& value, std::string_view key) {
    static const json null_value = nullptr;
    const json* field = member(value, key);
    return field ? *field : null_value;
}

bool valid_dedup_token(const json& token) {
    if (!token.is_string())
        return false;
    std::string_view text = token.get_ref<const std::string&>();
    // The prefix takes 6 of the 49 characters, which leaves 43 for the base64url part, the
    // unpadded length of 32 bytes.
    return text.size() == 49 && text.starts_with("twrd1.") &&
           transfer_queue::all_base64url(text.substr(6));
}

// Copies named keys alone, so extra keys in the request reach neither the record nor the
// fingerprint. at() throws on an absent key, so descriptor_rules_hold has to pass first.
json descriptor_copy(const json& descriptor) {
    json copy = json::object();
    for (const char* key :
         {"id", "kind", "byteLength", "chunkSize", "chunkCount", "encryptedMetadata"})
        copy[key] = descriptor.at(key);
    if (field_str(descriptor, "kind") == "recording")
        copy["endedAt"] = descriptor.at("endedAt");
    // A null token is left out and not stored as null, so it does not alter the fingerprint.
    if (!transfer_queue::field_null(descriptor, "dedupToken"))
        copy["dedupToken"] = descriptor.at("dedupToken");
    return copy;
}

// Demands that each entry's index equal its position and that no handle repeat: indexes 0, 1, 2
// pass, while 1, 0 fails at position 0. The rebuilt entries hold handle and index alone, so a
// sha256 sent by the client is dropped.
common::Result<json> chunk_list(const json& chunks) {
    json list = json::array();
    std::set<std::string> seen;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const json& entry = chunks[i];
        const json* index = member(entry, "index");
        std::string handle = field_str(entry, "handle");
        // field_u64 reads a negative number as 0, which would pass at position 0.
        bool non_negative =
            index && (index->is_number_unsigned() ||
                      (index->is_number_integer() && index->get<std::int64_t>() >= 0));
        // The insert comes last, so a handle is recorded after the other tests pass; its second
        // member is false for a duplicate.
        if (!non_negative || field_u64(entry, "index") != i ||
            !media_store::is_valid_file_handle(handle) || !seen.insert(handle).second)
            return fail("invalid_upload_chunks");
        list.push_back(json{{"handle", handle}, {"index", i}});
    }
    return list;
}

// A repeated enqueue of an id that has a record reads no chunk and checks no capacity.
common::Result<json> enqueue_existing(const QueueContext& queue, const json& request,
                                      const std::string& id, const std::string& fingerprint) {
    TRY_ASSIGN(json record, transfer_queue::read_transfer_record(queue, id));
    // These records are matched by scope alone, before the fingerprint test, and are answered as
    // they stand without starting an upload.
    if (field_true(record, "notEnqueued")) {
        if (!transfer_queue::same_transfer_scope(record, request))
            return fail(codes::kScopeChanged);
        return upload_list_item(queue, record);
    }
    // The same id with another descriptor, chunk list, destination or vault is a conflict, not a
    // repeat.
    const json* stored = member(record, "fingerprint");
    if (!stored || !stored->is_string() || *stored != fingerprint)
        return fail(codes::kImmutableConflict);
    if (is_upload_terminal(record))
        return upload_list_item(queue, record);
    // A repeat refreshes the token and nothing else: state, attempts and progress stay as they
    // were.
    record["serverToken"] = request.at("serverToken");
    TRY(transfer_queue::save_transfer_record(queue, record));
    return upload_list_item(queue, record);
}

// The id must pass the handle check before it becomes part of a file name in the store root. The
// recording's status file has to say "completed"; a different status is answered as cancelled.
common::Result<void> check_source_recording(const QueueContext& queue, const json& recording_id) {
    if (!recording_id.is_string() ||
        !media_store::is_valid_file_handle(recording_id.get_ref<const std::string&>()))
        return fail("invalid_recording_id");
    TRY_ASSIGN(json status,
               transfer_queue::read_json_file(
                   queue.root, recording_id.get_ref<const std::string&>() + ".recording.json"));
    if (field_str(status, "status") != "completed")
        return fail("recording_cancelled");
    return {};
}

// Steps 1 to 9 of the enqueue: the request's own rules, nothing read from disk.
struct CheckedRequest {
    // Taken from the descriptor, not from the top level of the request.
    std::string id;
    std::string record_name;
    json descriptor; // the copy the record keeps
    json chunks;     // [{handle, index}]
    // The descriptor's byteLength, counted before encryption; open_local_chunk derives each
    // chunk's expected file size from it.
    std::uint64_t total = 0;
    std::string fingerprint;
};

// Runs twice for a new upload, once before the lock and once under it. The order of the checks
// decides which error a request with several faults gets.
common::Result<CheckedRequest> check_request(const json& request) {
    using transfer_queue::ScopeAbsence;
    TRY(transfer_queue::validate_destination(request, ScopeAbsence::refused));
    TRY(transfer_queue::validate_transfer_token(request));
    // It must be the boolean true; 1 or "true" is refused.
    const json* submitted = member(request, "submitted");
    if (!submitted || !submitted->is_boolean() || !submitted->get<bool>())
        return fail("transfer_submission_required");
    CheckedRequest checked;
    const json& descriptor = field_or_null(request, "descriptor");
    checked.id = field_str(descriptor, "id");
    TRY_ASSIGN(checked.record_name, transfer_queue::transfer_record_name(checked.id));
    if (!transfer_queue::descriptor_rules_hold(descriptor))
        return fail(codes::kInvalidDescriptor);
    // A dedup token is accepted for the "recording" kind alone.
    const json& dedup = field_or_null(descriptor, "dedupToken");
    if (!dedup.is_null() &&
        (field_str(descriptor, "kind") != "recording" || !valid_dedup_token(dedup)))
        return fail("invalid_recording_dedup_token");
    checked.descriptor = descriptor_copy(descriptor);
    checked.total = field_u64(descriptor, "byteLength");

    const json* chunks = member(request, "chunks");
    if (!chunks || !chunks->is_array())
        return fail("invalid_upload_chunks");
    // A wrong number of chunks has its own code, apart from the one for a malformed list.
    if (chunks->size() != field_u64(descriptor, "chunkCount"))
        return fail(codes::kLocalChunkMissing);
    TRY_ASSIGN(checked.chunks, chunk_list(*chunks));
    // Computed from the filtered copies, the same values that go into the record. The server token
    // is not an input, so a repeat with a new token still matches.
    TRY_ASSIGN(checked.fingerprint,
               upload_fingerprint(checked.descriptor, checked.chunks, request.at("destination"),
                                  request.at("vaultId")));
    return checked;
}

// A chunk's data file, opened after its cache record and length were checked.
struct OpenedChunk {
    // Points into the record given to open_local_chunk, so that record must outlive this and its
    // chunk array must not be resized meanwhile.
    const json* entry;
    common::UniqueFd file;
    // Size of the whole file on disk: the chunk's plain bytes plus the envelope overhead.
    std::uint64_t length = 0;
    // Device, inode, size and both timestamps, taken from the open descriptor.
    FileIdentity identity;
};

common::Result<OpenedChunk> open_local_chunk(const QueueContext& queue, const json& record,
                                             std::uint64_t index) {
    const json* chunks = member(record, "chunks");
    static const json no_entry = json::object();
    // An index past the end selects an empty entry, so the handle check below deals with it and
    // the array is not read out of bounds.
    const json& entry =
        chunks && chunks->is_array() && index < chunks->size() ? (*chunks)[index] : no_entry;
    std::string handle = field_str(entry, "handle");
    if (!media_store::is_valid_file_handle(handle))
        return fail(codes::kInvalidFileHandle);
    TRY_ASSIGN(json file_record, transfer_queue::read_json_file(queue.root, handle + ".json"));
    // The size follows from the upload's total and the chunk's position. Both the cache record and
    // the file itself are held to it.
    std::uint64_t expected = transfer_queue::chunk_plain_bytes(field_u64(record, "total"), index) +
                             transfer_queue::kEnvelopeOverhead;
    if (!field_true(file_record, "complete") || !field_true(file_record, "owned") ||
        field_str(file_record, "cachePurpose") != "chunk" ||
        field_u64(file_record, "byteLength") != expected)
        return fail(codes::kLocalChunkMissing);

    std::string data_name = handle + ".bin";
    TRY(transfer_queue::check_path_safety(queue.root.path / data_name));
    // O_NOFOLLOW makes the open fail with ELOOP if the last path component is a symbolic link,
    // which gets its own error code below.
    common::UniqueFd file(
        ::openat(queue.root.fd.get(), data_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid())
        return fail(errno == ELOOP ? codes::kUploadUnsafePath : codes::kUploadStorageError);
    // fstat asks about the opened descriptor, so type, size and identity belong to the file that
    // will be read, even if the name is replaced meanwhile.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return fail(codes::kUploadStorageError);
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != expected)
        return fail(codes::kLocalChunkMissing);
    // Times are joined into nanoseconds so that one number compares fully: 5 s and 20 ns become
    // 5000000020.
    FileIdentity identity{info.st_dev, info.st_ino, static_cast<std::uint64_t>(info.st_size),
                          info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
                          info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec};
    return OpenedChunk{&entry, std::move(file), expected, identity};
}

// The whole chunk: exactly its length, starting with the envelope magic.
common::Result<std::string> read_chunk_bytes(OpenedChunk& chunk) {
    // One spare byte reveals a file that is too long. With a length of 100 the buffer holds 101: a
    // longer file fills all 101 and is refused, while an exact one ends at 100.
    std::string bytes(chunk.length + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = ::read(chunk.file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(codes::kUploadStorageError);
        // Zero means end of file. A short read is no error, so the loop goes on until then or
        // until the buffer is full.
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled != chunk.length || !bytes.starts_with("TWT1"))
        return fail(codes::kInvalidChunk);
    // Drops the spare byte.
    bytes.resize(filled);
    return bytes;
}

// The same checks as read_chunk_bytes and the SHA-256 of those bytes, read in blocks.
common::Result<std::string> hash_chunk_bytes(OpenedChunk& chunk) {
    transfer_queue::ChunkFileHash hash =
        transfer_queue::hash_chunk_file(chunk.file.get(), chunk.length);
    // A failed read is reported first; otherwise the short length would pass for an invalid chunk.
    if (hash.read_failed)
        return fail(codes::kUploadStorageError);
    if (hash.length != chunk.length || !hash.magic)
        return fail(codes::kInvalidChunk);
    return std::move(hash.sha256);
}

common::Result<void> check_chunk_magic(const OpenedChunk& chunk) {
    char magic[4];
    ssize_t got;
    do {
        // pread at offset 0 leaves the descriptor's position alone. An interrupted call is
        // repeated.
        got = ::pread(chunk.file.get(), magic, sizeof magic, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return fail(codes::kUploadStorageError);
    if (got != 4 || std::string_view(magic, 4) != "TWT1")
        return fail(codes::kInvalidChunk);
    return {};
}

} // namespace

common::Result<std::string> upload_fingerprint(const json& descriptor, const json& chunks,
                                               const json& destination, const json& vault_id) {
    // Rebuilds the entries without sha256, so a record's chunks give the same fingerprint before
    // and after their hashes are filled in.
    json bare = json::array();
    for (const json& chunk : chunks)
        bare.push_back(json{{"handle", chunk.at("handle")}, {"index", chunk.at("index")}});
    // The array fixes the order of the four parts, and keys are kept sorted, so the order in which
    // a client wrote them does not matter.
    TRY_ASSIGN(std::string text, transfer_queue::compact_json(
                                     json::array({descriptor, bare, destination, vault_id})));
    return transfer_queue::sha256_hex(text);
}

common::Result<std::string> read_local_upload_chunk(const QueueContext& queue, const json& record,
                                                    std::uint64_t index) {
    TRY_ASSIGN(OpenedChunk chunk, open_local_chunk(queue, record, index));
    TRY_ASSIGN(std::string bytes, read_chunk_bytes(chunk));
    // The hash was stored at enqueue, so a file of the right size but with changed content is a
    // conflict. An entry without a hash skips this comparison.
    const json* sha = member(*chunk.entry, "sha256");
    if (sha && sha->is_string() && *sha != transfer_queue::sha256_hex(bytes))
        return fail(codes::kImmutableConflict);
    return bytes;
}

// Errors are dropped on purpose: enqueue_upload repeats the checks under the lock and reports
// them. Whatever is returned saves work there and decides nothing.
HashedChunks hash_upload_chunks_ahead(const QueueContext& queue, const json& request) {
    HashedChunks hashed;
    auto checked = check_request(request);
    // An id that already has a record needs no hashes, because enqueue_existing does not read the
    // chunks.
    if (!checked || transfer_queue::file_exists(queue.queue, checked->record_name))
        return hashed;
    // Holds just the two fields that open_local_chunk reads.
    json record = {{"total", checked->total}, {"chunks", checked->chunks}};
    for (std::uint64_t index = 0; index < checked->chunks.size(); ++index) {
        auto chunk = open_local_chunk(queue, record, index);
        // Stopping at the first failure keeps each position equal to its chunk index. If the third
        // of five chunks fails, two hashes are returned and enqueue_upload computes the rest from
        // index 2.
        if (!chunk)
            break;
        auto sha256 = hash_chunk_bytes(*chunk);
        if (!sha256)
            break;
        hashed.push_back({field_str(*chunk->entry, "handle"), std::move(*sha256), chunk->identity});
    }
    return hashed;
}

common::Result<json> enqueue_upload(const QueueContext& queue, const json& request,
                                    const HashedChunks& ahead) {
    TRY_ASSIGN(CheckedRequest checked, check_request(request));
    const std::string& id = checked.id;
    const std::string& record_name = checked.record_name;
    const std::string& fingerprint = checked.fingerprint;
    const json& destination = request.at("destination");
    const json& vault_id = request.at("vaultId");
    // Looked up again because the earlier look was made without the lock, and another enqueue of
    // this id may have finished since.
    if (transfer_queue::file_exists(queue.queue, record_name))
        return enqueue_existing(queue, request, id, fingerprint);

    TRY(transfer_queue::ensure_upload_capacity(queue));
    json record = {{"id", id},
                   {"descriptor", checked.descriptor},
                   {"chunks", checked.chunks},
                   {"destination", destination},
                   {"vaultId", vault_id},
                   {"serverToken", request.at("serverToken")},
                   {"fingerprint", fingerprint},
                   {"state", "queued"},
                   {"epoch", 1},
                   {"attempts", 0},
                   {"uploadedChunks", json::array()},
                   {"loaded", 0},
                   {"total", checked.total},
                   {"nextAttemptAt", 0}};
    const json& recording_id = field_or_null(request, "sourceRecordingId");
    if (!recording_id.is_null()) {
        TRY(check_source_recording(queue, recording_id));
        record["sourceRecordingId"] = recording_id;
    }
    for (std::uint64_t index = 0; index < checked.chunks.size(); ++index) {
        TRY_ASSIGN(OpenedChunk chunk, open_local_chunk(queue, record, index));
        // The hashes may cover fewer chunks than the request, or none, so the index is checked
        // before use.
        const HashedChunk* known = index < ahead.size() ? &ahead[index] : nullptr;
        std::string sha256;
        if (known && known->handle == field_str(*chunk.entry, "handle") &&
            known->identity == chunk.identity) {
            // Hashed before the lock from this very file, unchanged since: only the magic again.
            TRY(check_chunk_magic(chunk));
            sha256 = known->sha256;
        } else {
            TRY_ASSIGN(sha256, hash_chunk_bytes(chunk));
        }
        // Added after the fingerprint was computed, which does not cover it.
        record["chunks"][index]["sha256"] = sha256;
    }
    // An upload for another scope is not refused: it is stored as paused with the reason "scope".
    TRY_ASSIGN(json scope, transfer_queue::read_transfer_scope(queue));
    if (!transfer_queue::same_transfer_scope(record, scope)) {
        record["state"] = "paused";
        record["pauseReason"] = "scope";
    }
    // Pins come before the record, so a saved record has its chunks pinned already. If a pin
    // cannot be written, the enqueue fails and no record is saved.
    for (const json& chunk : record["chunks"])
        TRY(transfer_queue::write_upload_pin(queue, chunk.at("handle").get<std::string>(), id));
    TRY(transfer_queue::save_transfer_record(queue, record));
    return upload_list_item(queue, record);
}

} // namespace native_upload
