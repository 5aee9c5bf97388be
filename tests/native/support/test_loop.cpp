/*
 * Queues tasks under a mutex and runs them one at a time on the thread that calls run_until, which
 * tests its condition before each task.
 */
#include "test_loop.h"

namespace testing_support {

void TestLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

bool TestLoop::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait_until(lock, deadline, [this] { return !tasks_.empty(); }))
                return done();
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs with the mutex released, so a task may post further tasks.
        task();
    }
}

} // namespace testing_support
