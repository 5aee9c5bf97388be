#pragma once

#include "shell/app.h"

#include <string>

namespace lib {

// Window hook: passes only drag-and-drop events on, with the source "window".
void forward_window_drag_drop(shell::AppHandle& app, const std::string& label,
                              const shell::WindowEvent& event);
// Web-view hook: a web view reports only drag-and-drop events; source "webview".
void forward_webview_drag_drop(shell::AppHandle& app, const std::string& label,
                               const shell::DragDropEvent& event);

} // namespace lib
