#include "shell/gtk/web_window.h"

#include "shell/gtk/bridge_script.h"
#include "shell/gtk/media_permission.h"
#include "shell/gtk/page_clipboard.h"
#include "shell/gtk/page_origin.h"
#include "shell/gtk/web_process/channel_message.h"
#include "shell/gtk/web_process/memory_file.h"
#include "shell/invocation.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace shell::gtk {
namespace {

constexpr const char* kUriListTarget = "text/uri-list";
constexpr const char* kForeignPageText =
    "Commands are accepted only from the application's own pages.";
constexpr const char* kMalformedText = "The command message is not valid.";
constexpr guint kCloseFlushLimitMs = 3000;
constexpr const char* kClipboardWindow = "main";
// The page installs this before its start-up runs; it resolves once pending saves have landed.
constexpr const char* kFlushBeforeClose = "const flush = globalThis.__tarnwickFlushBeforeClose;"
                                          "if (typeof flush === 'function') await flush();"
                                          "return true;";

using WeakWindow = std::weak_ptr<WebWindow*>;

bool write_all_at(int fd, const std::string_view* parts, size_t count) {
    off_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!write_memory_file(fd, parts[i].data(), parts[i].size(), at))
            return false;
        at += static_cast<off_t>(parts[i].size());
    }
    return true;
}

