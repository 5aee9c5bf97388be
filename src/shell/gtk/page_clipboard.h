// The page's clipboard writes, made by the shell. WebKitGTK lets a page write the clipboard only
// while it handles the user's click, and our copies come after waits for storage; the web view's
// setting that lifts the rule holds for every frame of the view (and opens reads as well), so the
// main window's main frame asks the shell through its bridge instead.
#pragma once

#include "common/result.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace shell::gtk {

// The channel's name for a write: {"text": string}, answered with null.
inline constexpr const char* kClipboardWriteCommand = "shell:clipboard|write_text";

// Puts args["text"] on the clipboard of `widget`'s display; an error is the rejection text.
common::Result<void> write_page_text(GtkWidget* widget, const nlohmann::json& args);

} // namespace shell::gtk
