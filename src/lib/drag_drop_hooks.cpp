/*
 * Both hooks end in the same drop_ingest call and differ in the source word and in the kind check
 * that the window form makes first.
 */
#include "lib/drag_drop_hooks.h"

#include "drop_ingest/drop_ingest.h"

namespace lib {

void forward_window_drag_drop(shell::AppHandle& app, const std::string& label,
                              const shell::WindowEvent& event) {
    // Past this check drag_drop is the part that belongs to the event.
    if (event.kind != shell::WindowEvent::Kind::DragDrop)
        return;
    drop_ingest::handle_drop_event(app, label, "window", event.drag_drop);
}

void forward_webview_drag_drop(shell::AppHandle& app, const std::string& label,
                               const shell::DragDropEvent& event) {
    drop_ingest::handle_drop_event(app, label, "webview", event);
}

} // namespace lib