// Holds a page's pending call until the shell answers it, once, on the loop thread.
class PendingReply {
public:
    explicit PendingReply(WebKitUserMessage* message) : message_(retain(message)) {}
    ~PendingReply() {
        if (answer_file_ >= 0)
            close(answer_file_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // The call's memory file, where a long answer goes instead of the reply (the web process
    // reads it when the reply comes).
    void set_answer_file(int fd) { answer_file_ = fd; }
    // Where a file read may leave its piece as bytes, in that same file.
    void set_piece_answer(std::shared_ptr<PieceAnswer> piece) { piece_answer_ = std::move(piece); }

    void answer(bool ok, std::string payload) {
        if (!message_)
            return;
        std::optional<std::uint64_t> piece_bytes;
        if (ok && piece_answer_)
            piece_bytes = piece_answer_->written;
        piece_answer_.reset();
        if (!piece_bytes && ok && answer_file_ >= 0 && payload.size() >= kChannelFileAnswerMin &&
            payload.size() < kChannelAnswerLimit - 64 && answer_in_file(payload))
            return;
        auto text = std::make_unique<std::string>();
        if (ok) {
            // Framed in place: a long answer is written with room for the frame to spare.
            payload.insert(0, kAnswerHead);
            payload.push_back('}');
            *text = std::move(payload);
        } else {
            *text = nlohmann::json{{"ok", false}, {"error", payload}}.dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        // The bytes go to the message as they are; the text is freed with the last reference.
        GBytes* bytes = g_bytes_new_with_free_func(
            text->data(), text->size(),
            [](gpointer owned) { delete static_cast<std::string*>(owned); }, text.get());
        text.release();
        GVariant* parameters = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
        g_bytes_unref(bytes);
        if (piece_bytes)
            parameters = g_variant_new("(@ayt)", parameters, static_cast<guint64>(*piece_bytes));
        send(parameters);
    }

private:
    static constexpr std::string_view kAnswerHead = "{\"ok\":true,\"value\":";

    bool answer_in_file(const std::string& payload) {
        const std::string_view parts[] = {kAnswerHead, payload, "}"};
        if (!write_all_at(answer_file_, parts, 3))
            return false;
        auto length = static_cast<guint64>(kAnswerHead.size() + payload.size() + 1);
        send(g_variant_new("(t)", length));
        return true;
    }

    void send(GVariant* parameters) {
        if (answer_file_ >= 0) {
            close(answer_file_);
            answer_file_ = -1;
        }
        webkit_user_message_send_reply(message_.get(),
                                       webkit_user_message_new(kChannelMessageName, parameters));
        // Released here, on the loop thread, whichever thread drops the last Responder.
        message_.reset();
    }

    GObjectPtr<WebKitUserMessage> message_;
    int answer_file_ = -1;
    std::shared_ptr<PieceAnswer> piece_answer_;
};

// Only the main window's page writes the clipboard, as only it holds plugin grants.
void write_clipboard(PendingReply& pending, const std::string& label, GtkWidget* window,
                     const CommandMessage& message) {
    if (label != kClipboardWindow)
        return pending.answer(false, command_not_allowed_text(message.command, label));
    auto written = write_page_text(window, message.args);
    if (!written)
        return pending.answer(false, written.error());
    pending.answer(true, "null");
}

// The dropped items in the order delivered, local files as the raw bytes of their paths.
std::vector<std::string> file_paths(GtkSelectionData* data) {
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris)
        return paths;
    for (gchar** uri = uris; *uri; ++uri) {
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(*uri, &host, nullptr);
        bool local = !host || g_strcmp0(host, "localhost") == 0;
        // Anything but a local file goes on as its address, a path that is not absolute, so
        // the drop is refused rather than silently cut short.
        if (path && local)
            paths.emplace_back(path);
        else
            paths.emplace_back(*uri);
        g_free(path);
        g_free(host);
    }
    g_strfreev(uris);
    return paths;
}

// The one descriptor sent beside a message, when it is a regular file (a memory file); -1
// otherwise. The caller owns it.
int call_file(WebKitUserMessage* message) {
    GUnixFDList* files = webkit_user_message_get_fd_list(message);
    if (!files || g_unix_fd_list_get_length(files) != 1)
        return -1;
    int fd = g_unix_fd_list_get(files, 0, nullptr);
    struct stat status {};
    if (fd >= 0 && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

// `length` bytes from the start of a call's memory file, which is at least that long: a piece
// sent beside its message, or the message's own text; nothing past `limit` or otherwise. Owned,
// as the command takes them on its own thread.
std::optional<std::string> read_call_file(int fd, guint64 length, guint64 limit) {
    if (length > limit)
        return std::nullopt;
    struct stat status {};
    if (fstat(fd, &status) != 0 || static_cast<guint64>(status.st_size) < length)
        return std::nullopt;
    std::string bytes(length, '\0');
    if (!read_memory_file(fd, bytes.data(), length))
        return std::nullopt;
    return bytes;
}

} // namespace

WebWindow::WebWindow(App& app, WebKitWebContext* web_context, const WindowConfig& config,
                     const std::string& bridge_script, const WebWindowOptions& options,
                     std::function<void(WebWindow&)> on_destroyed)
    : app_(app), label_(config.label), on_destroyed_(std::move(on_destroyed)),
      content_manager_(webkit_user_content_manager_new()) {
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager_.get(), script);
    webkit_user_script_unref(script);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window, config.resizable);
    if (config.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                         "user-content-manager", content_manager_.get(),
                                         "is-controlled-by-automation",
                                         options.controlled_by_automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, options.developer_tools);
    // The page is flat text and forms: compositing it through GL costs far more than painting.
    // Under a software GL renderer it held about 100 MiB of layer buffers in the web process and
    // composited the whole window on every frame of the sync ring's turn; painting draws only
    // what changed. The page draws nothing through WebGL.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    install_permission_handler(view_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(view_, "user-message-received", G_CALLBACK(on_command), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_close), this);
    g_signal_connect(view_, "scroll-event", G_CALLBACK(on_scroll), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    // After the window's own handling: the page sees each key first, and WebKit hands back to the
    // window only the keys the page left alone.
    g_signal_connect_after(window_, "key-press-event", G_CALLBACK(on_unhandled_key), this);

    if (config.drag_drop) {
        GtkTargetEntry entry{const_cast<gchar*>(kUriListTarget), 0, 0};
        uri_targets_.reset(gtk_target_list_new(&entry, 1));
        // Connected before WebKit's own handlers run (they are class handlers, run last), so a
        // file drag never reaches the page as a browser drop.
        g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
        g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
        g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
        g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
    }
}

WebWindow::~WebWindow() {
    if (drag_leave_source_)
        g_source_remove(drag_leave_source_);
    if (flush_timeout_source_)
        g_source_remove(flush_timeout_source_);
    g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
    if (open_) {
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(window_, this);
        open_ = false;
        gtk_widget_destroy(window_);
    }
}

void WebWindow::load(const std::string& uri) {
    webkit_web_view_load_uri(view_, uri.c_str());
}

void WebWindow::show() {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void WebWindow::deliver_event(const std::string& event, const std::string& payload_json) {
    if (!open_ || !is_page_uri(webkit_web_view_get_uri(view_)))
        return;
    std::string script = "globalThis.__TARNWICK_SHELL__?.events.dispatch(" +
                         nlohmann::json(event).dump() + "," + payload_json + ");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean WebWindow::on_command(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    if (g_strcmp0(webkit_user_message_get_name(message), kChannelMessageName) != 0)
        return FALSE;
    static_cast<WebWindow*>(self)->receive_command(message);
    return TRUE;
}

void WebWindow::receive_command(WebKitUserMessage* message) {
    auto pending = std::make_shared<PendingReply>(message);
    // The web process hands the channel only to our main frame, checked on that frame; the
    // page may have moved on since, so its address is checked again here.
    if (!open_ || !is_page_uri(webkit_web_view_get_uri(view_)))
        return pending->answer(false, kForeignPageText);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    std::optional<std::string> piece;
    std::shared_ptr<PieceAnswer> piece_answer;
    std::unique_ptr<GVariant, decltype(&g_variant_unref)> text(nullptr, g_variant_unref);
    auto is_of = [parameters](const char* type) {
        return parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(type));
    };
    bool has_piece = is_of(kChannelPieceParameters);
    bool has_room = is_of(kChannelPieceRoomParameters);
    bool text_in_file = is_of(kChannelFileTextParameters);
    std::optional<std::string> file_text;
    // Every message but the plain text brings the call's memory file; its text comes first, or
    // stands in the file.
    if (text_in_file || has_piece || has_room || is_of(kChannelAnswerFileParameters)) {
        int file = call_file(message);
        if (file < 0)
            return pending->answer(false, kMalformedText);
        pending->set_answer_file(file);
        if (text_in_file) {
            guint64 text_length = 0;
            g_variant_get(parameters, "(t)", &text_length);
            file_text = read_call_file(file, text_length, kChannelFileTextLimit);
            if (!file_text)
                return pending->answer(false, kMalformedText);
        } else {
            text.reset(g_variant_get_child_value(parameters, 0));
        }
        if (has_piece) {
            guint64 piece_length = 0;
            g_variant_get_child(parameters, 1, "t", &piece_length);
            piece = read_call_file(file, piece_length, kChannelPieceLimit);
            if (!piece)
                return pending->answer(false, kMalformedText);
        } else if (has_room) {
            guint32 room = 0;
            g_variant_get_child(parameters, 1, "u", &room);
            piece_answer = std::make_shared<PieceAnswer>();
            piece_answer->file.reset(fcntl(file, F_DUPFD_CLOEXEC, 0));
            piece_answer->room = std::min<guint64>(room, kChannelPieceLimit);
            pending->set_piece_answer(piece_answer);
        }
    } else if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING)) {
        text.reset(g_variant_ref(parameters));
    } else {
        return pending->answer(false, kMalformedText);
    }
    std::string_view command_text;
    if (file_text) {
        command_text = *file_text;
    } else {
        gsize length = 0;
        const void* bytes = g_variant_get_fixed_array(text.get(), &length, 1);
        command_text = std::string_view(length ? static_cast<const char*>(bytes) : "", length);
    }
    auto parsed = parse_command_message(command_text);
    if (!parsed)
        return pending->answer(false, parsed.error());
    if (piece)
        if (auto slot = check_file_piece_slot(parsed.value().args); !slot)
            return pending->answer(false, slot.error());
    if (parsed.value().command == kClipboardWriteCommand) {
        if (piece)
            (void)attach_file_piece(parsed.value(), *piece);
        return write_clipboard(*pending, label_, window_, parsed.value());
    }

