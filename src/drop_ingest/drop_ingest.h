#pragma once

#include "shell/app.h"

#include <string>

namespace drop_ingest {

// Called by both drag-and-drop hooks on the event-loop thread; never fails towards them.
void handle_drop_event(shell::AppHandle& app, const std::string& label, const std::string& source,
                       const shell::DragDropEvent& event);

} // namespace drop_ingest
