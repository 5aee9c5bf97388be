#include "drop_ingest/drop_ingest.h"

namespace drop_ingest {

// Drop tickets and their events are not carried yet: every event is ignored, as it is for any
// window other than "main".
void handle_drop_event(shell::AppHandle&, const std::string&, const std::string&,
                       const shell::DragDropEvent&) {}

} // namespace drop_ingest