    auto responder = std::make_shared<Responder>(
        app_.handle().main_loop(),
        [pending](bool ok, std::string payload) { pending->answer(ok, std::move(payload)); });
    Invocation invocation{.command = std::move(parsed.value().command),
                          .args = std::move(parsed.value().args),
                          .caller = {.window_label = label_},
                          .responder = responder,
                          .piece = std::move(piece),
                          .piece_answer = std::move(piece_answer)};
    try {
        app_.invoke(std::move(invocation));
    } catch (const std::exception& error) {
        responder->reject(error.what());
    } catch (...) {
        responder->reject("The command failed.");
    }
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        // Links meant for a new window go to the opener from the page script.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // WebKitGTK asks here for every frame without saying which; no frame may leave our
        // origins (the page's policy keeps frames to them anyway).
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (is_page_uri(uri))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        return FALSE;
    }
    return FALSE;
}

// WebKitGTK binds no keys to its undo and redo commands; these are the platform's.
gboolean WebWindow::on_unhandled_key(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    GdkModifierType modifiers = static_cast<GdkModifierType>(
        event->state & gtk_accelerator_get_default_mod_mask() & ~GDK_SHIFT_MASK);
    if (modifiers != GDK_CONTROL_MASK || !window->open_)
        return FALSE;
    bool shift = (event->state & GDK_SHIFT_MASK) != 0;
    const char* command = nullptr;
    switch (gdk_keyval_to_lower(event->keyval)) {
    case GDK_KEY_z:
        command = shift ? WEBKIT_EDITING_COMMAND_REDO : WEBKIT_EDITING_COMMAND_UNDO;
        break;
    case GDK_KEY_y:
        command = shift ? nullptr : WEBKIT_EDITING_COMMAND_REDO;
        break;
    default:
        break;
    }
    if (!command)
        return FALSE;
    webkit_web_view_execute_editing_command(window->view_, command);
    return TRUE;
}

