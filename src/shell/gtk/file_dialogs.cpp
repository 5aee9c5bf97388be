// Portal requests: a method call answers a request object at once; the dialog's outcome comes
// later as that object's Response signal (0 = chosen, 1 = dismissed, 2 = ended otherwise). The
// object's path is fixed by our own handle_token, so we subscribe before calling and cannot
// miss the answer. Only Response 0 with a file: URI gives a path.
#include "shell/gtk/file_dialogs.h"

#include "shell/gtk/gobject_ptr.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cassert>
#include <future>
#include <mutex>
#include <set>
#include <string>

#include <unistd.h>

namespace shell::gtk {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr int kPropertyTimeoutMs = 5000;

enum class Kind { open_file, pick_folder, save_file };

struct VariantUnref {
    void operator()(GVariant* value) const {
        if (value)
            g_variant_unref(value);
    }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

std::optional<std::filesystem::path> path_of_uri(const char* uri) {
    if (!uri || !g_str_has_prefix(uri, "file:"))
        return std::nullopt;
    GCharPtr file(g_filename_from_uri(uri, nullptr, nullptr));
    if (!file)
        return std::nullopt;
    return std::filesystem::path(file.get());
}

// The portal's FileChooser version, or 0 when the session bus does not offer it.
unsigned portal_version(GDBusConnection* bus) {
    VariantPtr reply(g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kFileChooser, "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kPropertyTimeoutMs, nullptr, nullptr));
    if (!reply)
        return 0;
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    VariantPtr value(boxed);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32))
        return 0;
    return g_variant_get_uint32(value.get());
}

std::string request_path(GDBusConnection* bus, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(bus) + 1; // without the ':'
    for (char& c : sender)
        if (c == '.')
            c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// GTK 3's location entry shows its completions in a popup list whose model it swaps for each
// folder typed; the list's deferred row validation can then walk rows of a freed model and
// crash the process (seen when a path was typed or pasted fast on a loaded machine). Inline
// completion stays; only the popup list goes. The entry is looked up by its type's name, as
// GTK does not expose it.
void without_completion_popup(GtkWidget* widget) {
    if (GTK_IS_ENTRY(widget) && g_strcmp0(G_OBJECT_TYPE_NAME(widget), "GtkFileChooserEntry") == 0) {
        if (GtkEntryCompletion* completion = gtk_entry_get_completion(GTK_ENTRY(widget)))
            gtk_entry_completion_set_popup_completion(completion, FALSE);
        return;
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer) { without_completion_popup(child); }, nullptr);
}

// The open and folder dialogs make their location entry only when the user starts typing
// (and focus it then), so each newly focused entry is checked too.
void on_chooser_focus(GtkWindow*, GtkWidget* focused, gpointer) {
    if (focused)
        without_completion_popup(focused);
}

class DesktopFileDialogsImpl final : public DesktopFileDialogs {
public:
    explicit DesktopFileDialogsImpl(MainLoop& loop) : loop_(loop) {}
    void end() override;

    std::optional<std::filesystem::path> open_file(const std::string& title) override {
        return show(Kind::open_file, title, "");
    }
    std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
        return show(Kind::pick_folder, title, "");
    }
    std::optional<std::filesystem::path> save_file(const std::string& title,
                                                   const std::string& proposed_name) override {
        return show(Kind::save_file, title, proposed_name);
    }

private:
    struct Chooser {
        std::promise<std::optional<std::filesystem::path>> answer;
        GObjectPtr<GtkWidget> dialog;
        DesktopFileDialogsImpl* owner = nullptr;
    };
    struct PortalWait {
        GMainContext* context = nullptr;
        std::optional<std::filesystem::path> path;
        bool done = false;
    };

    std::optional<std::filesystem::path> show(Kind kind, const std::string& title,
                                              const std::string& proposed_name);
    // Nothing when the portal is not offered; then `offered` is false.
    std::optional<std::filesystem::path> through_portal(Kind kind, const std::string& title,
                                                        const std::string& proposed_name,
                                                        bool& offered);
    std::optional<std::filesystem::path> through_chooser(Kind kind, const std::string& title,
                                                         const std::string& proposed_name);
    void open_chooser(std::shared_ptr<Chooser> chooser, Kind kind, const std::string& title,
                      const std::string& proposed_name);
    static void on_chooser_response(GtkDialog* dialog, gint response, gpointer data);
    static void on_portal_response(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GVariant* parameters, gpointer data);

    MainLoop& loop_;
    std::mutex mutex_;
    bool ended_ = false;
    std::set<Chooser*> open_choosers_;   // touched on the loop thread only
    std::set<PortalWait*> open_portals_; // under mutex_
};

void DesktopFileDialogsImpl::end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (Chooser* chooser : open_choosers_)
        chooser->answer.set_value(std::nullopt);
    open_choosers_.clear();
    for (PortalWait* wait : open_portals_)
        g_main_context_wakeup(wait->context);
}

std::optional<std::filesystem::path>
DesktopFileDialogsImpl::show(Kind kind, const std::string& title,
                             const std::string& proposed_name) {
    assert(!loop_.on_loop_thread());
    bool offered = false;
    auto chosen = through_portal(kind, title, proposed_name, offered);
    if (offered)
        return chosen;
    return through_chooser(kind, title, proposed_name);
}

