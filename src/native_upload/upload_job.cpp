/*
 * Drives one relay upload from its stored record: run_upload_job passes its requests through
 * send_upload_request and saves what the relay confirmed between them. job.record is a snapshot
 * that stays unchanged during the job, so a function that writes reads the record again under
 * queue.lock and edits that fresh copy. The lock is held for a single check or save and not across
 * a request, which lets commands in between; comparing the snapshot's epoch with the stored one
 * reveals them. The first error code ends the job and travels up through the Result.
 */
#include "native_upload/upload_job.h"

#include "media_store/native_file_store.h"
#include "native_upload/upload_enqueue.h"
#include "relay_http/retry_after.h"
#include "transfer_queue/clock.h"
#include "transfer_queue/queue_codes.h"
#include "transfer_queue/transfer_checks.h"
#include "transfer_queue/transfer_progress.h"
#include "transfer_queue/worker_registry.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

namespace native_upload {
namespace {

namespace codes = transfer_queue::codes;
namespace tq = transfer_queue;
using tq::fail;
using tq::field_str;
using tq::field_u64;
using tq::member;

constexpr std::size_t kAnswerLimit = 300000;
// Milliseconds, so 24 hours. A longer wait asked for by the server marks the record as blocked in
// store_server_wait.
constexpr std::uint64_t kServerWaitLimit = 86400000;
// Paces two things: the progress a chunk body publishes and the course checks of a stalled
// request.
constexpr std::uint64_t kPublishEveryMillis = 250;
constexpr std::chrono::milliseconds kJsonTimeout{30000};
// Ten minutes for a chunk against 30 seconds for a JSON request, because a chunk body is far
// larger.
constexpr std::chrono::milliseconds kChunkTimeout{600000};

// "paused" and "blocked" are left out although such a record is still live, so moving a record to
// either one stops its job at the next check.
bool running_state(const std::string& state) {
    return state == "queued" || state == "uploading" || state == "waiting_network";
}

bool is_dedup_version_one(const json& answer) {
    const json* version = member(answer, "dedupVersion");
    return version && version->is_number_integer() && field_u64(answer, "dedupVersion") == 1;
}

// Feeds one chunk envelope to the client, re-checking the transfer before every block.
class ChunkBodyReader {
public:
    ChunkBodyReader(QueueContext queue, const std::string& bytes, json record, std::uint64_t base)
        : queue_(std::move(queue)), bytes_(bytes), record_(std::move(record)), base_(base),
          id_(field_str(record_, "id")), epoch_(record_epoch(record_)) {}