void WebWindow::on_close(WebKitWebView*, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    if (window->open_)
        gtk_widget_destroy(window->window_);
}

gboolean WebWindow::on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
    // Ctrl with the wheel zooms in browsers; the page keeps its scale here.
    return (event->state & GDK_CONTROL_MASK) != 0;
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    bool moved = event->x != window->last_x_ || event->y != window->last_y_;
    bool resized = event->width != window->last_width_ || event->height != window->last_height_;
    window->last_x_ = event->x;
    window->last_y_ = event->y;
    window->last_width_ = event->width;
    window->last_height_ = event->height;
    if (moved)
        window->report_window(WindowEvent::Kind::Moved);
    if (resized)
        window->report_window(WindowEvent::Kind::Resized);
    return FALSE;
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
    static_cast<WebWindow*>(self)->report_window(WindowEvent::Kind::Focused);
    return FALSE;
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    switch (window->closing_) {
    case Closing::Done:
        return FALSE;
    case Closing::Flushing:
        return TRUE;
    case Closing::No:
        break;
    }
    window->report_window(WindowEvent::Kind::CloseRequested);
    if (!is_page_uri(webkit_web_view_get_uri(window->view_)))
        return FALSE;
    window->closing_ = Closing::Flushing;
    window->flush_timeout_source_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kCloseFlushLimitMs, on_flush_timeout, new WeakWindow(window->alive_),
        [](gpointer weak) { delete static_cast<WeakWindow*>(weak); });
    webkit_web_view_call_async_javascript_function(window->view_, kFlushBeforeClose, -1, nullptr,
                                                   nullptr, nullptr, nullptr, on_flushed,
                                                   new WeakWindow(window->alive_));
    return TRUE;
}

void WebWindow::on_flushed(GObject* view, GAsyncResult* result, gpointer alive) {
    std::unique_ptr<WeakWindow> weak(static_cast<WeakWindow*>(alive));
    // A failed flush still closes: the page has reported it, and waiting longer saves nothing.
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, nullptr))
        g_object_unref(value);
    if (auto window = weak->lock())
        (*window)->close_after_flush();
}

gboolean WebWindow::on_flush_timeout(gpointer alive) {
    if (auto window = static_cast<WeakWindow*>(alive)->lock()) {
        (*window)->flush_timeout_source_ = 0;
        (*window)->close_after_flush();
    }
    return G_SOURCE_REMOVE;
}

