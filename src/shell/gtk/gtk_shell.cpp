#include "shell/gtk/gtk_shell.h"

#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/file_dialogs.h"
#include "shell/gtk/glib_main_loop.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/page_origin.h"
#include "shell/gtk/test_certificate.h"
#include "shell/gtk/web_process/channel_message.h"
#include "shell/gtk/web_window.h"
#include "shell/instance.h"

#ifdef TARNWICK_TEST_BUILD
#include "shell/scripted_dialogs.h"
#endif

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace shell {
namespace gtk {
namespace {

constexpr int kStartupFailed = 101;

bool developer_tools_enabled() {
#ifdef TARNWICK_DEV_BUILD
    return true;
#else
    return false;
#endif
}

std::string start_uri(const AppContext& context, const WindowConfig& window) {
    if (!context.dev_url.empty())
        return context.dev_url;
    return std::string(kPageOrigin) + "/" + window.url;
}

// Test builds can open a second window under another label, to reach the refusals that only
// the window "main" is spared.
std::vector<WindowConfig> windows_to_open(const AppContext& context) {
    std::vector<WindowConfig> windows = context.windows;
#ifdef TARNWICK_TEST_BUILD
    const char* label = std::getenv("TARNWICK_TEST_SECOND_WINDOW");
    if (label && *label && !windows.empty()) {
        WindowConfig second = windows.front();
        second.label = label;
        windows.push_back(second);
    }
#endif
    return windows;
}

// Executes the program again with the arguments it was started with.
void execute_again() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
}

class GtkFrontEndImpl final : public GtkFrontEnd, public EventSink {
public:
    explicit GtkFrontEndImpl(const FrontEndOptions& options) : options_(options) {}

    MainLoop& main_loop() override { return loop_; }
    int run(App& app, const AppContext& context) override;

    void deliver_event(const std::string& target_label, const std::string& event,
                       const std::string& payload_json) override {
        for (auto& window : windows_)
            if (window->is_open() && (target_label.empty() || window->label() == target_label))
                window->deliver_event(event, payload_json);
    }

private:
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
    static gboolean on_instance_request(gint, GIOCondition, gpointer self);

    void window_destroyed();

    FrontEndOptions options_;
    GlibMainLoop loop_;
    const AppContext* context_ = nullptr;
    std::vector<std::unique_ptr<WebWindow>> windows_;
    std::shared_ptr<InstanceClaim> instance_;
    size_t open_windows_ = 0;
    size_t automation_handed_out_ = 0;
    bool ending_ = false;
    LoopEnd loop_end_ = LoopEnd::Exit;
};

int GtkFrontEndImpl::run(App& app, const AppContext& context) {
    context_ = &context;
    auto data_dir = app.handle().app_data_dir();
    if (!data_dir) {
        std::fprintf(stderr, "error while running Tarnwick: %s\n", data_dir.error().c_str());
        return kStartupFailed;
    }
    // The web view's own storage lives apart from ours, in a folder of the data folder.
    std::filesystem::path webview_dir = data_dir.value() / "webview";
    if (::mkdir(webview_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "error while running Tarnwick: the web view folder cannot be made\n");
        return kStartupFailed;
    }
    std::string cache_dir = (webview_dir / "cache").string();
    GObjectPtr<WebKitWebsiteDataManager> data_manager(
        webkit_website_data_manager_new("base-data-directory", webview_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr));
    GObjectPtr<WebKitWebContext> web_context(WEBKIT_WEB_CONTEXT(g_object_new(
        WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager.get(), nullptr)));
    // The command channel exists only where the web process extension puts it.
    std::error_code error;
    std::filesystem::path extension_dir =
        std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / kWebProcessFolder;
    if (error || !std::filesystem::is_directory(extension_dir, error)) {
        std::fprintf(stderr, "error while running Tarnwick: the folder %s is missing\n",
                     extension_dir.c_str());
        return kStartupFailed;
    }
    webkit_web_context_set_web_extensions_directory(web_context.get(), extension_dir.c_str());
    std::vector<const char*> origins;
    for (const auto& origin : page_origins())
        origins.push_back(origin.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        web_context.get(), g_variant_new_strv(origins.data(), static_cast<gssize>(origins.size())));
    register_asset_scheme(web_context.get(), context);
    trust_test_certificate(web_context.get());
    // One page, served from memory, that never navigates: WebKit's page and resource caches would
    // only hold memory (about 10 MiB in the start-up benchmark).
    webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
        g_signal_connect(web_context.get(), "automation-started", G_CALLBACK(on_automation_started),
                         this);
    }

    std::string bridge = bridge_script(page_origins(), app.page_scripts());
    WebWindowOptions window_options{.controlled_by_automation = options_.automation,
                                    .developer_tools = developer_tools_enabled()};
    for (const auto& config : windows_to_open(context)) {
        windows_.push_back(std::make_unique<WebWindow>(app, web_context.get(), config, bridge,
                                                       window_options,
                                                       [this](WebWindow&) { window_destroyed(); }));
        ++open_windows_;
        windows_.back()->load(start_uri(context, config));
        windows_.back()->show();
    }

    app.handle().set_event_sink(this);
    auto desktop_dialogs = make_desktop_file_dialogs(loop_);
    std::shared_ptr<FileDialogs> dialogs = desktop_dialogs;
#ifdef TARNWICK_TEST_BUILD
    if (auto scripted = scripted_dialogs_from_environment())
        dialogs = std::move(scripted);
#endif
    app.handle().set_file_dialogs(std::move(dialogs));
    app.handle().set_loop_ender([this](int code, LoopEnd how) {
        if (ending_)
            return;
        ending_ = true;
        loop_end_ = how;
        loop_.quit(code);
    });
    // A later launch on the same data folder asks us to come to the front.
    instance_ = app.handle().state().try_get<InstanceClaim>();
    guint instance_source = 0;
    if (instance_ && instance_->listen_fd() >= 0)
        instance_source = g_unix_fd_add(instance_->listen_fd(), G_IO_IN, on_instance_request, this);
    int code = open_windows_ > 0 ? loop_.run() : 0;
    if (instance_source)
        g_source_remove(instance_source);
    if (instance_)
        instance_->stop_listening();
    app.handle().set_event_sink(nullptr);
    desktop_dialogs->end();
    windows_.clear();
    g_signal_handlers_disconnect_by_data(web_context.get(), this);

    if (loop_end_ == LoopEnd::Restart)
        execute_again();
    return code;
}

void GtkFrontEndImpl::window_destroyed() {
    // The loop ends, with code 0, when the last window is gone.
    if (--open_windows_ > 0 || ending_)
        return;
    ending_ = true;
    loop_.quit(0);
}

gboolean GtkFrontEndImpl::on_instance_request(gint, GIOCondition, gpointer self) {
    auto* front_end = static_cast<GtkFrontEndImpl*>(self);
    front_end->instance_->answer_waiting([front_end] {
        for (auto& window : front_end->windows_) {
            if (window->is_open()) {
                window->show();
                return true;
            }
        }
        return false;
    });
    return G_SOURCE_CONTINUE;
}

void GtkFrontEndImpl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                            gpointer self) {
    auto* front_end = static_cast<GtkFrontEndImpl*>(self);
    const PackageInfo& package = front_end->context_->package;
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(package.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, package.product_name.c_str());
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

// A session asks for a browsing context at its start and for each new window; it gets our
// windows in order ("main" first) and nothing once they are all handed out.
WebKitWebView* GtkFrontEndImpl::on_create_web_view(WebKitAutomationSession*, gpointer self) {
    auto* front_end = static_cast<GtkFrontEndImpl*>(self);
    while (front_end->automation_handed_out_ < front_end->windows_.size()) {
        auto& window = front_end->windows_[front_end->automation_handed_out_++];
        if (window->is_open())
            return window->web_view();
    }
    return nullptr;
}

} // namespace
} // namespace gtk

void GtkFrontEnd::prepare_environment() {
    // WebKit's own allocator gives freed pages back to the kernel within moments, and the web
    // process then faults them in again for the next answer's text: more than a quarter of its
    // main thread during a sync went to page faults. The system allocator keeps them for reuse (a
    // first sync of 10,000 notes took 5.6-6.0 s instead of 7.3). What WebKit's allocator adds
    // against hostile pages is not needed here: the web view runs our own page and scripts only. A
    // value already set is kept.
    (void)::setenv("Malloc", "1", 0);
}

common::Result<std::unique_ptr<GtkFrontEnd>> GtkFrontEnd::create(const FrontEndOptions& options) {
    if (!gtk_init_check(nullptr, nullptr))
        return common::make_error("the window system cannot be reached (no display)");
    std::unique_ptr<GtkFrontEnd> front_end = std::make_unique<gtk::GtkFrontEndImpl>(options);
    return front_end;
}

} // namespace shell
