/* The cheapest sync ring a web view can draw, to set the app's against: one window of the app's
 * size, one web view painted as the app's is (no GL compositing), one page holding nothing but a
 * 13-pixel ring of the same border, size and turn. A line "turn" or "still" on the standard
 * input starts or stops the turn, so that one process is measured both ways. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
    "body{margin:0;background:#fff}"
    ".ring{position:absolute;left:24px;bottom:24px;width:13px;height:13px;border-radius:50%;"
    "border:2px solid #e5e1d4;border-top-color:#785800}"
    ".turning{animation:spin .85s linear infinite}"
    "@keyframes spin{to{transform:rotate(360deg)}}"
    "</style></head><body><span class=\"ring\" id=\"ring\"></span></body></html>";

static WebKitWebView* view;

static gboolean on_line(GIOChannel* channel, GIOCondition condition, gpointer unused) {
    gchar* line = NULL;
    if (g_io_channel_read_line(channel, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return FALSE;
    }
    const char* script = strncmp(line, "turn", 4) == 0
                             ? "document.getElementById('ring').classList.add('turning')"
                             : "document.getElementById('ring').classList.remove('turning')";
    webkit_web_view_evaluate_javascript(view, script, -1, NULL, NULL, NULL, NULL, NULL);
    g_free(line);
    return TRUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
    view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(view, page, "http://localhost/");
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, G_IO_IN | G_IO_HUP, on_line, NULL);
    g_io_channel_unref(input);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
