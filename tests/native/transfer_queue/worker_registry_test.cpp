// The registry that starts one worker thread per queue and root and never loses a kick.
#include "transfer_queue/worker_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

namespace tq = transfer_queue;
using tq::QueueKind;

// A worker loop the test steers: each run waits until released, then answers `fail_runs`.
struct Steered {
    // Guards every other field here; the loop on the worker thread and the test thread both change
    // them.
    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
    // A running total rather than a flag: run n may finish once this reaches n, so a release given
    // before that run starts to wait is not lost.
    int released = 0;
    bool fail = false;
    int in_loop = 0;
    // Highest value in_loop has reached since the last reset; 2 would mean that two threads were
    // inside the loop together.
    int most_in_loop = 0;

    // Call this only while no steered run is in progress. Zeroing the counts under a held run
    // would leave it waiting for its old run number and then take in_loop below zero.
    void reset(bool failing = false) {
        std::lock_guard lock(mutex);
        runs = released = in_loop = most_in_loop = 0;
        fail = failing;
    }
};
Steered steered;

// The run takes its number on entry and waits for that many releases. With runs at 1 and released
// at 1, the next run becomes number 2 and blocks until a second release_run().
common::Result<void> steered_loop(const std::filesystem::path&) {
    std::unique_lock lock(steered.mutex);
    int run = ++steered.runs;
    steered.most_in_loop = std::max(steered.most_in_loop, ++steered.in_loop);
    steered.changed.notify_all();
    // Waiting gives up the mutex, so a second thread could enter meanwhile and be counted in
    // most_in_loop.
    steered.changed.wait(lock, [&] { return steered.released >= run; });
    --steered.in_loop;
    steered.changed.notify_all();
    if (steered.fail)
        return common::make_error("failed");
    return {};
}

common::Result<void> throwing_loop(const std::filesystem::path&) {
    throw std::runtime_error("fault inside the loop");
}

// The condition is evaluated with steered.mutex held, so it can read the fields directly but must
// not lock the mutex or call release_run().
void wait_for(const std::function<bool()>& condition) {
    std::unique_lock lock(steered.mutex);
    ASSERT_TRUE(steered.changed.wait_for(lock, std::chrono::minutes(2), condition));
}

void release_run() {
    std::lock_guard lock(steered.mutex);
    ++steered.released;
    steered.changed.notify_all();
}

