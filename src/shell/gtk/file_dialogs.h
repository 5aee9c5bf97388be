// The system's file dialogs on this desktop: the file-chooser portal over D-Bus when the
// session bus offers it, else GTK's own file chooser dialog on the event-loop thread.
#pragma once

#include "shell/file_dialogs.h"
#include "shell/main_loop.h"

#include <memory>

namespace shell::gtk {

class DesktopFileDialogs : public FileDialogs {
public:
    // Called on the event-loop thread when the loop has ended: every dialog still open answers
    // nothing, and so does every later one, so no task waits past the end of the loop.
    virtual void end() = 0;
};

std::shared_ptr<DesktopFileDialogs> make_desktop_file_dialogs(MainLoop& loop);

} // namespace shell::gtk
