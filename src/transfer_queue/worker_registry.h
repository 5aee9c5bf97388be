// One worker thread per queue and store root. A command that may have brought work kicks the
// queue's worker: the first kick registers the root and starts a detached thread; later kicks
// raise the root's counter, which the running worker watches. The thread runs the worker loop
// again when the counter moved during a run, and removes the entry when it did not, under the
// registry's mutex that every kick takes: no kick is lost. At the end of the process the
// workers are asked to stop and waited for, so none is cut off mid-write or outlives the
// process's own teardown.
#pragma once

#include "common/result.h"
#include "transfer_queue/queue_store.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace transfer_queue {

using WorkerLoop = common::Result<void> (*)(const std::filesystem::path& root);

// Throws std::system_error when no thread can be started; the root is then left unregistered,
// so a later kick tries again.
void kick_queue_worker(QueueKind kind, const std::filesystem::path& root, WorkerLoop loop);

// The root's kick counter while its worker is registered.
std::optional<std::uint64_t> lookup_worker_kick(QueueKind kind, const std::filesystem::path& root);

// Waits until the root's counter differs from `seen` or `until` has passed; answers whether it
// moved.
bool wait_for_worker_kick(QueueKind kind, const std::filesystem::path& root,
                          std::optional<std::uint64_t> seen,
                          std::chrono::steady_clock::time_point until);

// Every kick the root's queue has had in this process, and whether its worker is registered.
std::uint64_t queue_worker_kicks(QueueKind kind, const std::filesystem::path& root);
bool queue_worker_registered(QueueKind kind, const std::filesystem::path& root);

// Asks every worker to end at its next check and waits up to `wait` for their threads to
// finish, while kicks start none. Once all ended, kicks start workers again (a test process may
// build another application); otherwise the stop stays. Answers whether every thread ended.
bool stop_queue_workers(std::chrono::milliseconds wait);

// Whether the workers were asked to stop: a worker then ends as if killed at a safe point,
// writing no outcome for the request it abandons.
bool queue_workers_stopping();

#ifdef TARNWICK_TEST_BUILD
// Test builds only: the next thread start fails as a refusing system would make it fail.
void fail_next_worker_start(QueueKind kind);
#endif

} // namespace transfer_queue