void WebWindow::close_after_flush() {
    if (closing_ != Closing::Flushing)
        return;
    closing_ = Closing::Done;
    if (flush_timeout_source_) {
        g_source_remove(flush_timeout_source_);
        flush_timeout_source_ = 0;
    }
    if (open_)
        gtk_widget_destroy(window_);
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    if (!window->open_)
        return;
    window->open_ = false;
    window->on_destroyed_(*window);
}

bool WebWindow::is_file_drag(GdkDragContext* context) const {
    // Drags that start in our own web view (text, images) stay the page's.
    return gtk_drag_get_source_widget(context) == nullptr &&
           gtk_drag_dest_find_target(GTK_WIDGET(view_), context, uri_targets_.get()) != GDK_NONE;
}

gboolean WebWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                   guint time, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    if (window->drag_.context.get() != context) {
        if (!window->is_file_drag(context))
            return FALSE;
        window->reset_drag();
        window->drag_.context = retain(context);
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriListTarget), time);
    }
    if (window->drag_leave_source_) {
        g_source_remove(window->drag_leave_source_);
        window->drag_leave_source_ = 0;
    }
    FileDrag& drag = window->drag_;
    drag.position = {static_cast<double>(x), static_cast<double>(y)};
    if (drag.data_arrived && drag.paths.empty()) {
        gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
        return TRUE;
    }
    if (drag.entered)
        window->report_drag({.kind = DragDropEvent::Kind::Over, .position = drag.position});
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void WebWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                      GtkSelectionData* data, guint, guint time, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    FileDrag& drag = window->drag_;
    if (drag.context.get() != context)
        return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    if (drag.data_arrived)
        return;
    drag.data_arrived = true;
    drag.paths = file_paths(data);
    if (!drag.paths.empty()) {
        drag.entered = true;
        window->report_drag(
            {.kind = DragDropEvent::Kind::Enter, .paths = drag.paths, .position = drag.position});
    }
    if (drag.dropped)
        window->finish_drop(time);
}

void WebWindow::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    if (window->drag_.context.get() != context)
        return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends drag-leave just before drag-drop too; only a leave with no drop after it ends
    // the drag.
    if (!window->drag_leave_source_)
        window->drag_leave_source_ = g_idle_add(on_drag_left, window);
}

gboolean WebWindow::on_drag_left(gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    window->drag_leave_source_ = 0;
    if (!window->drag_.dropped) {
        if (window->drag_.entered)
            window->report_drag({.kind = DragDropEvent::Kind::Leave});
        window->reset_drag();
    }
    return G_SOURCE_REMOVE;
}

gboolean WebWindow::on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    FileDrag& drag = window->drag_;
    if (drag.context.get() != context)
        return FALSE;
    drag.dropped = true;
    drag.position = {static_cast<double>(x), static_cast<double>(y)};
    if (drag.data_arrived)
        window->finish_drop(time);
    return TRUE;
}

void WebWindow::finish_drop(guint time) {
    bool accepted = !drag_.paths.empty();
    if (accepted)
        report_drag(
            {.kind = DragDropEvent::Kind::Drop, .paths = drag_.paths, .position = drag_.position});
    gtk_drag_finish(drag_.context.get(), accepted, FALSE, time);
    reset_drag();
}

void WebWindow::reset_drag() {
    if (drag_leave_source_) {
        g_source_remove(drag_leave_source_);
        drag_leave_source_ = 0;
    }
    drag_ = FileDrag{};
}

// The hooks run inside GTK's signal emission, which nothing may unwind through.
void WebWindow::report_drag(const DragDropEvent& event) {
    try {
        app_.window_event(label_,
                          WindowEvent{.kind = WindowEvent::Kind::DragDrop, .drag_drop = event});
        app_.webview_event(label_, event);
    } catch (...) {
    }
}

void WebWindow::report_window(WindowEvent::Kind kind) {
    try {
        app_.window_event(label_, WindowEvent{.kind = kind});
    } catch (...) {
    }
}

} // namespace shell::gtk