std::optional<std::filesystem::path>
DesktopFileDialogsImpl::through_portal(Kind kind, const std::string& title,
                                       const std::string& proposed_name, bool& offered) {
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus)
        return std::nullopt;
    unsigned version = portal_version(bus.get());
    // Folders came with version 3 of the interface.
    if (version == 0 || (kind == Kind::pick_folder && version < 3))
        return std::nullopt;
    offered = true;

    static std::atomic<unsigned> next_token{1};
    std::string token =
        "tarnwick" + std::to_string(::getpid()) + "_" + std::to_string(next_token.fetch_add(1));
    std::unique_ptr<GMainContext, ContextUnref> context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    PortalWait wait{.context = context.get()};
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            g_main_context_pop_thread_default(context.get());
            return std::nullopt;
        }
        open_portals_.insert(&wait);
    }
    std::string expected = request_path(bus.get(), token);
    guint subscription = g_dbus_connection_signal_subscribe(
        bus.get(), nullptr, "org.freedesktop.portal.Request", "Response", expected.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_portal_response, &wait, nullptr);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    const char* method = kind == Kind::save_file ? "SaveFile" : "OpenFile";
    if (kind == Kind::pick_folder)
        g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
    if (kind == Kind::save_file)
        g_variant_builder_add(&options, "{sv}", "current_name",
                              g_variant_new_string(proposed_name.c_str()));
    VariantPtr handle(g_dbus_connection_call_sync(
        bus.get(), kPortalName, kPortalPath, kFileChooser, method,
        g_variant_new("(ssa{sv})", "", title.c_str(), &options), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, nullptr));
    if (handle) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (wait.done || ended_)
                    break;
            }
            g_main_context_iteration(context.get(), TRUE);
        }
    }
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    {
        std::lock_guard lock(mutex_);
        open_portals_.erase(&wait);
    }
    // Let the unsubscription's pending callbacks go before the context does.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context.get());
    return wait.path;
}

void DesktopFileDialogsImpl::on_portal_response(GDBusConnection*, const gchar*, const gchar*,
                                                const gchar*, const gchar*, GVariant* parameters,
                                                gpointer data) {
    auto* wait = static_cast<PortalWait*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
        return;
    guint32 response = 0;
    GVariant* raw_results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &raw_results);
    VariantPtr results(raw_results);
    if (response == 0) {
        const gchar** uris = nullptr;
        if (g_variant_lookup(results.get(), "uris", "^a&s", &uris)) {
            if (uris && uris[0])
                wait->path = path_of_uri(uris[0]);
            g_free(uris);
        }
    }
    wait->done = true;
}

std::optional<std::filesystem::path>
DesktopFileDialogsImpl::through_chooser(Kind kind, const std::string& title,
                                        const std::string& proposed_name) {
    auto chooser = std::make_shared<Chooser>();
    chooser->owner = this;
    auto answer = chooser->answer.get_future();
    loop_.post([this, chooser, kind, title, proposed_name] {
        open_chooser(chooser, kind, title, proposed_name);
    });
    return answer.get();
}

void DesktopFileDialogsImpl::open_chooser(std::shared_ptr<Chooser> chooser, Kind kind,
                                          const std::string& title,
                                          const std::string& proposed_name) {
    {
        std::lock_guard lock(mutex_);
        if (ended_)
            return chooser->answer.set_value(std::nullopt);
    }
    GtkFileChooserAction action = kind == Kind::save_file ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : kind == Kind::pick_folder
                                      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    // A dialog of our own rather than GtkFileChooserNative: the portal is ours already, and
    // the dialog's location entry must be reachable (see without_completion_popup).
    // GTK's own words for the buttons, in the user's language, as its native dialog shows them.
    const char* accept = kind == Kind::save_file     ? "_Save"
                         : kind == Kind::pick_folder ? "_Select"
                                                     : "_Open";
    chooser->dialog = retain(gtk_file_chooser_dialog_new(
        title.c_str(), nullptr, action, g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL,
        g_dgettext("gtk30", accept), GTK_RESPONSE_ACCEPT, nullptr));
    gtk_dialog_set_default_response(GTK_DIALOG(chooser->dialog.get()), GTK_RESPONSE_ACCEPT);
    GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser->dialog.get());
    // The copy never overwrites anyway; the title asks for a new name.
    gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, FALSE);
    if (kind == Kind::save_file)
        gtk_file_chooser_set_current_name(as_chooser, proposed_name.c_str());
    // The signal's data keeps the request alive until its answer.
    auto* held = new std::shared_ptr<Chooser>(chooser);
    g_signal_connect_data(
        chooser->dialog.get(), "response", G_CALLBACK(on_chooser_response), held,
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Chooser>*>(data); },
        GConnectFlags(0));
    {
        std::lock_guard lock(mutex_);
        open_choosers_.insert(chooser.get());
    }
    without_completion_popup(chooser->dialog.get());
    g_signal_connect(chooser->dialog.get(), "set-focus", G_CALLBACK(on_chooser_focus), nullptr);
    gtk_window_present(GTK_WINDOW(chooser->dialog.get()));
}

void DesktopFileDialogsImpl::on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
    std::shared_ptr<Chooser> chooser = *static_cast<std::shared_ptr<Chooser>*>(data);
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        if (file)
            chosen = std::filesystem::path(file.get());
    }
    DesktopFileDialogsImpl* owner = chooser->owner;
    {
        std::lock_guard lock(owner->mutex_);
        if (owner->open_choosers_.erase(chooser.get()) == 0)
            return; // already answered by the end of the loop
    }
    chooser->answer.set_value(std::move(chosen));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // The emission holds the dialog until it returns; our reference goes, and with the
    // dialog's last one its handler data (this request).
    chooser->dialog.reset();
}

} // namespace

std::shared_ptr<DesktopFileDialogs> make_desktop_file_dialogs(MainLoop& loop) {
    return std::make_shared<DesktopFileDialogsImpl>(loop);
}

} // namespace shell::gtk
