/*
 * Assembles the shell and routes calls and events between the page and the program. Builder
 * collects plugins and hooks, and build() moves them into an App, puts two built-in plugins in
 * front and runs the set-ups against the App's AppHandle. After that, invoke() takes a call by its
 * name either to a plugin command, behind a grant check, or to the program's handler, and the
 * answer goes back through the invocation's responder. Events go the other way: emit_to() makes
 * the payload text and posts the delivery to the main loop.
 */
#include "shell/app.h"

#include "shell/paths.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <fstream>

namespace shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// Accepts ASCII letters, digits and - / : _ only, so "files:changed/2" passes while "a b", "a.b"
// and an empty name fail. The listen command and emit_to() share this check, so both sides agree
// on the names.
bool is_valid_event_name(const std::string& name) {
    if (name.empty())
        return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

#ifdef TARNWICK_TEST_BUILD
// Test builds can record the name of every command the page sends, one a line, so a test can
// show from outside that a command was never sent.
void trace_command(const std::string& name) {
    const char* path = std::getenv("TARNWICK_TEST_COMMAND_TRACE");
    if (!path || !*path)
        return;
    std::ofstream trace(path, std::ios::app);
    trace << name << '\n';
}
#endif

// Answers null when the key is missing or its value is not a string. The pointer refers into
// invocation.args and holds only while those stay unchanged.
const std::string* string_arg(const Invocation& invocation, const char* key) {
    auto it = invocation.args.find(key);
    if (it == invocation.args.end() || !it->is_string())
        return nullptr;
    return it->get_ptr<const std::string*>();
}

std::string missing_arg_text(const Invocation& invocation, const char* key) {
    return "invalid args `" + std::string(key) + "` for command `" + invocation.command +
           "`: a string is required";
}

Plugin app_plugin() {
    Plugin plugin{.name = "app"};
    plugin.commands["version"] = [](AppHandle& app, Invocation& invocation) {
        invocation.responder->resolve(app.context().package.version);
    };
    plugin.commands["name"] = [](AppHandle& app, Invocation& invocation) {
        invocation.responder->resolve(app.context().package.product_name);
    };
    plugin.commands["identifier"] = [](AppHandle& app, Invocation& invocation) {
        invocation.responder->resolve(app.context().package.bundle_identifier);
    };
    return plugin;
}

Plugin event_plugin() {
    // One counter for the whole process, atomic so that concurrent listen calls get distinct ids:
    // 1, 2, 3 and so on.
    static std::atomic<long long> next_listener{1};
    Plugin plugin{.name = "event"};
    plugin.commands["listen"] = [](AppHandle&, Invocation& invocation) {
        const std::string* event = string_arg(invocation, "event");
        if (!event || !is_valid_event_name(*event))
            return invocation.responder->reject("The event name is not valid.");
        invocation.responder->resolve(next_listener.fetch_add(1));
    };
    plugin.commands["unlisten"] = [](AppHandle&, Invocation& invocation) {
        invocation.responder->resolve(nullptr);
    };
    auto emit = [](AppHandle& app, Invocation& invocation, const std::string& target) {
        const std::string* event = string_arg(invocation, "event");
        if (!event)
            return invocation.responder->reject(missing_arg_text(invocation, "event"));
        // A call without a payload emits JSON null. The reference below binds to this object, so
        // it has to outlive the branch.
        static const nlohmann::json kNoPayload;
        auto found = invocation.args.find("payload");
        const nlohmann::json& payload = found == invocation.args.end() ? kNoPayload : *found;
        auto result = app.emit_to(target, *event, payload);
        if (!result)
            return invocation.responder->reject(result.error());
        invocation.responder->resolve(nullptr);
    };
    plugin.commands["emit"] = [emit](AppHandle& app, Invocation& invocation) {
        emit(app, invocation, "");
    };
    plugin.commands["emit_to"] = [emit](AppHandle& app, Invocation& invocation) {
        const std::string* target = string_arg(invocation, "target");
        if (!target)
            return invocation.responder->reject(missing_arg_text(invocation, "target"));
        emit(app, invocation, *target);
    };
    return plugin;
}

} // namespace

AppHandle::AppHandle(const AppContext& context, MainLoop& loop) : context_(context), loop_(loop) {}

common::Result<std::filesystem::path> AppHandle::app_data_dir() const {
    return resolve_app_data_dir(context_.package.bundle_identifier);
}

std::shared_ptr<FileDialogs> AppHandle::file_dialogs() const {
    std::lock_guard lock(dialogs_mutex_);
    // Hands out shared ownership, so a caller can wait in a dialog without holding the lock, and
    // its object stays alive if set_file_dialogs() swaps in another meanwhile.
    if (file_dialogs_)
        return file_dialogs_;
    static const auto none = std::make_shared<NoFileDialogs>();
    return none;
}

void AppHandle::set_file_dialogs(std::shared_ptr<FileDialogs> dialogs) {
    std::lock_guard lock(dialogs_mutex_);
    file_dialogs_ = std::move(dialogs);
}

