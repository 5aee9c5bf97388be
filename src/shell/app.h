// The window shell's core: plugins set up in registration order, the typed state registry, the
// command channel's routing and grants, events and the worker pools. The GTK front end
// (gtk_shell.h) owns the window and the web view and calls into this.
#pragma once

#include "common/result.h"
#include "shell/context.h"
#include "shell/drag_drop.h"
#include "shell/file_dialogs.h"
#include "shell/invocation.h"
#include "shell/main_loop.h"
#include "shell/state_registry.h"
#include "shell/worker_pool.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace shell {

class AppHandle;

// Delivers events to the page; implemented by the front end, called on the event-loop thread.
class EventSink {
public:
    virtual ~EventSink() = default;
    // `target_label` empty means every window.
    virtual void deliver_event(const std::string& target_label, const std::string& event,
                               const std::string& payload_json) = 0;
};

// How the event loop should end when the process plugin asks for it.
enum class LoopEnd { Exit, Restart };

using PluginCommand = std::function<void(AppHandle&, Invocation&)>;

struct Plugin {
    std::string name;
    std::function<common::Result<void>(AppHandle&)> setup; // may be empty
    std::map<std::string, PluginCommand> commands;         // operation -> handler
    std::string page_script; // injected at document start into our main frame, may be empty
};

// Handles the program's own commands; answers false for a name it does not know.
using CommandHandler = std::function<bool(AppHandle&, Invocation&)>;
using WindowEventHook =
    std::function<void(AppHandle&, const std::string& label, const WindowEvent&)>;
using WebviewEventHook =
    std::function<void(AppHandle&, const std::string& label, const DragDropEvent&)>;

class AppHandle {
public:
    AppHandle(const AppContext& context, MainLoop& loop);

    const AppContext& context() const { return context_; }
    StateRegistry& state() { return state_; }
    MainLoop& main_loop() { return loop_; }
    WorkerPool& tasks() { return tasks_; }
    WorkerPool& blocking() { return blocking_; }

    // $XDG_DATA_HOME/<bundle id>, created 0700 when missing.
    common::Result<std::filesystem::path> app_data_dir() const;

    // Emits to the windows of `target_label` (empty: all). Safe from any thread.
    common::Result<void> emit_to(const std::string& target_label, const std::string& event,
                                 const nlohmann::json& payload);
    void set_event_sink(EventSink* sink) { event_sink_ = sink; }

    // The system's file dialogs; none can be shown until the front end (or a test) sets them.
    // Safe from any thread.
    std::shared_ptr<FileDialogs> file_dialogs() const;
    void set_file_dialogs(std::shared_ptr<FileDialogs> dialogs);

    // Ends the event loop: the front end's run() then answers `code`, and with Restart executes
    // the program again once the loop has ended. Safe from any thread.
    void end_loop(int code, LoopEnd how) {
        loop_.post([this, code, how] {
            if (loop_ender_)
                loop_ender_(code, how);
        });
    }
    // Set by the front end before the loop runs.
    void set_loop_ender(std::function<void(int, LoopEnd)> ender) { loop_ender_ = std::move(ender); }

private:
    const AppContext& context_;
    MainLoop& loop_;
    StateRegistry state_;
    WorkerPool tasks_{64};
    WorkerPool blocking_{64};
    EventSink* event_sink_ = nullptr;
    std::function<void(int, LoopEnd)> loop_ender_;
    mutable std::mutex dialogs_mutex_;
    std::shared_ptr<FileDialogs> file_dialogs_;
};

class App;

class Builder {
public:
    Builder& plugin(Plugin plugin);
    Builder& invoke_handler(CommandHandler handler);
    Builder& on_window_event(WindowEventHook hook);
    Builder& on_webview_event(WebviewEventHook hook);
    // Sets up the shell's own facilities, then every plugin in registration order; the first
    // failure stops there and answers "plugin <name> failed to initialize: <error>".
    common::Result<std::unique_ptr<App>> build(const AppContext& context, MainLoop& loop);

private:
    friend class App;
    std::vector<Plugin> plugins_;
    CommandHandler handler_;
    WindowEventHook window_hook_;
    WebviewEventHook webview_hook_;
};

class App {
public:
    AppHandle& handle() { return handle_; }
    const std::vector<Plugin>& plugins() const { return plugins_; }

    // Routes one call: "plugin:<name>|<operation>" to a granted plugin command, anything else
    // to the program's handler; an unknown name is rejected with the shell's not-found text.
    void invoke(Invocation invocation);

    void window_event(const std::string& label, const WindowEvent& event);
    void webview_event(const std::string& label, const DragDropEvent& event);

    // The scripts injected at document start, in plugin order.
    std::vector<std::string> page_scripts() const;

private:
    friend class Builder;
    App(const AppContext& context, MainLoop& loop, Builder builder);

    AppHandle handle_;
    std::vector<Plugin> plugins_;
    CommandHandler handler_;
    WindowEventHook window_hook_;
    WebviewEventHook webview_hook_;
};

// True when the grant of `label` names "plugin|operation" (and, for open-URL, the URL matches).
bool is_granted(const AppContext& context, const std::string& label, const std::string& plugin,
                const std::string& operation);

} // namespace shell