    std::optional<std::size_t> read(char* buffer, std::size_t capacity) {
        // Takes queue.lock for this check alone. nullopt replaces the byte count once the job has
        // lost its course, so no further block is handed over.
        if (!check_upload_continue_locked(queue_, id_, epoch_))
            return std::nullopt;
        std::size_t left = bytes_.size() - position_;
        // The smallest of the three bounds keeps the copy inside both the caller's buffer and the
        // envelope, and caps how much goes out between two checks.
        std::size_t n = std::min({capacity, left, relay_http::kBlockBytes});
        std::memcpy(buffer, bytes_.data() + position_, n);
        position_ += n;
        std::uint64_t now = tq::now_millis();
        // libcurl may not read again once the announced length is sent, so the read that
        // delivers the last bytes publishes too.
        bool ends = position_ == bytes_.size();
        // last_published_ starts at 0, so the first read publishes at once. Later reads publish
        // when 250 ms have passed, when they deliver the end, or when there was nothing to copy.
        if (std::min(capacity, left) != 0 && !ends && now - last_published_ < kPublishEveryMillis)
            return n;
        // Progress counts plaintext, so the envelope's overhead is taken off. Until position_ has
        // passed the overhead the result is 0, which also keeps the unsigned subtraction from
        // wrapping.
        std::uint64_t sent =
            position_ > tq::kEnvelopeOverhead ? position_ - tq::kEnvelopeOverhead : 0;
        tq::record_transfer_progress(record_, base_ + sent);
        last_published_ = now;
        return n;
    }

private:
    QueueContext queue_;
    // A reference, not a copy: the caller's chunk string must outlive the reader.
    const std::string& bytes_;
    // Must stay declared before id_ and epoch_, whose initializers read it; members are
    // initialized in declaration order.
    json record_;
    std::uint64_t base_;
    std::string id_;
    std::uint64_t epoch_;
    std::size_t position_ = 0;
    std::uint64_t last_published_ = 0;
};

// Keeps the server's requested wait in the record, where record_upload_failure later uses it to
// place the next attempt. It fails without writing if the job's course has ended.
common::Result<void> store_server_wait(const UploadJobContext& job, long status,
                                       std::uint64_t retry_at) {
    const QueueContext& queue = *job.queue;
    TRY_ASSIGN(tq::FileLock lock, tq::lock_queue(queue));
    TRY_ASSIGN(json current,
               check_upload_continue(queue, field_str(job.record, "id"), record_epoch(job.record)));
    std::uint64_t now = tq::now_millis();
    std::uint64_t stored = field_u64(current, "serverRetryAt");
    // A later answer can lengthen a stored wait but not shorten it.
    current["serverRetryAt"] = std::max(retry_at, stored);
    current["serverRetryCode"] = "transfer_http_" + std::to_string(status);
    // The first comparison guards the unsigned subtraction: with now at 1000 and retry_at at 900
    // the difference would wrap to a huge number and block the record. A wait of exactly 24 hours
    // is not blocked.
    current["serverRetryBlocked"] = retry_at > now && retry_at - now > kServerWaitLimit;
    return tq::save_transfer_record(queue, current);
}

// Steps of update_upload_progress: the confirmed set, in order, with its plaintext bytes.
common::Result<void> update_upload_progress(const UploadJobContext& job,
                                            const std::set<std::uint64_t>& confirmed,
                                            bool confirm_initialization) {
    std::uint64_t total = field_u64(job.record, "total");
    std::uint64_t loaded = 0;
    json ordered = json::array();
    // The set yields ascending indexes without duplicates, so no chunk is counted twice in loaded.
    // Sizes are summed per chunk because they depend on the total and the index.
    for (std::uint64_t index : confirmed) {
        ordered.push_back(index);
        loaded += tq::chunk_plain_bytes(total, index);
    }
    // The sums above need no lock. From here to the save it must be held, or a command's change
    // made between read and write would be lost.
    TRY_ASSIGN(tq::FileLock lock, tq::lock_queue(*job.queue));
    TRY_ASSIGN(json record, check_upload_continue(*job.queue, field_str(job.record, "id"),
                                                  record_epoch(job.record)));
    std::set<std::uint64_t> stored;
    if (const json* chunks = member(record, "uploadedChunks"); chunks && chunks->is_array())
        for (const json& index : *chunks)
            if (index.is_number_unsigned())
                stored.insert(index.get<std::uint64_t>());
    // Progress means an index the record did not have yet: stored [0] and confirmed {0, 1} is
    // progress, while stored [0, 1] and confirmed {0} is not.
    bool progress = std::any_of(confirmed.begin(), confirmed.end(),
                                [&](std::uint64_t index) { return !stored.count(index); });
    // A new chunk or the first confirmed create earns a fresh retry budget. A repeated create that
    // confirms nothing new leaves attempts alone, so a job failing at the same point still reaches
    // the limit.
    if (progress || (confirm_initialization && !tq::field_true(record, "initializationConfirmed")))
        record["attempts"] = 0;
    if (confirm_initialization)
        record["initializationConfirmed"] = true;
    // Replaces the stored list instead of merging into it, so chunks the relay no longer reports
    // are dropped and will be sent again.
    record["uploadedChunks"] = ordered;
    record["loaded"] = loaded;
    // The relay has just answered successfully, so earlier backoff and server waits no longer
    // apply.
    record["nextAttemptAt"] = 0;
    record["serverRetryAt"] = 0;
    record["serverRetryBlocked"] = false;
    return tq::save_transfer_record(*job.queue, record);
}

// A missing receipt is passed on as null, so absence and an explicit null go through the same
// validation.
common::Result<json> checked_receipt(const json& answer) {
    static const json null_value = nullptr;
    const json* receipt = member(answer, "receipt");
    return validate_dedup_receipt(receipt ? *receipt : null_value);
}

common::Result<void> check_item_echo(const json& answer, const json& descriptor) {
    static const json null_value = nullptr;
    const json* item = member(answer, "item");
    return tq::match_transfer_descriptor(item ? *item : null_value, descriptor);
}

} // namespace

std::uint64_t record_epoch(const json& record) {
    return field_u64(record, "epoch");
}

// Takes no lock itself. Record and scope are separate files, so the caller holds queue.lock to see
// a matching pair.
common::Result<json> check_upload_current(const QueueContext& queue, std::string_view id,
                                          std::uint64_t epoch) {
    TRY_ASSIGN(json record, tq::read_transfer_record(queue, id));
    TRY_ASSIGN(json scope, tq::read_transfer_scope(queue));
    const json* stored = member(record, "epoch");
    // A stored epoch that is missing, negative or not an integer counts as 0 and matches only a
    // job that started at 0. A job started at 3 stops once the record says 4.
    bool epoch_ok = stored && stored->is_number_integer() &&
                            (stored->is_number_unsigned() || stored->get<std::int64_t>() >= 0)
                        ? field_u64(record, "epoch") == epoch
                        : epoch == 0;
    if (!epoch_ok || !running_state(field_str(record, "state")) ||
        !tq::same_transfer_scope(record, scope))
        return fail("upload_stopped");
    return record;
}

common::Result<json> check_upload_continue(const QueueContext& queue, std::string_view id,
                                           std::uint64_t epoch) {
    TRY_ASSIGN(json record, check_upload_current(queue, id, epoch));
    const json* source = member(record, "sourceRecordingId");
    if (source && source->is_string()) {
        const std::string& recording = source->get_ref<const std::string&>();
        // The handle becomes part of a file name below, so its form is checked first.
        if (!media_store::is_valid_file_handle(recording))
            return fail(codes::kUploadInvalidState);
        TRY_ASSIGN(json status, tq::read_json_file(queue.root, recording + ".recording.json"));
        if (field_str(status, "status") == "cancelled")
            return fail("recording_cancelled");
    }
    return record;
}

// For callers that do not hold queue.lock; the lock is released on return. Code that already holds
// it, such as update_upload_progress, calls check_upload_continue instead.
common::Result<json> check_upload_continue_locked(const QueueContext& queue, std::string_view id,
                                                  std::uint64_t epoch) {
    // The process is ending: the request in flight is abandoned as a kill would abandon it.
    if (tq::queue_workers_stopping())
        return fail("upload_stopped");
    TRY_ASSIGN(tq::FileLock lock, tq::lock_queue(queue));
    return check_upload_continue(queue, id, epoch);
}

common::Result<std::optional<tq::FileLock>> lock_active_upload(const QueueContext& queue,
                                                               std::string_view id) {
    // Only the check matters here, not the returned name: the id must be acceptable before it goes
    // into the lock's file name.
    TRY(tq::transfer_record_name(id));
    return tq::lock_file(queue.queue, std::string(id) + ".active.lock", tq::LockWait::try_only,
                         codes::kUploadStorageError);
}

common::Result<json> validate_dedup_receipt(const json& value) {
    static const std::set<std::string> statuses{"ready", "uploading", "deleted", "expired"};
    static const std::set<std::string> processing{"pending", "processing", "failed", "completed"};
    const json* note = member(value, "noteId");
    const json* deleted = member(value, "noteDeleted");
    // noteId must be present, either as null or as a string of 1 to 128 bytes.
    bool note_ok = note && (note->is_null() ||
                            (note->is_string() && !note->get_ref<const std::string&>().empty() &&
                             note->get_ref<const std::string&>().size() <= 128));
    bool valid = media_store::is_valid_file_handle(field_str(value, "id")) &&
                 statuses.count(field_str(value, "status")) &&
                 processing.count(field_str(value, "processingStatus")) && note_ok && deleted &&
                 deleted->is_boolean();
    if (!valid)
        return fail(codes::kInvalidResponse);
    // Built anew from the checked fields, so anything else the relay put in its receipt does not
    // reach the record.
    return json{{"id", value.at("id")},
                {"status", value.at("status")},
                {"processingStatus", value.at("processingStatus")},
                {"noteId", *note},
                {"noteDeleted", *deleted}};
}

common::Result<json> send_upload_request(const UploadJobContext& job, std::string_view method,
                                         std::string_view path, const json* body,
                                         const std::string* chunk) {
    const QueueContext& queue = *job.queue;
    const std::string id = field_str(job.record, "id");
    const std::uint64_t epoch = record_epoch(job.record);
    TRY(check_upload_continue_locked(queue, id, epoch));

    relay_http::Request request;
    request.method = std::string(method);
    request.url = field_str(job.record, "destination") + std::string(path);
    request.timeout = chunk ? kChunkTimeout : kJsonTimeout;
    request.headers = {{"Authorization", "Bearer " + field_str(job.record, "serverToken")},
                       {"X-Tarnwick-Vault", field_str(job.record, "vaultId")},
                       {"Cache-Control", "no-store"}};

    std::optional<ChunkBodyReader> chunk_reader;
    std::optional<QueueContext> reader_queue;
    std::string json_text;
    std::size_t json_position = 0;
    if (chunk) {
        // The snapshot's loaded goes stale as chunks are confirmed, so the base for this chunk's
        // progress comes from the current record.
        TRY_ASSIGN(json current, check_upload_continue_locked(queue, id, epoch));
        // The reader owns its queue context, so it gets one opened for it instead of the job's.
        TRY_ASSIGN(QueueContext opened, tq::open_queue_dir(queue.root.path, tq::QueueKind::upload));
        chunk_reader.emplace(std::move(opened), *chunk, job.record, field_u64(current, "loaded"));
        request.headers.emplace_back("Content-Type", "application/octet-stream");
        request.body_length = chunk->size();
        request.body = [&](char* buffer, std::size_t capacity) {
            return chunk_reader->read(buffer, capacity);
        };
    } else if (body) {
        TRY_ASSIGN(json_text, tq::compact_json(*body));
        request.headers.emplace_back("Content-Type", "application/json");
        request.body_length = json_text.size();
        // The body callbacks capture locals by reference, which holds because perform is called
        // while they are still in scope. A read past the end copies nothing and returns 0.
        request.body = [&](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
            std::size_t n = std::min(capacity, json_text.size() - json_position);
            std::memcpy(buffer, json_text.data() + json_position, n);
            json_position += n;
            return n;
        };
    }

    // A stalled request checks its course too, at most every 250 ms.
    auto checked_at = std::chrono::steady_clock::now();
    request.still_wanted = [&] {
        auto now = std::chrono::steady_clock::now();
        if (now - checked_at < std::chrono::milliseconds(kPublishEveryMillis))
            return true;
        checked_at = now;
        return check_upload_continue_locked(queue, id, epoch).has_value();
    };

    relay_http::CappedBody answer(kAnswerLimit);
    std::optional<std::string> recheck_error;
    // Runs when the response head arrives and keeps the exact error, since the transport's outcome
    // alone could not tell "recording_cancelled" from a network failure.
    answer.check_head = [&](const relay_http::ResponseHead&) {
        auto current = check_upload_continue_locked(queue, id, epoch);
        if (!current)
            recheck_error = current.error();
        return current.has_value();
    };
    relay_http::Outcome outcome = job.client->perform(request, answer);
    // The order of these tests decides the code: shutdown first, then the failed head check, then
    // the size of a successful answer, and the general network error last.
    if (tq::queue_workers_stopping())
        return fail("upload_stopped");
    if (recheck_error)
        return fail(*recheck_error);
    const long status = answer.head.status;
    const bool success = status >= 200 && status <= 299;
    if (success && answer.too_large)
        return fail("transfer_response_too_large");
    // An error answer cut at the cap still has its status and its server wait.
    if (outcome != relay_http::Outcome::completed && !(answer.cut && !success))
        return fail("transfer_network_error");

    if (success) {
        // The course may have changed while the body arrived; a successful answer is then not
        // used.
        TRY(check_upload_continue_locked(queue, id, epoch));
        return tq::parse_relay_answer(answer.body);
    }
    const std::string code = "transfer_http_" + std::to_string(status);
    if (status == 429 || status == 503) {
        auto header = answer.head.header("retry-after");
        if (header) {
            // If the wait cannot be saved, that error is returned in place of the HTTP code.
            if (auto retry_at = relay_http::parse_retry_after(*header, tq::now_millis()))
                TRY(store_server_wait(job, status, *retry_at));
        }
    }
    return fail(code);
}

common::Result<json> run_upload_job(const UploadJobContext& job) {
    const QueueContext& queue = *job.queue;
    const std::string id = field_str(job.record, "id");
    const std::uint64_t epoch = record_epoch(job.record);
    static const json empty = json::object();
    const json* given = member(job.record, "descriptor");
    const json& descriptor = given ? *given : empty;
    const json* dedup = member(descriptor, "dedupToken");
    const bool dedup_token = dedup && dedup->is_string();

    if (dedup_token) {
        json body = {{"dedupToken", *dedup}};
        TRY_ASSIGN(json answer,
                   send_upload_request(job, "POST", "/recording-dedup/lookup", &body, nullptr));
        // A receipt of null is a valid answer meaning no match; a missing one means the relay does
        // not offer the lookup as expected.
        if (!is_dedup_version_one(answer) || !member(answer, "receipt"))
            return fail("recording_dedup_unavailable");
        if (!answer.at("receipt").is_null()) {
            TRY_ASSIGN(json receipt, checked_receipt(answer));
            std::string status = field_str(receipt, "status");
            // Another id means the content is held under a different upload, and an expired or
            // deleted one is not sent again. The job's own id with "ready" or "uploading" goes on
            // to the create, which reports the chunks already there.
            if (field_str(receipt, "id") != id || status == "expired" || status == "deleted")
                return json{{"receipt", receipt}};
        }
    }

    TRY_ASSIGN(json created, send_upload_request(job, "POST", "", &descriptor, nullptr));
    if (dedup_token) {
        if (!is_dedup_version_one(created))
            return fail("recording_dedup_unavailable");
        if (tq::field_true(created, "duplicate")) {
            TRY_ASSIGN(json receipt, checked_receipt(created));
            return json{{"receipt", receipt}};
        }
    }
    // The relay's item must match the descriptor before any of its chunk indexes are believed or
    // saved.
    TRY(check_item_echo(created, descriptor));
    const std::uint64_t chunk_count = field_u64(descriptor, "chunkCount");
    std::set<std::uint64_t> confirmed;
    const json* item = member(created, "item");
    const json* uploaded = item ? member(*item, "uploadedChunks") : nullptr;
    if (!uploaded || !uploaded->is_array())
        return fail(codes::kInvalidResponse);
    for (const json& index : *uploaded) {
        // The reader keeps non-negative integers unsigned: anything else is negative or not whole.
        if (!index.is_number_unsigned() || index.get<std::uint64_t>() >= chunk_count)
            return fail(codes::kInvalidResponse);
        confirmed.insert(index.get<std::uint64_t>());
    }
    TRY(update_upload_progress(job, confirmed, true));

    // With four chunks and {0, 2} confirmed, only 1 and 3 are read and sent.
    for (std::uint64_t index = 0; index < chunk_count; ++index) {
        TRY(check_upload_continue_locked(queue, id, epoch));
        if (confirmed.count(index))
            continue;
        TRY_ASSIGN(std::string bytes, read_local_upload_chunk(queue, job.record, index));
        std::string path = "/" + id + "/chunks/" + std::to_string(index);
        TRY_ASSIGN(json answer, send_upload_request(job, "PUT", path, nullptr, &bytes));
        TRY(check_item_echo(answer, descriptor));
        // Added only after the PUT succeeded and its item matched, so a chunk that failed stays
        // unconfirmed for the next job.
        confirmed.insert(index);
        TRY(update_upload_progress(job, confirmed, false));
    }

    json empty_body = json::object();
    TRY_ASSIGN(json completed,
               send_upload_request(job, "POST", "/" + id + "/complete", &empty_body, nullptr));
    TRY(check_item_echo(completed, descriptor));
    const json* server_time = member(completed, "serverTime");
    // Success needs both the status "ready" and a positive integer serverTime; a 2xx alone is not
    // enough.
    bool ready = field_str(completed.at("item"), "status") == "ready" && server_time &&
                 server_time->is_number_integer() && field_u64(completed, "serverTime") > 0;
    if (!ready)
        return fail("transfer_not_ready");
    return completed;
}

} // namespace native_upload
