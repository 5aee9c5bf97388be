#include "native_upload/upload_enqueue.h"

#include "media_store/native_file_store.h"
#include "native_upload/upload_record.h"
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
using transfer_queue::field_str;
using transfer_queue::field_true;
using transfer_queue::field_u64;
using transfer_queue::member;

common::Error fail(std::string_view code) {
    return common::make_error(std::string(code));
}

const json& field_or_null(const json& value, std::string_view key) {
    static const json null_value = nullptr;
    const json* field = member(value, key);
    return field ? *field : null_value;
}

bool valid_dedup_token(const json& token) {
    if (!token.is_string())
        return false;
    std::string_view text = token.get_ref<const std::string&>();
    return text.size() == 49 && text.starts_with("twrd1.") &&
           transfer_queue::all_base64url(text.substr(6));
}

json descriptor_copy(const json& descriptor) {
    json copy = json::object();
    for (const char* key :
         {"id", "kind", "byteLength", "chunkSize", "chunkCount", "encryptedMetadata"})
        copy[key] = descriptor.at(key);
    if (field_str(descriptor, "kind") == "recording")
        copy["endedAt"] = descriptor.at("endedAt");
    if (!transfer_queue::field_null(descriptor, "dedupToken"))
        copy["dedupToken"] = descriptor.at("dedupToken");
    return copy;
}

common::Result<json> chunk_list(const json& chunks) {
    json list = json::array();
    std::set<std::string> seen;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const json& entry = chunks[i];
        const json* index = member(entry, "index");
        std::string handle = field_str(entry, "handle");
        if (!index || !index->is_number_integer() || field_u64(entry, "index") != i ||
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
    if (field_true(record, "notEnqueued")) {
        if (!transfer_queue::same_transfer_scope(record, request))
            return fail(codes::kScopeChanged);
        return upload_list_item(queue, record);
    }
    const json* stored = member(record, "fingerprint");
    if (!stored || !stored->is_string() || *stored != fingerprint)
        return fail(codes::kImmutableConflict);
    if (is_upload_terminal(record))
        return upload_list_item(queue, record);
    record["serverToken"] = request.at("serverToken");
    TRY(transfer_queue::save_transfer_record(queue, record));
    return upload_list_item(queue, record);
}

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

} // namespace

common::Result<std::string> upload_fingerprint(const json& descriptor, const json& chunks,
                                               const json& destination, const json& vault_id) {
    json bare = json::array();
    for (const json& chunk : chunks)
        bare.push_back(json{{"handle", chunk.at("handle")}, {"index", chunk.at("index")}});
    TRY_ASSIGN(std::string text, transfer_queue::compact_json(
                                     json::array({descriptor, bare, destination, vault_id})));
    return transfer_queue::sha256_hex(text);
}

common::Result<std::string> read_local_upload_chunk(const QueueContext& queue, const json& record,
                                                    std::uint64_t index) {
    const json* chunks = member(record, "chunks");
    static const json no_entry = json::object();
    const json& entry =
        chunks && chunks->is_array() && index < chunks->size() ? (*chunks)[index] : no_entry;
    std::string handle = field_str(entry, "handle");
    if (!media_store::is_valid_file_handle(handle))
        return fail(codes::kInvalidFileHandle);
    TRY_ASSIGN(json file_record, transfer_queue::read_json_file(queue.root, handle + ".json"));
    std::uint64_t expected = transfer_queue::chunk_plain_bytes(field_u64(record, "total"), index) +
                             transfer_queue::kEnvelopeOverhead;
    if (!field_true(file_record, "complete") || !field_true(file_record, "owned") ||
        field_str(file_record, "cachePurpose") != "chunk" ||
        field_u64(file_record, "byteLength") != expected)
        return fail(codes::kLocalChunkMissing);

    std::string data_name = handle + ".bin";
    TRY(transfer_queue::check_path_safety(queue.root.path / data_name));
    common::UniqueFd file(
        ::openat(queue.root.fd.get(), data_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid())
        return fail(errno == ELOOP ? codes::kUploadUnsafePath : codes::kUploadStorageError);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return fail(codes::kUploadStorageError);
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != expected)
        return fail(codes::kLocalChunkMissing);

    std::string bytes(expected + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(codes::kUploadStorageError);
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled != expected || !bytes.starts_with("TWT1"))
        return fail(codes::kInvalidChunk);
    bytes.resize(filled);
    const json* sha = member(entry, "sha256");
    if (sha && sha->is_string() && *sha != transfer_queue::sha256_hex(bytes))
        return fail(codes::kImmutableConflict);
    return bytes;
}

