// What the web view may ask of the user's devices: the camera, for scanning a pairing code.
#pragma once

typedef struct _WebKitWebView WebKitWebView;

namespace shell::gtk {

// Turns media capture on for `view` and answers its permission requests: a request for video
// capture alone, while the view shows one of our own pages, is granted; every other request
// (audio, screen, location, notifications, device lists, ...) is refused.
void install_permission_handler(WebKitWebView* view);

} // namespace shell::gtk
