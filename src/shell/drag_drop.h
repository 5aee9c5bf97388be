#pragma once

#include <string>
#include <vector>

namespace shell {

struct DropPosition {
    double x = 0;
    double y = 0;
};

// A drag-and-drop event of the operating system, as the window and web-view hooks report it.
struct DragDropEvent {
    enum class Kind { Enter, Over, Drop, Leave };
    Kind kind = Kind::Leave;
    std::vector<std::string> paths; // Enter and Drop only; local file paths
    DropPosition position; // all but Leave
};

// Window events the window hook sees; only drag-and-drop ones are forwarded.
struct WindowEvent {
    enum class Kind { DragDrop, Moved, Resized, Focused, CloseRequested };
    Kind kind = Kind::Moved;
    DragDropEvent drag_drop; // when kind == DragDrop
};

} // namespace shell
