// The event-loop thread: GTK and WebKit are touched only there; workers post back to it.
#pragma once

#include <functional>

namespace shell {

class MainLoop {
public:
    virtual ~MainLoop() = default;
    // Runs `task` on the event-loop thread, later. Safe from any thread.
    virtual void post(std::function<void()> task) = 0;
    virtual bool on_loop_thread() const = 0;
};

} // namespace shell
