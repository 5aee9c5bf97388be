// DownloadRecord: <id>.json of the download queue, one JSON object per relay file to fetch.
//
//   id, destination, vaultId     identity and scope
//   serverToken, descriptor      removed at acknowledgement (descriptor: the normalised one)
//   fingerprint                  sha256 of [descriptor, destination, vaultId]
//   state      active: queued, downloading, waiting_network; also blocked, paused
//              (pauseReason user|scope); terminal: downloaded, cancelled
//   epoch      +1 on every change of course; a running step presents the epoch it started with
//   attempts, lastError, nextAttemptAt, loaded, total
//   downloadedChunks [{index, handle, byteLength, sha256}], pendingChunk {index, handle}|null
//   acknowledged, updatedAt
//
// The list item never carries the token, descriptor, fingerprint, epoch or attempts.
#pragma once

#include "common/result.h"
#include "transfer_queue/queue_store.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace native_download {

using transfer_queue::json;
using transfer_queue::QueueContext;

// The seven operations; the caller holds queue.lock. Any other name answers
// "invalid_download_control" after the common checks.
common::Result<json> download_command(const QueueContext& queue, std::string_view operation,
                                      const json& request);

common::Result<json> list_downloads(const QueueContext& queue);
json download_list_item(const json& record);
bool is_download_terminal(const json& record);
common::Result<std::string> download_fingerprint(const json& descriptor, const json& destination,
                                                 const json& vault_id);
// Removes the record's own download pins; "transfer_immutable_conflict" at a pin of anyone else.
common::Result<void> release_download_pins(const QueueContext& queue, const json& record);
// The record when it is still the course `epoch` started, active, in scope and sound.
common::Result<json> load_current_download(const QueueContext& queue, std::string_view id,
                                           std::uint64_t epoch);
// Its check on a record and scope already read.
common::Result<void> check_current_download(const json& record, const json& scope,
                                            std::string_view id, std::uint64_t epoch);

} // namespace native_download
