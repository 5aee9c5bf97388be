/*
 * Checks that a blocked job leaves the worker pool free to run others, that results and exceptions
 * reach the waiting caller, and that destroying the pool runs what was queued.
 */
#include "shell/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

namespace {

TEST(WorkerPool, AJobWaitingOnAnotherDoesNotStallThePool) {
    shell::WorkerPool pool(8);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> done{0};
    // A job that waits (as a command waiting on a dialog would) must not keep later jobs queued.
    pool.spawn([released, &done] {
        released.wait();
        ++done;
    });
    std::promise<void> second_ran;
    pool.spawn([&] { second_ran.set_value(); });
    // The first job is still blocked at this point, so another worker must have run the second.
    EXPECT_EQ(second_ran.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    release.set_value();
}

TEST(WorkerPool, RunAndWaitPassesValuesAndExceptionsBack) {
    shell::WorkerPool pool(2);
    EXPECT_EQ(pool.run_and_wait([] { return 7; }), 7);
    EXPECT_THROW(pool.run_and_wait([]() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
}

TEST(WorkerPool, RunsEveryJobBeforeItIsDestroyed) {
    std::atomic<int> done{0};
    {
        // The inner block destroys the pool before the count is read.
        shell::WorkerPool pool(3);
        for (int i = 0; i < 500; ++i)
            pool.spawn([&done] { ++done; });
    }
    EXPECT_EQ(done.load(), 500);
}

} // namespace
