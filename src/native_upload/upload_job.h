// One upload job: an optional dedup lookup, the create, the chunk PUTs the relay lacks, the
// complete. Before every request, every chunk and every block of a chunk body the job checks
// under queue.lock that its record is still on the course it started (epoch, a running state,
// the queue's scope, a source recording not cancelled); a command that changes course makes
// the job stop at that check. After the create and after every confirmed chunk the record
// keeps the relay's confirmed chunks, so a later job resumes there.
#pragma once

#include "common/result.h"
#include "relay_http/http_client.h"
#include "transfer_queue/queue_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace native_upload {

using transfer_queue::json;
using transfer_queue::QueueContext;

struct UploadJobContext {
    const QueueContext* queue = nullptr;
    relay_http::Transport* client = nullptr; // the direct client for loopback, else the proxy one
    json record;                             // as the worker saved it before the job
};

// The record while `epoch`, a running state and the scope still hold, else "upload_stopped".
common::Result<json> check_upload_current(const QueueContext& queue, std::string_view id,
                                          std::uint64_t epoch);
// As check_upload_current, and "recording_cancelled" once the source recording was cancelled.
common::Result<json> check_upload_continue(const QueueContext& queue, std::string_view id,
                                           std::uint64_t epoch);
// check_upload_continue under queue.lock.
common::Result<json> check_upload_continue_locked(const QueueContext& queue, std::string_view id,
                                                  std::uint64_t epoch);

// The held <id>.active.lock, or nullopt while another job holds it.
common::Result<std::optional<transfer_queue::FileLock>>
lock_active_upload(const QueueContext& queue, std::string_view id);

// The five-field receipt, or "invalid_transfer_response".
common::Result<json> validate_dedup_receipt(const json& value);

// One request of a job; the JSON answer of a 2xx, else the code of what went wrong. A 429 or
// 503 with a usable "Retry-After" stores the server's wait in the record first.
common::Result<json> send_upload_request(const UploadJobContext& job, std::string_view method,
                                         std::string_view path, const json* body,
                                         const std::string* chunk);

// {receipt} for a recording the relay already holds, else the complete answer as received.
common::Result<json> run_upload_job(const UploadJobContext& job);

std::uint64_t record_epoch(const json& record);

} // namespace native_upload
