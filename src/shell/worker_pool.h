// Elastic thread pool. Command bodies may wait on dialogs or on blocking work, so a busy
// pool grows (up to a cap) rather than letting one slow call hold up the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

class WorkerPool {
public:
    explicit WorkerPool(size_t max_threads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    void spawn(std::function<void()> job);

    // Runs `fn` on the pool and waits for it; an exception thrown by `fn` is rethrown here.
    template <typename F> auto run_and_wait(F&& fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::forward<F>(fn));
        auto future = task.get_future();
        spawn([&task] { task(); });
        return future.get();
    }

private:
    void worker_main(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::jthread> threads_;
    size_t idle_ = 0;
    size_t max_threads_;
    bool stopping_ = false;
};

} // namespace shell