common::Result<void> AppHandle::emit_to(const std::string& target_label, const std::string& event,
                                        const nlohmann::json& payload) {
    if (!is_valid_event_name(event))
        return common::make_error("The event name is not valid.");
    std::string text;
    try {
        // Made into text before posting, so the task does not depend on the caller's payload,
        // which may be gone by then. dump() throws on a string that is not valid UTF-8, and that
        // becomes the error.
        text = payload.dump();
    } catch (const nlohmann::json::exception& error) {
        return common::make_error(error.what());
    }
    // Success means queued, not delivered: the sink is looked up when the task runs, and without
    // one the event is dropped. The task keeps `this`, so the handle must outlive the tasks still
    // in the loop.
    loop_.post([this, target_label, event, text = std::move(text)] {
        if (event_sink_)
            event_sink_->deliver_event(target_label, event, text);
    });
    return {};
}

Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
    window_hook_ = std::move(hook);
    return *this;
}

Builder& Builder::on_webview_event(WebviewEventHook hook) {
    webview_hook_ = std::move(hook);
    return *this;
}

common::Result<std::unique_ptr<App>> Builder::build(const AppContext& context, MainLoop& loop) {
    // The built-ins go in front because invoke() stops at the first plugin of a given name: "app"
    // and "event" reach these even if a registered plugin uses the same name.
    std::vector<Plugin> registered;
    registered.push_back(app_plugin());
    registered.push_back(event_plugin());
    for (auto& plugin : plugins_)
        registered.push_back(std::move(plugin));
    plugins_ = std::move(registered);

    // The constructor is private and open to Builder as a friend, hence new and not make_unique.
    // The move hands this builder's contents to the App, so a builder is good for one build.
    std::unique_ptr<App> app(new App(context, loop, std::move(*this)));
    for (auto& plugin : app->plugins_) {
        if (!plugin.setup)
            continue;
        common::Result<void> result = common::make_error("set-up failed");
        try {
            result = plugin.setup(app->handle_);
        } catch (const std::exception& error) {
            result = common::make_error(error.what());
        }
        // Returning here destroys the partly set-up App, and the plugins after this one are not
        // set up. An exception caught above counts as a failure too.
        if (!result)
            return common::make_error("plugin " + plugin.name +
                                      " failed to initialize: " + result.error());
    }
    return app;
}

// handle_ keeps the context and the loop by reference, so both must outlive the App.
App::App(const AppContext& context, MainLoop& loop, Builder builder)
    : handle_(context, loop), plugins_(std::move(builder.plugins_)),
      handler_(std::move(builder.handler_)), window_hook_(std::move(builder.window_hook_)),
      webview_hook_(std::move(builder.webview_hook_)) {}

void App::invoke(Invocation invocation) {
    const std::string& name = invocation.command;
#ifdef TARNWICK_TEST_BUILD
    trace_command(name);
#endif
    if (name.starts_with(kPluginPrefix)) {
        // For "plugin:event|listen" the prefix is 7 characters and the bar sits at 12, so the
        // plugin name is substr(7, 5), "event", and the operation is "listen". A name with the
        // prefix but no bar is answered as not found and does not fall through to the program's
        // handler.
        auto bar = name.find('|', kPluginPrefix.size());
        if (bar != std::string::npos) {
            std::string plugin_name = name.substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
            std::string operation = name.substr(bar + 1);
            for (auto& plugin : plugins_) {
                if (plugin.name != plugin_name)
                    continue;
                auto command = plugin.commands.find(operation);
                // Leaves the plugin loop for the not-found answer, so an unknown operation is
                // reported as such before any grant is looked at.
                if (command == plugin.commands.end())
                    break;
                if (!is_granted(handle_.context(), invocation.caller.window_label, plugin_name,
                                operation))
                    return invocation.responder->reject(
                        command_not_allowed_text(name, invocation.caller.window_label));
                try {
                    put_back_file_piece(invocation);
                    command->second(handle_, invocation);
                } catch (const std::exception& error) {
                    invocation.responder->reject(error.what());
                }
                return;
            }
        }
        return invocation.responder->reject(command_not_found_text(name));
    }
    // Held separately because the handler gets the invocation by non-const reference and could
    // move the responder out of it, while the answers below still need one.
    auto responder = invocation.responder;
    bool handled = false;
    try {
        handled = handler_ && handler_(handle_, invocation);
    } catch (const std::exception& error) {
        responder->reject(error.what());
        return;
    }
    if (!handled)
        responder->reject(command_not_found_text(name));
}

void App::window_event(const std::string& label, const WindowEvent& event) {
    if (window_hook_)
        window_hook_(handle_, label, event);
}

void App::webview_event(const std::string& label, const DragDropEvent& event) {
    if (webview_hook_)
        webview_hook_(handle_, label, event);
}

std::vector<std::string> App::page_scripts() const {
    std::vector<std::string> scripts;
    for (const auto& plugin : plugins_)
        if (!plugin.page_script.empty())
            scripts.push_back(plugin.page_script);
    return scripts;
}

const Grant* AppContext::grant_for(const std::string& label) const {
    for (const auto& grant : grants)
        if (grant.window_label == label)
            return &grant;
    return nullptr;
}

bool is_granted(const AppContext& context, const std::string& label, const std::string& plugin,
                const std::string& operation) {
    const Grant* grant = context.grant_for(label);
    // A window without a grant may call no plugin command. The match is exact, on text such as
    // "event|listen", with no wildcards.
    return grant && grant->operations.contains(plugin + "|" + operation);
}

} // namespace shell
