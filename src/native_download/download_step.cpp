#include "native_download/download_step.h"

#include "common/sha256.h"
#include "common/unique_fd.h"
#include "common/unique_handle.h"
#include "common/uuid.h"
#include "media_store/native_file_store.h"
#include "native_download/download_commands.h"
#include "transfer_queue/chunk_hash.h"
#include "transfer_queue/clock.h"
#include "transfer_queue/queue_codes.h"
#include "transfer_queue/transfer_checks.h"
#include "transfer_queue/transfer_progress.h"
#include "transfer_queue/worker_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

namespace native_download {
namespace {

namespace codes = transfer_queue::codes;
namespace tq = transfer_queue;
using tq::fail;
using tq::field_str;
using tq::field_u64;
using tq::member;

constexpr std::size_t kItemLimit = 150000;
constexpr std::uint64_t kMaxAttempts = 8;
constexpr std::uint64_t kPublishEveryMillis = 250;
constexpr std::chrono::milliseconds kRequestTimeout{120000};
constexpr std::uint64_t kWritebackBytes = 1048576;

bool active_state(const std::string& state) {
    return state == "queued" || state == "downloading" || state == "waiting_network";
}

// The bytes of record and scope at the last currency check that passed, and the record.
struct CurrentSeen {
    std::string record_text;
    std::optional<std::string> scope_text;
    std::optional<json> record;
};

struct Run {
    const QueueContext* queue;
    relay_http::Transport* client;
    const json* snapshot;
    std::string id;
    std::uint64_t epoch;
    CurrentSeen* seen;
};

// The frame of every locked step: queue.lock, then the currency check.
template <typename Work>
auto locked_step(const Run& run, Work work) -> decltype(work(std::declval<json&>())) {
    TRY_ASSIGN(tq::FileLock lock, tq::lock_queue(*run.queue));
    TRY_ASSIGN(json record, load_current_download(*run.queue, run.id, run.epoch));
    return work(record);
}

// The check before every block: record and scope are read under the lock each time, and parsed
// and checked again only when their bytes differ from the last check that passed; the same bytes
// give the same answer.
common::Result<const json*> check_current_record(const Run& run) {
    // The process is ending: the request in flight is abandoned as a kill would abandon it.
    if (tq::queue_workers_stopping())
        return fail("download_stopped");
    TRY_ASSIGN(tq::FileLock lock, tq::lock_queue(*run.queue));
    TRY_ASSIGN(std::string name, tq::transfer_record_name(run.id));
    TRY_ASSIGN(std::string record_text, tq::read_json_text(run.queue->queue, name));
    TRY_ASSIGN(std::optional<std::string> scope_text, tq::read_transfer_scope_text(*run.queue));
    CurrentSeen& seen = *run.seen;
    if (seen.record && record_text == seen.record_text && scope_text == seen.scope_text)
        return &*seen.record;
    seen.record.reset();
    TRY_ASSIGN(json record, tq::parse_json_text(record_text));
    TRY_ASSIGN(json scope, tq::parse_transfer_scope(scope_text));
    TRY(check_current_download(record, scope, run.id, run.epoch));
    seen = {std::move(record_text), std::move(scope_text), std::move(record)};
    return &*seen.record;
}

common::Result<json> check_download_current(const Run& run) {
    TRY_ASSIGN(const json* record, check_current_record(run));
    return *record;
}

common::Result<json> set_pending_chunk(const Run& run, std::uint64_t index,
                                       const std::string& handle) {
    return locked_step(run, [&](json& record) -> common::Result<json> {
        record["pendingChunk"] = {{"index", index}, {"handle", handle}};
        TRY(tq::save_transfer_record(*run.queue, record));
        return record;
    });
}

common::Result<void> pin_download_chunk(const Run& run, const std::string& handle,
                                        const json& file_record) {
    return locked_step(run, [&](json&) -> common::Result<void> {
        TRY_ASSIGN(std::string pin_name, tq::upload_pin_name(handle));
        TRY_ASSIGN(std::optional<json> pin, tq::read_pin(*run.queue, handle));
        if (pin && (field_str(*pin, "id") != run.id || field_str(*pin, "direction") != "download"))
            return fail(codes::kChunkAlreadyQueued);
        TRY(tq::write_json_atomic(
            run.queue->root, pin_name,
            json{{"direction", "download"}, {"handle", handle}, {"id", run.id}}));
        return tq::write_json_atomic(run.queue->root, handle + ".json", file_record);
    });
}

common::Result<common::UniqueFd> open_chunk_output(const Run& run, const std::string& handle) {
    return locked_step(run, [&](json&) -> common::Result<common::UniqueFd> {
        if (!media_store::is_valid_file_handle(handle))
            return fail(codes::kInvalidFileHandle);
        std::string name = handle + ".bin";
        TRY(tq::check_path_safety(run.queue->root.path / name));
        int fd;
        do {
            fd = ::openat(run.queue->root.fd.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return fail(codes::kDownloadStorageFailed);
        return common::UniqueFd(fd);
    });
}

common::Result<void> record_downloaded_chunk(const Run& run, json file_record,
                                             const std::string& handle, std::uint64_t index,
                                             std::uint64_t byte_length, const std::string& sha) {
    return locked_step(run, [&](json& record) -> common::Result<void> {
        file_record["complete"] = true;
        TRY(tq::write_json_atomic(run.queue->root, handle + ".json", file_record));
        record["downloadedChunks"].push_back(
            {{"index", index}, {"handle", handle}, {"byteLength", byte_length}, {"sha256", sha}});
        record["loaded"] = field_u64(record, "loaded") + byte_length - tq::kEnvelopeOverhead;
        record["pendingChunk"] = nullptr;
        record["attempts"] = 0;
        record["nextAttemptAt"] = 0;
        return tq::save_transfer_record(*run.queue, record);
    });
}

common::Result<void> mark_download_downloaded(const Run& run) {
    return locked_step(run, [&](json& record) -> common::Result<void> {
        record["state"] = "downloaded";
        record["loaded"] = field_u64(record, "total");
        record["lastError"] = nullptr;
        record["nextAttemptAt"] = 0;
        return tq::save_transfer_record(*run.queue, record);
    });
}

// send_download_request: the currency check before the request and when the answer's head
// arrives, then the status; a 2xx answer goes on to `body`.
class DownloadAnswer final : public relay_http::ResponseSink {
public:
    DownloadAnswer(const Run& run, relay_http::ResponseSink& body) : run_(run), body_(body) {}

    bool on_head(const relay_http::ResponseHead& head) override {
        if (auto current = check_current_record(run_); !current) {
            error = current.error();
            return false;
        }
        if (head.status == 410) {
            error = "transfer_expired";
            return false;
        }
        if (head.status < 200 || head.status > 299) {
            error = "transfer_http_" + std::to_string(head.status);
            return false;
        }
        return body_.on_head(head);
    }
    bool on_body(std::string_view block) override { return body_.on_body(block); }

    std::optional<std::string> error;

private:
    const Run& run_;
    relay_http::ResponseSink& body_;
};

// The answer's own failure, or the request's.
common::Result<void> send_download_request(const Run& run, std::string_view path,
                                           relay_http::ResponseSink& body,
                                           const std::optional<std::string>* body_error) {
    TRY(check_current_record(run));
    relay_http::Request request;
    request.method = "GET";
    request.url = field_str(*run.snapshot, "destination") + std::string(path);
    request.timeout = kRequestTimeout;
    request.headers = {{"Authorization", "Bearer " + field_str(*run.snapshot, "serverToken")},
                       {"X-Tarnwick-Vault", field_str(*run.snapshot, "vaultId")},
                       {"Cache-Control", "no-store"}};
    // A stalled body checks the course too, at most every 250 ms; the error is the check's.
    std::optional<std::string> stopped;
    auto checked_at = std::chrono::steady_clock::now();
    request.still_wanted = [&] {
        auto now = std::chrono::steady_clock::now();
        if (now - checked_at < std::chrono::milliseconds(kPublishEveryMillis))
            return true;
        checked_at = now;
        auto current = check_current_record(run);
        if (!current)
            stopped = current.error();
        return current.has_value();
    };
    DownloadAnswer answer(run, body);
    relay_http::Outcome outcome = run.client->perform(request, answer);
    if (answer.error)
        return fail(*answer.error);
    if (body_error && *body_error)
        return fail(**body_error);
    if (stopped)
        return fail(*stopped);
    if (outcome != relay_http::Outcome::completed)
        return fail("transfer_network_error");
    return {};
}

bool valid_sha_header(const std::optional<std::string>& value) {
    if (!value || value->size() != 64)
        return false;
    return std::all_of(value->begin(), value->end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The body of one chunk, streamed into its data file.
class ChunkStream final : public relay_http::ResponseSink {
public:
    ChunkStream(const Run& run, const std::string& handle, std::uint64_t expected)
        : run_(run), handle_(handle), expected_(expected) {}

    bool on_head(const relay_http::ResponseHead& head) override {
        if (head.content_length != expected_ || !valid_sha_header(head.header("x-tarnwick-sha256")))
            return stop(codes::kInvalidChunk);
        header_sha = *head.header("x-tarnwick-sha256");
        auto output = open_chunk_output(run_, handle_);
        if (!output)
            return stop(output.error());
        file = std::move(output).value();
        return true;
    }

    bool on_body(std::string_view block) override {
        auto current = check_current_record(run_);
        if (!current)
            return stop(current.error());
        if (received + block.size() > expected_)
            return stop(codes::kInvalidChunk);
        std::size_t head_bytes =
            std::min<std::size_t>(4 - std::min<std::size_t>(magic.size(), 4), block.size());
        magic.append(block.substr(0, head_bytes));
        for (std::string_view rest = block; !rest.empty();) {
            ssize_t written = ::write(file.get(), rest.data(), rest.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return stop(codes::kDownloadStorageFailed);
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        sha.update(block);
        received += block.size();
        start_writeback();
        std::uint64_t now = tq::now_millis();
        if (now > 0 && (!published_ || now - last_published_ >= kPublishEveryMillis)) {
            std::uint64_t plain =
                received > tq::kEnvelopeOverhead ? received - tq::kEnvelopeOverhead : 0;
            tq::record_transfer_progress(**current, field_u64(**current, "loaded") + plain);
            last_published_ = now;
            published_ = true;
        }
        return true;
    }

    std::optional<std::string> error;
    common::UniqueFd file;
    std::string header_sha;
    std::string magic;
    common::Sha256 sha;
    std::uint64_t received = 0;

private:
    bool stop(std::string_view code) {
        error = std::string(code);
        return false;
    }

    // The disk writes what has arrived while the rest arrives, so the fsync that makes the
    // chunk durable at its end waits for little. Its failure is the fsync's to report.
    void start_writeback() {
#if defined(__linux__)
        if (received - written_back_ < kWritebackBytes)
            return;
        ::sync_file_range(file.get(), static_cast<off_t>(written_back_),
                          static_cast<off_t>(received - written_back_), SYNC_FILE_RANGE_WRITE);
        written_back_ = received;
#endif
    }

    const Run& run_;
    const std::string& handle_;
    std::uint64_t expected_;
    bool published_ = false;
    std::uint64_t last_published_ = 0;
    std::uint64_t written_back_ = 0;
};

common::Result<void> verify_downloaded_chunk(const Run& run, const json& record,
                                             const json& entry) {
    const std::uint64_t index = field_u64(entry, "index");
    const std::string handle = field_str(entry, "handle");
    static const json none = json::object();
    const json* descriptor = member(record, "descriptor");
    const json* count = member(descriptor ? *descriptor : none, "chunkCount");
    if (!count || !count->is_number_unsigned() || count->get<std::uint64_t>() <= index)
        return fail(codes::kInvalidChunk);
    if (!media_store::is_valid_file_handle(handle))
        return fail(codes::kInvalidFileHandle);
    TRY_ASSIGN(json file_record, tq::read_json_file(run.queue->root, handle + ".json"));
    const std::uint64_t expected = expected_chunk_length(record, index);
    if (!tq::field_true(file_record, "complete") || !tq::field_true(file_record, "owned") ||
        field_str(file_record, "cachePurpose") != "chunk" ||
        field_u64(file_record, "byteLength") != expected ||
        field_u64(entry, "byteLength") != expected)
        return fail(codes::kLocalChunkMissing);
    std::string name = handle + ".bin";
    TRY(tq::check_path_safety(run.queue->root.path / name));
    common::UniqueFd file(
        ::openat(run.queue->root.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0)
        return fail(codes::kDownloadStorageFailed);
    if (static_cast<std::uint64_t>(info.st_size) != expected)
        return fail(codes::kLocalChunkMissing);
    tq::ChunkFileHash hash = tq::hash_chunk_file(file.get(), expected);
    if (hash.read_failed)
        return fail(codes::kDownloadStorageFailed);
    if (!hash.magic)
        return fail(codes::kInvalidChunk);
    if (hash.length != expected || hash.sha256 != field_str(entry, "sha256"))
        return fail(codes::kLocalChunkMissing);
    return {};
}

common::Result<void> fetch_item(const Run& run) {
    relay_http::CappedBody item(kItemLimit);
    auto sent = send_download_request(run, "/" + run.id, item, nullptr);
    if (item.too_large)
        return fail("transfer_response_too_large");
    TRY(sent);
    TRY_ASSIGN(json value, tq::parse_relay_answer(item.body));
    static const json null_value = nullptr;
    const json* given = member(value, "item");
    TRY_ASSIGN(json normalised, tq::validate_transfer_descriptor(given ? *given : null_value));
    const json* stored = member(*run.snapshot, "descriptor");
    if (!stored || !tq::json_equal(normalised, *stored) || field_str(*given, "status") != "ready")
        return fail(codes::kInvalidResponse);
    return {};
}

common::Result<void> download_chunk(const Run& run, std::uint64_t index) {
    TRY_ASSIGN(json current, check_download_current(run));
    if (const json* entry = tq::find_chunk_ref(current.at("downloadedChunks"), index))
        return verify_downloaded_chunk(run, current, *entry);
    const std::uint64_t expected = expected_chunk_length(*run.snapshot, index);
    std::string handle;
    const json* pending = member(current, "pendingChunk");
    const json* pending_index = pending ? member(*pending, "index") : nullptr;
    if (pending_index && pending_index->is_number_unsigned() &&
        pending_index->get<std::uint64_t>() == index) {
        handle = field_str(*pending, "handle");
    } else {
        handle = common::new_uuid_v4();
        TRY(set_pending_chunk(run, index, handle));
    }
    json file_record = {{"handle", handle},
                        {"name", "ciphertext.chunk"},
                        {"mime", "application/octet-stream"},
                        {"byteLength", expected},
                        {"owned", true},
                        {"complete", false},
                        {"cachePurpose", "chunk"},
                        {"cacheCreatedAt", tq::now_millis()},
                        {"cacheSessionId", common::new_uuid_v4()}};
    TRY(pin_download_chunk(run, handle, file_record));

    ChunkStream stream(run, handle, expected);
    TRY(send_download_request(run, "/" + run.id + "/chunks/" + std::to_string(index), stream,
                              &stream.error));
    auto digest = stream.sha.hex();
    if (stream.received != expected || stream.magic != "TWT1" || !digest ||
        *digest != stream.header_sha)
        return fail(codes::kInvalidChunk);
    if (::fsync(stream.file.get()) != 0 || ::close(stream.file.release()) != 0)
        return fail(codes::kDownloadStorageFailed);
    return record_downloaded_chunk(run, file_record, handle, index, expected, *digest);
}

common::Result<void> attempt(const Run& run) {
    TRY(locked_step(run, [&](json& record) -> common::Result<void> {
        record["state"] = "downloading";
        return tq::save_transfer_record(*run.queue, record);
    }));
    TRY(fetch_item(run));
    const std::uint64_t count = field_u64(run.snapshot->at("descriptor"), "chunkCount");
    for (std::uint64_t index = 0; index < count; ++index)
        TRY(download_chunk(run, index));
    return mark_download_downloaded(run);
}

common::Result<void> record_download_failure(const Run& run, std::string_view code) {
    TRY_ASSIGN(tq::FileLock lock, tq::lock_queue(*run.queue));
    TRY_ASSIGN(json record, tq::read_transfer_record(*run.queue, run.id));
    if (field_u64(record, "epoch") != run.epoch || !active_state(field_str(record, "state")))
        return {};
    TRY_ASSIGN(json scope, tq::read_transfer_scope(*run.queue));
    if (!tq::same_transfer_scope(record, scope))
        return {};
    const json* stored = member(record, "attempts");
    std::uint64_t attempts =
        (stored && stored->is_number_unsigned() ? stored->get<std::uint64_t>() : 0) + 1;
    if (tq::is_retryable_transfer_error(code) && attempts < kMaxAttempts) {
        record["state"] = "waiting_network";
        record["nextAttemptAt"] = tq::now_millis() + download_retry_delay(attempts);
    } else {
        record["state"] = "blocked";
        record["nextAttemptAt"] = 0;
    }
    record["attempts"] = attempts;
    record["lastError"] = std::string(code);
    return tq::save_transfer_record(*run.queue, record);
}

} // namespace

std::uint64_t expected_chunk_length(const json& record, std::uint64_t index) {
    std::uint64_t total = field_u64(record, "total");
    std::uint64_t offset = index > total / tq::kChunkSize ? total : index * tq::kChunkSize;
    std::uint64_t left = total > offset ? total - offset : 0;
    return std::min(left, tq::kChunkSize) + tq::kEnvelopeOverhead;
}

std::uint64_t download_retry_delay(std::uint64_t attempts) {
    return std::min<std::uint64_t>(5000ULL << std::min<std::uint64_t>(attempts, 6), 300000);
}

common::Result<void> run_download_step(const QueueContext& queue, relay_http::Transport& client,
                                       const json& snapshot) {
    CurrentSeen seen;
    Run run{&queue, &client, &snapshot, field_str(snapshot, "id"), field_u64(snapshot, "epoch"),
            &seen};
    auto outcome = attempt(run);
    if (outcome || outcome.error() == "download_stopped")
        return {};
    return record_download_failure(run, outcome.error());
}

} // namespace native_download