// Polls because the removal of an entry does not signal steered.changed. It gives up after 60000
// sleeps of at least 1 ms, so a true result means the entry outlasted a minute or more. Only the
// upload queue is checked.
bool registered(const std::filesystem::path& root) {
    // The thread removes its entry after the loop returns; wait for that state.
    for (int i = 0; i < 60000 && tq::queue_worker_registered(QueueKind::upload, root); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return tq::queue_worker_registered(QueueKind::upload, root);
}

TEST(WorkerRegistry, KicksDuringARunRunTheLoopOnceMoreAndStartNoSecondThread) {
    const std::filesystem::path root = "/registry/kicks";
    steered.reset();
    tq::kick_queue_worker(QueueKind::upload, root, steered_loop);
    wait_for([] { return steered.runs == 1; });
    // Run 1 is still held, so all ten kicks arrive during it and must merge into a single further
    // run.
    for (int i = 0; i < 10; ++i)
        tq::kick_queue_worker(QueueKind::upload, root, steered_loop);
    release_run();
    wait_for([] { return steered.runs == 2; });
    release_run();
    // Once the entry is gone the thread can start no further run, which makes the exact count
    // below conclusive.
    EXPECT_FALSE(registered(root));
    EXPECT_EQ(steered.runs, 2);
    EXPECT_EQ(steered.most_in_loop, 1);
    // One starting kick plus ten during the run gives 11; the count outlives the worker's entry.
    EXPECT_EQ(tq::queue_worker_kicks(QueueKind::upload, root), 11u);

    // A kick after the entry went starts a new thread.
    tq::kick_queue_worker(QueueKind::upload, root, steered_loop);
    wait_for([] { return steered.runs == 3; });
    release_run();
    EXPECT_FALSE(registered(root));
}

TEST(WorkerRegistry, ALoopThatFailsIsNotRunAgainWhateverTheKicks) {
    const std::filesystem::path root = "/registry/fails";
    steered.reset(true);
    tq::kick_queue_worker(QueueKind::upload, root, steered_loop);
    wait_for([] { return steered.runs == 1; });
    // This kick is pending when run 1 fails. After a success it would cause a second run; after a
    // failure it must not.
    tq::kick_queue_worker(QueueKind::upload, root, steered_loop);
    release_run();
    EXPECT_FALSE(registered(root));
    EXPECT_EQ(steered.runs, 1);
}

TEST(WorkerRegistry, AFaultInsideTheLoopLeavesNoEntry) {
    const std::filesystem::path root = "/registry/throws";
    tq::kick_queue_worker(QueueKind::upload, root, throwing_loop);
    // Getting this far also shows that the exception was caught on the worker thread, since one
    // escaping a std::thread ends the process.
    EXPECT_FALSE(registered(root));
}

#ifdef TARNWICK_TEST_BUILD
TEST(WorkerRegistry, AThreadThatCannotStartLeavesNoEntrySoTheNextKickTries) {
    const std::filesystem::path root = "/registry/refused";
    steered.reset();
    tq::fail_next_worker_start(QueueKind::upload);
    EXPECT_THROW(tq::kick_queue_worker(QueueKind::upload, root, steered_loop), std::system_error);
    // Asked directly, without polling: no thread started, so the entry must already be gone when
    // the exception reaches the caller.
    EXPECT_FALSE(tq::queue_worker_registered(QueueKind::upload, root));
    tq::kick_queue_worker(QueueKind::upload, root, steered_loop);
    wait_for([] { return steered.runs == 1; });
    release_run();
    EXPECT_FALSE(registered(root));
}
#endif

TEST(WorkerRegistry, AWaitingWorkerSeesAKickAtOnce) {
    const std::filesystem::path root = "/registry/wait";
    steered.reset();
    tq::kick_queue_worker(QueueKind::download, root, steered_loop);
    wait_for([] { return steered.runs == 1; });
    // Taken before the kicker starts, so a kick that lands before the wait begins still differs
    // from this value and ends the wait.
    auto seen = tq::lookup_worker_kick(QueueKind::download, root);
    std::thread kicker([&] { tq::kick_queue_worker(QueueKind::download, root, steered_loop); });
    EXPECT_TRUE(
        tq::wait_for_worker_kick(QueueKind::download, root, seen,
                                 std::chrono::steady_clock::now() + std::chrono::minutes(2)));
    kicker.join();
    release_run();
    // The same kick also arrived during run 1, so the worker owes a second run, which needs its
    // own release.
    wait_for([] { return steered.runs == 2; });
    release_run();
    // The worker thread must be done before the process exits and the leak check stops it.
    for (int i = 0; i < 60000 && tq::queue_worker_registered(QueueKind::download, root); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(tq::queue_worker_registered(QueueKind::download, root));
}

// A loop that waits for work as the real workers do, and ends when asked to stop.
common::Result<void> idle_loop(const std::filesystem::path& root) {
    {
        // The inner scope drops the mutex before the long wait; holding it would block the test's
        // wait_for().
        std::lock_guard lock(steered.mutex);
        ++steered.runs;
        steered.changed.notify_all();
    }
    // A kick only wakes the loop for another pass. The one-hour deadline is far beyond the two
    // minutes the tests give a stop, so a stop must wake the wait itself to succeed in time.
    while (!tq::queue_workers_stopping())
        tq::wait_for_worker_kick(QueueKind::upload, root,
                                 tq::lookup_worker_kick(QueueKind::upload, root),
                                 std::chrono::steady_clock::now() + std::chrono::hours(1));
    return {};
}

TEST(WorkerRegistry, StopEndsWaitingWorkersAndKicksStartWorkersAgainAfterwards) {
    const std::filesystem::path root = "/registry/stop-idle";
    steered.reset();
    tq::kick_queue_worker(QueueKind::upload, root, idle_loop);
    wait_for([] { return steered.runs == 1; });
    EXPECT_TRUE(tq::stop_queue_workers(std::chrono::minutes(2)));
    EXPECT_FALSE(tq::queue_worker_registered(QueueKind::upload, root));
    // A stop that succeeds clears the stopping state, which lets the next kick start a worker.
    EXPECT_FALSE(tq::queue_workers_stopping());

    tq::kick_queue_worker(QueueKind::upload, root, idle_loop);
    // No reset came between, so the new worker's first pass is counted as run 2.
    wait_for([] { return steered.runs == 2; });
    EXPECT_TRUE(tq::stop_queue_workers(std::chrono::minutes(2)));
}

TEST(WorkerRegistry, AStopThatCannotEndAWorkerStaysAndStartsNoOther) {
    const std::filesystem::path busy = "/registry/stop-busy";
    const std::filesystem::path other = "/registry/stop-other";
    steered.reset();
    tq::kick_queue_worker(QueueKind::download, busy, steered_loop);
    wait_for([] { return steered.runs == 1; });
    // The steered run ignores the stop until released, so this bounded wait must run out.
    EXPECT_FALSE(tq::stop_queue_workers(std::chrono::milliseconds(50)));
    // The stop that timed out remains in force, so the kicks below are made while stopping.
    EXPECT_TRUE(tq::queue_workers_stopping());
    tq::kick_queue_worker(QueueKind::upload, other, idle_loop);
    EXPECT_FALSE(tq::queue_worker_registered(QueueKind::upload, other));
    // A kick during the stop runs the busy loop no second time.
    tq::kick_queue_worker(QueueKind::download, busy, steered_loop);
    release_run();
    // With run 1 released, a second stop call can see the worker end. The count of 1 below shows
    // that the kick made during the stop was not carried out.
    EXPECT_TRUE(tq::stop_queue_workers(std::chrono::minutes(2)));
    EXPECT_FALSE(tq::queue_worker_registered(QueueKind::download, busy));
    EXPECT_EQ(steered.runs, 1);
}

} // namespace
