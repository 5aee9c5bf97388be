#include "shell/gtk/media_permission.h"

#include "shell/gtk/page_origin.h"

#include <webkit2/webkit2.h>

namespace shell::gtk {
namespace {

// A permission request does not name the frame that made it, so the view's own address is
// checked; WebKit lets only frames of the top page's origin ask for the camera (the permissions
// policy default), and our pages embed no frames.
bool may_capture(WebKitWebView* view, WebKitPermissionRequest* request) {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request))
        return false;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    return webkit_user_media_permission_is_for_video_device(media) &&
           !webkit_user_media_permission_is_for_audio_device(media) &&
           !webkit_user_media_permission_is_for_display_device(media) &&
           is_page_uri(webkit_web_view_get_uri(view));
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    if (may_capture(view, request))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

} // namespace

void install_permission_handler(WebKitWebView* view) {
    webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view), TRUE);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
}

} // namespace shell::gtk
