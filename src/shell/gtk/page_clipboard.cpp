#include "shell/gtk/page_clipboard.h"

#include <string>

namespace shell::gtk {

common::Result<void> write_page_text(GtkWidget* widget, const nlohmann::json& args) {
    auto text = args.find("text");
    if (text == args.end() || !text->is_string())
        return common::make_error("invalid args `text` for command `" +
                                  std::string(kClipboardWriteCommand) + "`: a string is required");
    const auto& value = text->get_ref<const std::string&>();
    if (value.size() > static_cast<size_t>(G_MAXINT))
        return common::make_error("The text is too long for the clipboard.");
    // The parser has checked the text is UTF-8; GTK keeps a copy and serves it while we own the
    // selection.
    gtk_clipboard_set_text(gtk_widget_get_clipboard(widget, GDK_SELECTION_CLIPBOARD), value.data(),
                           static_cast<gint>(value.size()));
    return {};
}

} // namespace shell::gtk
