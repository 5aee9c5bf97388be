// The upload queue's worker loop: one per queue folder (worker.lock), one job at a time, until
// the queue holds no live record in its scope. While live records wait, it sleeps until the
// earliest is due or a command kicks it, and every 250 ms compares a cheap stamp of the folder
// (names, sizes, times and inodes of the records and scope.json) so that another process's
// enqueue is taken up as quickly, without reloading every record four times a second.
#pragma once

#include "common/result.h"
#include "transfer_queue/queue_json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace native_upload {

using transfer_queue::json;

common::Result<void> upload_worker(const std::filesystem::path& root);

// The first due one of the live records.
const json* find_due_upload(const std::vector<json>& records, std::uint64_t now);

#ifdef TARNWICK_TEST_BUILD
// Test builds only: runs in every pass of a worker after it loaded the queue and before it
// looks for a due record or waits, where a command on another thread may land.
void set_upload_pass_hook(std::function<void()> hook);
#endif

} // namespace native_upload
