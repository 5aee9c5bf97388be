/*
 * Runs at most one registered worker per queue kind and root, on detached threads that are tracked
 * by counting. A kick either raises the root's counter or registers the root and starts a thread;
 * the thread compares the counter before and after each run to decide between another run and
 * leaving. Both kinds have their own registry and mutex but share one stop flag. Stopping sets
 * that flag, wakes the waiting workers and then waits for each registry's thread count to reach
 * zero.
 */
#include "transfer_queue/worker_registry.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace transfer_queue {
namespace {

namespace fs = std::filesystem;

struct Registry {
    std::mutex mutex;
    // Shared by the roots of one kind, so a kick wakes waiters of other roots too; each checks its
    // own counter again.
    std::condition_variable kicked;
    std::map<std::string, std::uint64_t> counters; // root → kick counter, while registered
    std::map<std::string, std::uint64_t> totals;   // root → every kick, for observers
    std::condition_variable ended;
    std::size_t threads = 0; // started and not yet ended
#ifdef TARNWICK_TEST_BUILD
    bool fail_next_start = false;
#endif
};

std::atomic<bool> stopping{false};

Registry& registry(QueueKind kind) {
    static Registry uploads;
    static Registry downloads;
    return kind == QueueKind::upload ? uploads : downloads;
}

// The caller must hold the registry's mutex. An empty result means unregistered, which differs
// from a counter of 0.
std::optional<std::uint64_t> counter_of(const Registry& reg, const std::string& key) {
    auto found = reg.counters.find(key);
    if (found == reg.counters.end())
        return std::nullopt;
    return found->second;
}

// Removes the entry when the thread ends without having removed it itself, and counts the
// thread out.
class WorkerRegistration {
public:
    WorkerRegistration(QueueKind kind, std::string key) : kind_(kind), key_(std::move(key)) {}
    WorkerRegistration(const WorkerRegistration&) = delete;
    WorkerRegistration& operator=(const WorkerRegistration&) = delete;
    // Takes the mutex itself, so it must not run while the thread still holds it. In worker_thread
    // the object is declared outside the loop, so a return releases the iteration's lock first.
    ~WorkerRegistration() {
        Registry& reg = registry(kind_);
        std::lock_guard lock(reg.mutex);
        // Once the worker has erased its entry and let go of the mutex, a new kick may register
        // the same root before this runs. Erasing again would drop the new worker's entry.
        if (held_)
            reg.counters.erase(key_);
        --reg.threads;
        // Notified with the mutex still held: the stopping thread cannot see the count reach zero
        // until this thread has finished with the registry.
        reg.ended.notify_all();
    }
    // The caller removed the entry under the mutex.
    void dismiss() { held_ = false; }

private:
    QueueKind kind_;
    std::string key_;
    bool held_ = true;
};

void worker_thread(QueueKind kind, fs::path root, WorkerLoop loop) {
    Registry& reg = registry(kind);
    const std::string key = root.string();
    WorkerRegistration registration(kind, key);
    while (true) {
        std::optional<std::uint64_t> snapshot;
        {
            std::lock_guard lock(reg.mutex);
            // Taken before the run, so a kick that arrives during it shows as a difference. From
            // 0, two kicks make it 2 and cause one more run, not two.
            snapshot = counter_of(reg, key);
        }
        common::Result<void> ran = [&]() -> common::Result<void> {
            try {
                return loop(root);
            } catch (...) {
                // A fault inside the loop ends this worker; the registration goes with it.
                return common::make_error("worker_failed");
            }
        }();
        std::lock_guard lock(reg.mutex);
        if (!ran || stopping || counter_of(reg, key) == snapshot) {
            // Comparing and erasing happen under one lock. Were it released in between, a kick
            // could raise the counter of an entry about to vanish and start no thread.
            reg.counters.erase(key);
            registration.dismiss();
            return;
        }
    }
}

} // namespace

void kick_queue_worker(QueueKind kind, const fs::path& root, WorkerLoop loop) {
    Registry& reg = registry(kind);
    const std::string key = root.string();
    {
        std::lock_guard lock(reg.mutex);
        // Counted before the stop check, so observers also see kicks that start nothing.
        ++reg.totals[key];
        if (stopping)
            return;
        auto found = reg.counters.find(key);
        if (found != reg.counters.end()) {
            ++found->second;
            reg.kicked.notify_all();
            return;
        }
        // Registered and counted before the thread exists: a second kick finds the entry and only
        // raises it, and a stop already waits for this thread.
        reg.counters.emplace(key, 0);
        ++reg.threads;
    }
    try {
#ifdef TARNWICK_TEST_BUILD
        {
            std::lock_guard lock(reg.mutex);
            // The exchange clears the flag, so one start fails. The throw releases this lock
            // before the handler below takes the mutex again.
            if (std::exchange(reg.fail_next_start, false))
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
        }
#endif
        // The thread gets its own copy of the path, since it can outlive the caller's reference.
        std::thread(worker_thread, kind, root, loop).detach();
    } catch (...) {
        std::lock_guard lock(reg.mutex);
        reg.counters.erase(key);
        --reg.threads;
        throw;
    }
}

std::optional<std::uint64_t> lookup_worker_kick(QueueKind kind, const fs::path& root) {
    Registry& reg = registry(kind);
    std::lock_guard lock(reg.mutex);
    return counter_of(reg, root.string());
}

bool wait_for_worker_kick(QueueKind kind, const fs::path& root, std::optional<std::uint64_t> seen,
                          std::chrono::steady_clock::time_point until) {
    Registry& reg = registry(kind);
    const std::string key = root.string();
    std::unique_lock lock(reg.mutex);
    // A stop also answers true, as does a root whose registration changed: an empty counter
    // differs from any number in `seen`. On timeout the answer is the condition's value at that
    // moment.
    return reg.kicked.wait_until(lock, until,
                                 [&] { return stopping || counter_of(reg, key) != seen; });
}

std::uint64_t queue_worker_kicks(QueueKind kind, const fs::path& root) {
    Registry& reg = registry(kind);
    std::lock_guard lock(reg.mutex);
    auto found = reg.totals.find(root.string());
    return found == reg.totals.end() ? 0 : found->second;
}

bool queue_worker_registered(QueueKind kind, const fs::path& root) {
    return lookup_worker_kick(kind, root).has_value();
}

bool stop_queue_workers(std::chrono::milliseconds wait) {
    constexpr QueueKind kKinds[] = {QueueKind::upload, QueueKind::download};
    for (QueueKind kind : kKinds) {
        Registry& reg = registry(kind);
        // Set under each mutex, so a worker between its check and its wait cannot miss it.
        std::lock_guard lock(reg.mutex);
        stopping = true;
        reg.kicked.notify_all();
    }
    // One deadline serves both queues, so the second gets only the time the first left over.
    const auto until = std::chrono::steady_clock::now() + wait;
    bool all_ended = true;
    for (QueueKind kind : kKinds) {
        Registry& reg = registry(kind);
        std::unique_lock lock(reg.mutex);
        // The wait stands left of the && so that the second queue is still waited for when the
        // first timed out.
        all_ended =
            reg.ended.wait_until(lock, until, [&] { return reg.threads == 0; }) && all_ended;
    }
    if (all_ended)
        stopping = false;
    return all_ended;
}

bool queue_workers_stopping() {
    return stopping;
}

#ifdef TARNWICK_TEST_BUILD
void fail_next_worker_start(QueueKind kind) {
    Registry& reg = registry(kind);
    std::lock_guard lock(reg.mutex);
    reg.fail_next_start = true;
}
#endif

} // namespace transfer_queue
