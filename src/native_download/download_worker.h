// The download queue's worker loop: up to three downloads at once, each one attempt on a
// transfer thread of its own. It scans the queue every 2 s, at once after a finished attempt,
// and within 100 ms of a command's kick; it ends when nothing is live and nothing runs.
#pragma once

#include "common/result.h"
#include "transfer_queue/queue_json.h"

#include <filesystem>
#include <vector>

namespace native_download {

using transfer_queue::json;

common::Result<void> download_worker(const std::filesystem::path& root);

} // namespace native_download
