// A stand-in for the event-loop thread in tests without a display: posted tasks queue up and
// run on the thread that drains them.
#pragma once

#include "shell/main_loop.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace testing_support {

class TestLoop : public shell::MainLoop {
public:
    TestLoop() : owner_(std::this_thread::get_id()) {}
    void post(std::function<void()> task) override;
    bool on_loop_thread() const override { return std::this_thread::get_id() == owner_; }

    // Runs posted tasks until `done` holds or the time is up; answers whether it held.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::thread::id owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
};

} // namespace testing_support
