#include "shell/gtk/glib_main_loop.h"

#include <memory>

namespace shell::gtk {
namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
    // Nothing may unwind through GLib's frames.
    try {
        (*static_cast<Task*>(data))();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

void destroy_task(gpointer data) {
    std::unique_ptr<Task> owned(static_cast<Task*>(data));
}

} // namespace

GlibMainLoop::GlibMainLoop()
    : owner_(std::this_thread::get_id()), loop_(g_main_loop_new(nullptr, FALSE)) {}

GlibMainLoop::~GlibMainLoop() {
    g_main_loop_unref(loop_);
}

void GlibMainLoop::post(std::function<void()> task) {
    // g_idle_add_full attaches to the default context from any thread and wakes it; default
    // priority keeps answers ahead of redraws.
    auto owned = std::make_unique<Task>(std::move(task));
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, owned.release(), destroy_task);
}

int GlibMainLoop::run() {
    g_main_loop_run(loop_);
    return exit_code_;
}

void GlibMainLoop::quit(int exit_code) {
    exit_code_ = exit_code;
    g_main_loop_quit(loop_);
}

} // namespace shell::gtk
