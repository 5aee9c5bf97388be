#pragma once

#include <mutex>

namespace drop_ingest {

// The drop ingest's state, registered by the "native-media" set-up; its mutex will guard the
// queue of drop tickets and the drop held for duplicate detection. Empty at start.
struct DropState {
    std::mutex mutex;
};

} // namespace drop_ingest
