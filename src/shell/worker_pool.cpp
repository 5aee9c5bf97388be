/*
 * Runs queued jobs on threads started on demand, all sharing one mutex that is released while a
 * job runs.
 */
#include "shell/worker_pool.h"

namespace shell {

WorkerPool::WorkerPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Workers leave only once the queue is empty, so jobs already queued still run before clear
    // joins the threads.
    for (auto& thread : threads_)
        thread.request_stop();
    wake_.notify_all();
    threads_.clear();
}

void WorkerPool::spawn(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // A notified worker counts as idle until it wakes, hence the comparison with the queue: one
    // idle worker and two queued jobs start another thread.
    if (idle_ < queue_.size() && threads_.size() < max_threads_)
        threads_.emplace_back([this](std::stop_token stop) { worker_main(stop); });
    wake_.notify_one();
}

void WorkerPool::worker_main(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, stop, [this] { return !queue_.empty() || stopping_; });
        --idle_;
        if (queue_.empty())
            return;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job's own answer path reports its failure; a stray exception must not end the
            // process.
        }
        lock.lock();
    }
}

} // namespace shell
