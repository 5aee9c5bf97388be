// One window with its web view: the page's command channel and events, navigation policy,
// file drag and drop, and the window events the window hook sees.
#pragma once

#include "common/unique_handle.h"
#include "shell/app.h"
#include "shell/context.h"
#include "shell/gtk/gobject_ptr.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell::gtk {

struct WebWindowOptions {
    bool controlled_by_automation = false;
    bool developer_tools = false;
};

class WebWindow {
public:
    // `on_destroyed` runs once, when the window is gone (closed by the user or by a script).
    WebWindow(App& app, WebKitWebContext* web_context, const WindowConfig& config,
              const std::string& bridge_script, const WebWindowOptions& options,
              std::function<void(WebWindow&)> on_destroyed);
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;
    ~WebWindow();

    const std::string& label() const { return label_; }
    bool is_open() const { return open_; }
    WebKitWebView* web_view() const { return view_; }

    void load(const std::string& uri);
    void show();
    // Calls the bridge's events.dispatch in the page, when the page is one of ours.
    void deliver_event(const std::string& event, const std::string& payload_json);

private:
    struct FileDrag {
        GObjectPtr<GdkDragContext> context; // the drag being tracked
        bool data_arrived = false;
        bool entered = false;
        bool dropped = false;
        std::vector<std::string> paths;
        DropPosition position;
    };

    static gboolean on_command(WebKitWebView*, WebKitUserMessage* message, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_close(WebKitWebView*, gpointer self);
    static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_unhandled_key(GtkWidget*, GdkEventKey* event, gpointer self);
    static void on_flushed(GObject* view, GAsyncResult* result, gpointer alive);
    static gboolean on_flush_timeout(gpointer alive);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                                   gpointer self);
    static void on_drag_leave(GtkWidget*, GdkDragContext* context, guint time, gpointer self);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer self);
    static void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint x, gint y,
                                      GtkSelectionData* data, guint info, guint time,
                                      gpointer self);
    static gboolean on_drag_left(gpointer self);

    void receive_command(WebKitUserMessage* message);
    void close_after_flush();
    bool is_file_drag(GdkDragContext* context) const;
    void finish_drop(guint time);
    void reset_drag();
    void report_drag(const DragDropEvent& event);
    void report_window(WindowEvent::Kind kind);

    App& app_;
    std::string label_;
    std::function<void(WebWindow&)> on_destroyed_;
    GObjectPtr<WebKitUserContentManager> content_manager_;
    GtkWidget* window_ = nullptr;   // GTK owns toplevels; destroyed in the destructor
    WebKitWebView* view_ = nullptr; // owned by window_
    common::UniqueHandle<GtkTargetList, gtk_target_list_unref> uri_targets_;
    bool open_ = true;
    FileDrag drag_;
    guint drag_leave_source_ = 0;
    int last_x_ = -1, last_y_ = -1, last_width_ = -1, last_height_ = -1;
    // A close waits for the page's pending saves, at most kCloseFlushLimitMs; the async
    // callbacks hold a weak reference so they never reach a window that is gone.
    enum class Closing { No, Flushing, Done };
    Closing closing_ = Closing::No;
    guint flush_timeout_source_ = 0;
    std::shared_ptr<WebWindow*> alive_ = std::make_shared<WebWindow*>(this);
};

} // namespace shell::gtk
