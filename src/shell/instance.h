// One running app per data folder. The first process holds an exclusive flock(2) on
// "<data folder>/instance.lock" for its whole life and listens on the Unix socket
// "<data folder>/instance.socket". A later process that finds the lock taken connects there: the
// first brings its window to the front and answers "raised\n", and the later one exits. Nothing
// else crosses the socket; only the same user's processes are answered (the folder is 0700 and
// the peer's uid is checked).
#pragma once

#include "common/unique_fd.h"

#include <chrono>
#include <filesystem>
#include <functional>

namespace shell {

enum class InstanceRole {
    First,      // this process owns the data folder
    HandedOver, // the running app raised its window; this process has nothing left to do
    Busy,       // another process holds the folder and did not answer; its database is not ours
};

class InstanceClaim {
public:
    // Takes the data folder, or hands over to the process that holds it, waiting at most `wait`
    // for its answer. Blocks for a few seconds at most when the holder is starting or ending.
    static InstanceClaim claim(const std::filesystem::path& data_dir,
                               std::chrono::milliseconds wait);

    InstanceRole role() const { return role_; }
    // The listening socket of the first process (-1 otherwise), ready for a poll or a main loop.
    int listen_fd() const { return listen_.get(); }
    // Answers every request waiting on the socket: `raise` runs once per request, and the answer
    // goes out when it raised a window (a process whose windows are gone closes the call without
    // one, and the caller tries again). Never blocks.
    void answer_waiting(const std::function<bool()>& raise);
    // Closes the socket once the windows are gone; the lock is held until the process ends.
    void stop_listening();

private:
    explicit InstanceClaim(InstanceRole role) : role_(role) {}

    InstanceRole role_;
    common::UniqueFd lock_;
    common::UniqueFd listen_;
};

} // namespace shell
