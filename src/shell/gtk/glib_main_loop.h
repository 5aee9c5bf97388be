// The event loop over GLib's default main context, which GTK and WebKit dispatch on.
#pragma once

#include "shell/main_loop.h"

#include <glib.h>

#include <thread>

namespace shell::gtk {

class GlibMainLoop final : public MainLoop {
public:
    // The loop thread is the one that creates the loop.
    GlibMainLoop();
    GlibMainLoop(const GlibMainLoop&) = delete;
    GlibMainLoop& operator=(const GlibMainLoop&) = delete;
    ~GlibMainLoop() override;

    void post(std::function<void()> task) override;
    bool on_loop_thread() const override { return std::this_thread::get_id() == owner_; }

    // Dispatches until quit() and answers the code quit() was given.
    int run();
    void quit(int exit_code);

private:
    std::thread::id owner_;
    GMainLoop* loop_;
    int exit_code_ = 0;
};

} // namespace shell::gtk