common::Result<json> enqueue_upload(const QueueContext& queue, const json& request) {
    using transfer_queue::ScopeAbsence;
    TRY(transfer_queue::validate_destination(request, ScopeAbsence::refused));
    TRY(transfer_queue::validate_transfer_token(request));
    const json* submitted = member(request, "submitted");
    if (!submitted || !submitted->is_boolean() || !submitted->get<bool>())
        return fail("transfer_submission_required");
    const json& descriptor = field_or_null(request, "descriptor");
    std::string id = field_str(descriptor, "id");
    TRY_ASSIGN(std::string record_name, transfer_queue::transfer_record_name(id));
    if (!transfer_queue::descriptor_rules_hold(descriptor))
        return fail(codes::kInvalidDescriptor);
    const json& dedup = field_or_null(descriptor, "dedupToken");
    if (!dedup.is_null() &&
        (field_str(descriptor, "kind") != "recording" || !valid_dedup_token(dedup)))
        return fail("invalid_recording_dedup_token");
    json copy = descriptor_copy(descriptor);

    const json* chunks = member(request, "chunks");
    if (!chunks || !chunks->is_array())
        return fail("invalid_upload_chunks");
    std::uint64_t chunk_count = field_u64(descriptor, "chunkCount");
    if (chunks->size() != chunk_count)
        return fail(codes::kLocalChunkMissing);
    TRY_ASSIGN(json list, chunk_list(*chunks));
    const json& destination = request.at("destination");
    const json& vault_id = request.at("vaultId");
    TRY_ASSIGN(std::string fingerprint, upload_fingerprint(copy, list, destination, vault_id));

    if (transfer_queue::file_exists(queue.queue, record_name))
        return enqueue_existing(queue, request, id, fingerprint);

    TRY(transfer_queue::ensure_upload_capacity(queue));
    json record = {{"id", id},
                   {"descriptor", copy},
                   {"chunks", list},
                   {"destination", destination},
                   {"vaultId", vault_id},
                   {"serverToken", request.at("serverToken")},
                   {"fingerprint", fingerprint},
                   {"state", "queued"},
                   {"epoch", 1},
                   {"attempts", 0},
                   {"uploadedChunks", json::array()},
                   {"loaded", 0},
                   {"total", field_u64(descriptor, "byteLength")},
                   {"nextAttemptAt", 0}};
    const json& recording_id = field_or_null(request, "sourceRecordingId");
    if (!recording_id.is_null()) {
        TRY(check_source_recording(queue, recording_id));
        record["sourceRecordingId"] = recording_id;
    }
    for (std::uint64_t index = 0; index < chunk_count; ++index) {
        TRY_ASSIGN(std::string bytes, read_local_upload_chunk(queue, record, index));
        record["chunks"][index]["sha256"] = transfer_queue::sha256_hex(bytes);
    }
    TRY_ASSIGN(json scope, transfer_queue::read_transfer_scope(queue));
    if (!transfer_queue::same_transfer_scope(record, scope)) {
        record["state"] = "paused";
        record["pauseReason"] = "scope";
    }
    for (const json& chunk : record["chunks"])
        TRY(transfer_queue::write_upload_pin(queue, chunk.at("handle").get<std::string>(), id));
    TRY(transfer_queue::save_transfer_record(queue, record));
    return upload_list_item(queue, record);
}

} // namespace native_upload
