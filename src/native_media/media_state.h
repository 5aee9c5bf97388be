#pragma once

#include "common/result.h"
#include "media_store/native_file_store.h"
#include "media_store/poisonable_mutex.h"

#include <string>
#include <utility>

namespace native_media {

// The plugin's state: one mutex around the one store. Every file-cache and recording-source
// command holds it for its store operation. Once a holder has failed inside, every later
// lock answers "native_file_lock_failed" until the process ends.
class MediaState {
public:
    explicit MediaState(media_store::NativeFileStore store) : store_(std::move(store)) {}

    class Locked {
    public:
        media_store::NativeFileStore& store() { return *store_; }
        media_store::NativeFileStore* operator->() { return store_; }

    private:
        friend class MediaState;
        Locked(media_store::PoisonableMutex::Guard guard, media_store::NativeFileStore& store)
            : guard_(std::move(guard)), store_(&store) {}

        media_store::PoisonableMutex::Guard guard_;
        media_store::NativeFileStore* store_;
    };

    common::Result<Locked> lock() {
        auto guard = mutex_.lock();
        if (!guard)
            return common::make_error(std::string(media_store::kNativeFileLockFailed));
        return Locked(std::move(*guard), store_);
    }

private:
    media_store::PoisonableMutex mutex_;
    media_store::NativeFileStore store_;
};

} // namespace native_media
