#pragma once

#include "media_store/poisonable_mutex.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace drop_ingest {

using Instant = std::chrono::steady_clock::time_point;

// One reading of both clocks: the monotonic one decides liveness, the wall one is what the
// interface compares createdAt with.
struct DropClock {
    Instant instant;
    std::uint64_t wall_ms = 0; // 0 before the Unix epoch
};

DropClock read_system_drop_clock();

struct DropTicket {
    std::string drop_id;
    std::uint64_t created_at = 0;
    std::uint64_t expires_at = 0;
    std::vector<std::string> paths;
    Instant created_instant;
};

// The last drop that made a ticket, kept to recognise the other source's report of it.
struct HeldDrop {
    std::vector<std::string> paths;
    std::string drop_id;
    Instant instant;
    std::string source;
    bool matched = false;
};

struct DropQueue {
    std::deque<DropTicket> tickets; // oldest first
    std::optional<HeldDrop> held;
};

// Registered by the "native-media" set-up; never stored, so tickets end with the process.
class DropState {
public:
    using Clock = std::function<DropClock()>;

    explicit DropState(Clock clock = read_system_drop_clock) : clock_(std::move(clock)) {}

    class Locked {
    public:
        DropQueue& queue() { return *queue_; }
        DropClock now() const { return (*clock_)(); }

    private:
        friend class DropState;
        Locked(media_store::PoisonableMutex::Guard guard, DropQueue& queue, const Clock& clock)
            : guard_(std::move(guard)), queue_(&queue), clock_(&clock) {}

        media_store::PoisonableMutex::Guard guard_;
        DropQueue* queue_;
        const Clock* clock_;
    };

    // Nothing once a holder has failed inside.
    std::optional<Locked> lock() {
        auto guard = mutex_.lock();
        if (!guard)
            return std::nullopt;
        return Locked(std::move(*guard), queue_, clock_);
    }

private:
    media_store::PoisonableMutex mutex_;
    DropQueue queue_;
    Clock clock_;
};

} // namespace drop_ingest
