/* The smallest WebKitGTK window program we compare our start-up with: one window, one web view,
 * one static page with one module script. Understands --automation like the app's test build,
 * so that both are measured the same way through WebKitWebDriver. With --app-settings its web
 * view is set up as the app's is (painted, not composited; the document viewer's cache model),
 * so that what is left of the difference is the app's page. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>minimal</title>"
    "<script type=\"module\">globalThis.firstScriptAt = performance.now();"
    "</script></head><body>minimal</body></html>";

static GtkWidget* view;

static WebKitWebView* hand_out_view(WebKitAutomationSession* session, gpointer unused) {
    return WEBKIT_WEB_VIEW(view);
}

static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                  gpointer unused) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "minimal");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(hand_out_view), NULL);
}

int main(int argc, char** argv) {
    gboolean automation = FALSE;
    gboolean app_settings = FALSE;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--automation") == 0)
            automation = TRUE;
        if (strcmp(argv[i], "--app-settings") == 0)
            app_settings = TRUE;
    }
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);
    }
    if (app_settings)
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
    view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                        automation, NULL);
    if (app_settings)
        webkit_settings_set_hardware_acceleration_policy(
            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "http://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
